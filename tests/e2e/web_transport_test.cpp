// The web way in, in this process: a listening socket, the transport's
// Open on what it accepts and then the waits in which its pump carries the
// call (on a thread, as serve's caller process would run them), and a C++
// WebSocket client or plain HTTP requests on the other side. The stream's
// descriptor stands in for the door's line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bench/web_client.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/ways_in/transport_web.h"
#include "tests/sysx/caller_side.h"
#include "tests/sysx/read_until.h"

namespace {

using sysx::CallerStream;
using sysx::WebOptions;
using sysx::WebTransport;

// The transport on a loopback port, and the caller's side of serve: one
// call at a time on a thread of its own.
struct Board {
  int port = 0;
  std::unique_ptr<WebTransport> transport;
  std::unique_ptr<sysx_test::CallerSide> side;
  CallerStream* stream = nullptr;  // the call's, from WaitOpened to LetGo
  std::string why;

  explicit Board(WebOptions options = {}) {
    transport = std::make_unique<WebTransport>("127.0.0.1:0", std::move(options));
    port = std::stoi(transport->Bound().substr(transport->Bound().rfind(':') + 1));
  }
  ~Board() { LetGo(); }

  // As the dialog does at the end: the stream's descriptor closed, then
  // the stream.
  void LetGo() {
    stream = nullptr;
    side.reset();
  }

  void OpenNext(int deadlineMs = 5000) {
    LetGo();
    side = std::make_unique<sysx_test::CallerSide>([this, deadlineMs] {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      int fd = ::accept4(transport->ListenFd(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
      char host[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
      std::string peer = std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
      return transport->Open(pc::host::UniqueFd(fd), peer, sysx::MonotonicNowMs() + deadlineMs, why);
    });
  }
  void WaitOpened() { stream = side ? side->Stream() : nullptr; }
};

// What the stream's descriptor holds within ms, the clients serviced
// meanwhile.
std::string ReadFd(int fd, size_t want, int ms, bench::WebClients* clients = nullptr) {
  std::string got;
  long long end = sysx::MonotonicNowMs() + ms;
  while (got.size() < want && sysx::MonotonicNowMs() < end) {
    if (clients) clients->Until([] { return false; }, 5);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, clients ? 0 : 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// True when the descriptor reads its end within ms.
bool SeesEnd(int fd, int ms) {
  long long end = sysx::MonotonicNowMs() + ms;
  while (sysx::MonotonicNowMs() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

// A plain TCP connection to the board; -1 when it cannot be made.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One plain HTTP/1.1 request and the whole answer (the server closes).
std::string HttpGet(int port, const std::string& request) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  [[maybe_unused]] ssize_t w = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = ReadFd(fd, SIZE_MAX, 5000);
  ::close(fd);
  return answer;
}

std::string HeaderOf(const std::string& answer, const std::string& name) {
  size_t headEnd = answer.find("\r\n\r\n");
  std::string head = answer.substr(0, headEnd);
  for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 3, end = head.find("\r\n", start);
  std::string v = answer.substr(start, end - start);
  return v.substr(v.find_first_not_of(' '));
}

// A caller connected through the board: the client's connection, the
// board's stream opened.
size_t CallIn(Board& board, bench::WebClients& clients) {
  board.OpenNext();
  size_t c = clients.Connect({});
  clients.Until([&] { return clients.At(c).open || clients.At(c).failed; }, 5000);
  board.WaitOpened();
  return c;
}

TEST(WebTransport, AnswersOnlyThePageFilesWithTheirTypesAndGuards) {
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/vistorg-term.js", 200, "text/javascript; charset=utf-8"},
      {"/vistorg-term.css?v=1", 200, "text/css; charset=utf-8"},
      {"/vistorg-vga.ttf", 200, "font/ttf"},
      {"/call", 404, ""},
      {"/../etc/passwd", 404, ""},
      {"/vistorg-term.js.map", 404, ""},
      {"/favicon.ico", 404, ""},
  };
  Board board;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    board.OpenNext();
    std::string answer =
        HttpGet(board.port, "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(board.port) + "\r\n\r\n");
    board.WaitOpened();
    EXPECT_EQ(board.stream, nullptr);
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(answer.substr(9, 3), std::to_string(c.status));
    if (c.status != 200) continue;
    EXPECT_EQ(HeaderOf(answer, "content-type"), c.type);
    EXPECT_EQ(HeaderOf(answer, "x-content-type-options"), "nosniff");
    EXPECT_NE(HeaderOf(answer, "content-security-policy").find("default-src 'none'"), std::string::npos);
    const sysx::WebAsset* asset = sysx::FindWebAsset(c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, asset->size);
  }
  // An upgrade to anything but a WebSocket is refused.
  board.OpenNext();
  std::string h2c = HttpGet(board.port, "GET /call HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                                        "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA\r\n\r\n");
  board.WaitOpened();
  EXPECT_EQ(h2c.substr(9, 3), "400") << h2c;
  EXPECT_NE(board.why.find("upgrade to h2c refused"), std::string::npos) << board.why;

  // A method that only reads is all there is.
  board.OpenNext();
  std::string post = HttpGet(board.port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  board.WaitOpened();
  EXPECT_EQ(post.substr(9, 3), "405");
}

TEST(WebTransport, ServesThePageGzippedOnceAndAgainOnlyWhenItChanged) {
  Board board;
  const sysx::WebAsset* script = sysx::FindWebAsset("/vistorg-term.js");
  ASSERT_NE(script, nullptr);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& headers) {
    board.OpenNext();
    std::string answer = HttpGet(board.port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    board.WaitOpened();
    return answer;
  };
  auto body = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };

  std::string gz = ask("GET", "/vistorg-term.js", "Accept-Encoding: gzip, deflate, br\r\n");
  EXPECT_EQ(gz.substr(9, 3), "200");
  EXPECT_EQ(HeaderOf(gz, "content-encoding"), "gzip");
  EXPECT_EQ(HeaderOf(gz, "vary"), "Accept-Encoding");
  EXPECT_EQ(HeaderOf(gz, "cache-control"), "no-cache");
  EXPECT_EQ(HeaderOf(gz, "etag"), script->tag);
  EXPECT_EQ(body(gz), std::string(reinterpret_cast<const char*>(script->gzip), script->gzipSize));
  EXPECT_LT(script->gzipSize * 3, script->size);
  // Refused by weight: the file whole.
  std::string whole = ask("GET", "/vistorg-term.js", "Accept-Encoding: gzip;q=0, identity\r\n");
  EXPECT_EQ(HeaderOf(whole, "content-encoding"), "");
  EXPECT_EQ(body(whole).size(), script->size);

  // The browser's copy is this build's: not modified, no body.
  std::string same = ask("GET", "/vistorg-term.js", "If-None-Match: " + std::string(script->tag) + "\r\n");
  EXPECT_EQ(same.substr(9, 3), "304") << same;
  EXPECT_EQ(body(same), "");
  std::string older = ask("GET", "/vistorg-term.js", "If-None-Match: \"0000000000000000\"\r\n");
  EXPECT_EQ(older.substr(9, 3), "200");

  // HEAD: the head of GET, without the body.
  std::string head = ask("HEAD", "/", "");
  EXPECT_EQ(head.substr(9, 3), "200") << head;
  EXPECT_EQ(HeaderOf(head, "content-length"), std::to_string(sysx::FindWebAsset("/")->size));
  EXPECT_EQ(body(head), "");

  // What is not found says so in a line, linking nothing.
  std::string missing = ask("GET", "/nothing", "");
  EXPECT_EQ(missing.substr(9, 3), "404");
  EXPECT_EQ(HeaderOf(missing, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(body(missing).find(".css"), std::string::npos) << missing;
  std::string post = ask("POST", "/", "Content-Length: 0\r\n");
  EXPECT_EQ(HeaderOf(post, "allow"), "GET, HEAD");
}

TEST(WebTransport, CarriesTheCallersBytesBothWaysAndHangsUpWhenTheLineCloses) {
  Board board;
  bench::WebClients clients(board.port);
  size_t c = CallIn(board, clients);
  ASSERT_TRUE(clients.At(c).open && board.stream) << clients.At(c).error << board.why;
  const sysx::CallerHints& h = board.stream->Hints();
  EXPECT_FALSE(board.stream->Telnet());
  EXPECT_EQ(h.way, "web");
  EXPECT_EQ(h.terminalType, "ansi");
  EXPECT_EQ(h.columns, 80);
  EXPECT_EQ(h.rows, 25);
  EXPECT_EQ(h.peer.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(clients.At(c).protocol, "vistorg");

  int fd = board.stream->Fd();
  // Every byte value, both ways, and then more than any buffer holds: all
  // of it arrives before the close.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  clients.Send(c, all);
  EXPECT_EQ(ReadFd(fd, all.size(), 5000, &clients), all);
  std::string big;
  for (int i = 0; i < 3000; ++i) big += all;
  std::thread writer([&] {
    size_t at = 0;
    while (at < big.size()) {
      ssize_t n = ::write(fd, big.data() + at, big.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
  });
  ASSERT_TRUE(clients.Until([&] { return clients.At(c).received.size() >= big.size(); }, 20000));
  writer.join();
  EXPECT_EQ(clients.At(c).received, big);

  ASSERT_EQ(::write(fd, "Bye\r\n", 5), 5);
  board.LetGo();
  ASSERT_TRUE(clients.Until([&] { return clients.At(c).closed; }, 15000));
  EXPECT_EQ(clients.At(c).received.substr(big.size()), "Bye\r\n");
  EXPECT_EQ(clients.At(c).closeCode, 1000);
  EXPECT_EQ(clients.At(c).closeReason, "hangup");
}

TEST(WebTransport, ABrowserThatGoesIsALostCarrier) {
  Board board;
  bench::WebClients clients(board.port);
  size_t c = CallIn(board, clients);
  ASSERT_TRUE(clients.At(c).open && board.stream) << board.why;
  clients.Close(c);
  ASSERT_TRUE(clients.Until([&] { return clients.At(c).closed; }, 5000));
  EXPECT_TRUE(SeesEnd(board.stream->Fd(), 5000));
}

TEST(WebTransport, RefusesWhatThePageWouldNeverAsk) {
  struct Case {
    const char* name;
    bench::WebClients::Call call;
    WebOptions options;
    bool accepted;
    const char* why;
  };
  WebOptions elsewhere;
  elsewhere.origins = {"https://bbs.example.org/"};
  const Case cases[] = {
      {"the page's own", {}, {}, true, ""},
      {"binary", {"binary", "", "/call", false, ""}, {}, true, ""},
      {"telnet", {"telnet", "", "/call", false, ""}, {}, true, ""},
      {"unknown subprotocol", {"chat", "", "/call", false, ""}, {}, false, "subprotocol chat"},
      {"one unknown among ours", {"binary, ssh", "", "/call", false, ""}, {}, false, "subprotocol ssh"},
      {"no subprotocol", {"", "", "/call", false, ""}, {}, false, "subprotocol (none)"},
      {"foreign origin", {"vistorg", "http://evil.example", "/call", false, ""}, {}, false, "origin http://evil.example"},
      {"same host, other scheme", {"vistorg", "https://127.0.0.1", "/call", false, ""}, {}, false, "origin"},
      {"an origin the sysop allowed", {"vistorg", "https://bbs.example.org", "/call", false, ""}, elsewhere, true, ""},
      {"another path", {"vistorg", "", "/shell", false, ""}, {}, false, "asked at /shell"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Board board(k.options);
    board.OpenNext();
    bench::WebClients clients(board.port);
    bench::WebClients::Call call = k.call;
    size_t c = clients.Connect(call);
    clients.Until([&] { return clients.At(c).open || clients.At(c).failed || clients.At(c).closed; }, 5000);
    board.WaitOpened();
    EXPECT_EQ(clients.At(c).open, k.accepted) << clients.At(c).error;
    EXPECT_EQ(board.stream != nullptr, k.accepted) << board.why;
    if (!k.accepted) {
      EXPECT_NE(board.why.find(k.why), std::string::npos) << board.why;
    } else if (board.stream) {
      EXPECT_EQ(board.stream->Telnet(), std::string(k.call.protocol) == "telnet");
    }
  }
}

TEST(WebTransport, TakesTheCallersAddressFromTheProxyOnly) {
  struct Case {
    const char* proxy;
    const char* forwarded;
    std::string peer;  // "" for the connection's own
  };
  const Case cases[] = {
      {"127.0.0.1", "10.1.2.3, 203.0.113.7", "203.0.113.7:0"},
      {"127.0.0.1", "2001:db8::5", "[2001:db8::5]:0"},
      {"127.0.0.1", "[2001:db8::1]", "[2001:db8::1]:0"},
      {"127.0.0.1", "not-an-address", ""},
      {"192.0.2.1", "203.0.113.7", ""},  // the peer is not the proxy
      {"", "203.0.113.7", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.proxy) + " " + k.forwarded);
    WebOptions o;
    o.proxy = k.proxy;
    Board board(o);
    board.OpenNext();
    bench::WebClients clients(board.port);
    bench::WebClients::Call call;
    call.headers = std::string("X-Forwarded-For: ") + k.forwarded + "\r\n";
    size_t c = clients.Connect(call);
    clients.Until([&] { return clients.At(c).open || clients.At(c).failed; }, 5000);
    board.WaitOpened();
    ASSERT_NE(board.stream, nullptr) << board.why;
    if (k.peer.empty()) {
      EXPECT_EQ(board.stream->Hints().peer.rfind("127.0.0.1:", 0), 0u) << board.stream->Hints().peer;
    } else {
      EXPECT_EQ(board.stream->Hints().peer, k.peer);
    }
  }
}

// The opening a browser sends for the binary call.
std::string CallHandshake(int port) {
  std::string p = std::to_string(port);
  return "GET /call HTTP/1.1\r\nHost: 127.0.0.1:" + p +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Protocol: binary\r\nOrigin: http://127.0.0.1:" + p + "\r\n\r\n";
}

TEST(WebTransport, DropsAPeerThatNeitherOpensNorAnswersInTime) {
  WebOptions o;
  o.pingSeconds = 1;
  Board board(o);
  // Connected but silent: let go at the deadline.
  board.OpenNext(800);
  int idle = ConnectLoopback(board.port);
  ASSERT_GE(idle, 0);
  long long opening = sysx::MonotonicNowMs();
  board.WaitOpened();
  EXPECT_LT(sysx::MonotonicNowMs() - opening, 3000);
  EXPECT_EQ(board.stream, nullptr);
  EXPECT_NE(board.why.find("login time"), std::string::npos) << board.why;
  EXPECT_TRUE(SeesEnd(idle, 2000));
  ::close(idle);

  // A WebSocket whose peer never answers a ping: dropped, and the door's
  // line ends.
  board.OpenNext();
  int mute = ConnectLoopback(board.port);
  ASSERT_GE(mute, 0);
  std::string handshake = CallHandshake(board.port);
  ASSERT_EQ(::send(mute, handshake.data(), handshake.size(), MSG_NOSIGNAL), ssize_t(handshake.size()));
  board.WaitOpened();
  ASSERT_NE(board.stream, nullptr) << board.why;
  long long start = sysx::MonotonicNowMs();
  EXPECT_TRUE(SeesEnd(board.stream->Fd(), 6000));
  EXPECT_GE(sysx::MonotonicNowMs() - start, 1500);
  ::close(mute);
}

TEST(WebTransport, ClosesOnAMessageBeyondItsBound) {
  Board board;
  bench::WebClients clients(board.port);
  size_t c = CallIn(board, clients);
  ASSERT_TRUE(clients.At(c).open && board.stream) << board.why;
  clients.SendOneMessage(c, std::string(200 * 1024, 'x'));
  ASSERT_TRUE(clients.Until([&] { return clients.At(c).closed; }, 5000));
  EXPECT_EQ(clients.At(c).closeCode, 1009);
}

// A client's WebSocket frame, masked (with a key of zeros, so the payload
// reads as it is) unless told otherwise: fin and opcode in the first byte.
std::string ClientFrame(uint8_t finOpcode, const std::string& payload, bool masked = true) {
  std::string f(1, char(finOpcode));
  char bit = masked ? char(0x80) : char(0);
  if (payload.size() < 126) {
    f += char(bit | char(payload.size()));
  } else if (payload.size() < 65536) {
    f += char(bit | 126);
    f += char(payload.size() >> 8);
    f += char(payload.size() & 0xff);
  } else {
    f += char(bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += char(uint64_t(payload.size()) >> shift & 0xff);
  }
  return f + std::string(masked ? 4 : 0, '\0') + payload;
}

// One message in n binary frames of size bytes each.
std::vector<std::string> Fragments(size_t n, size_t size) {
  std::vector<std::string> frames;
  for (size_t i = 0; i < n; ++i)
    frames.push_back(ClientFrame(uint8_t((i + 1 == n ? 0x80 : 0) | (i == 0 ? 0x2 : 0x0)), std::string(size, 'x')));
  return frames;
}

// A call opened by hand on a plain socket: the handshake, with early in the
// same write, and the head of its answer read (what came after it in
// after). -1 when it was not taken.
int OpenByHand(Board& board, const std::string& early, std::string& after) {
  board.OpenNext();
  int fd = ConnectLoopback(board.port);
  if (fd < 0) return -1;
  std::string out = CallHandshake(board.port) + early;
  std::string answer;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size())) {
    while (answer.find("\r\n\r\n") == std::string::npos) {
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, size_t(n));
    }
  }
  board.WaitOpened();
  if (answer.rfind("HTTP/1.1 101", 0) != 0) {
    ADD_FAILURE() << "not taken: " << answer << board.why;
    ::close(fd);
    return -1;
  }
  after = answer.substr(answer.find("\r\n\r\n") + 4);
  return fd;
}

// A client's frame that is not masked fails the connection with a close
// for a protocol error: nothing of it, nor of what follows it, reaches the
// door; what came before it does. One in the handshake's own write is
// looked at as closely.
TEST(WebTransport, NothingOfAFrameThatIsNotMaskedReachesTheDoor) {
  std::string unmasked = ClientFrame(0x82, "cd", false);
  std::vector<std::string> byByte;
  for (char b : unmasked) byByte.push_back(std::string(1, b));
  struct Case {
    const char* name;
    std::string early;
    std::vector<std::string> writes;
    std::string delivered;
  } cases[] = {
      {"after a masked frame, another after it", "", {ClientFrame(0x82, "ab") + unmasked + ClientFrame(0x82, "ef")}, "ab"},
      {"written a byte at a time", "", byByte, ""},
      {"in the handshake's write", unmasked, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    std::string back;
    int fd = OpenByHand(board, c.early, back);
    if (fd < 0) continue;
    for (const std::string& w : c.writes) [[maybe_unused]] ssize_t n = ::send(fd, w.data(), w.size(), MSG_NOSIGNAL);
    back += ReadFd(fd, 4 - std::min<size_t>(4, back.size()), 5000);
    EXPECT_EQ(back.substr(0, 4), "\x88\x12\x03\xea") << "a close with 1002";
    EXPECT_TRUE(SeesEnd(fd, 5000)) << "the connection ends";
    // The stream may not have opened at all when the frame came first.
    if (board.stream) {
      EXPECT_EQ(ReadFd(board.stream->Fd(), SIZE_MAX, 5000), c.delivered);
    }
    ::close(fd);
  }
}

// A message over the bound is refused by what its frames announce: not one
// byte of it reaches the door (a Space in it would end the door's prompt),
// whether it comes in one frame or in many; one at the bound comes whole.
TEST(WebTransport, NothingOfAMessageBeyondItsBoundReachesTheDoor) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    size_t delivered;  // 0: refused with 1009
  } cases[] = {
      {"one frame announcing 65537 bytes, sent in part", {ClientFrame(0x82, std::string(65537, ' ')).substr(0, 9000)}, 0},
      {"17 frames of 4 KB", Fragments(17, 4096), 0},
      {"16 frames of 4 KB", Fragments(16, 4096), 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    std::string back;
    int fd = OpenByHand(board, "", back);
    ASSERT_GE(fd, 0);
    ASSERT_NE(board.stream, nullptr) << board.why;
    std::string wire;
    for (const std::string& f : c.frames) wire += f;
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), ssize_t(wire.size()));
    if (c.delivered == 0) {
      back += ReadFd(fd, 4 - std::min<size_t>(4, back.size()), 5000);
      EXPECT_EQ(back.substr(0, 4), "\x88\x13\x03\xf1") << "a close with 1009";
      ::shutdown(fd, SHUT_RDWR);
      EXPECT_EQ(ReadFd(board.stream->Fd(), SIZE_MAX, 5000).size(), 0u) << "bytes of it up to the line's end";
    } else {
      EXPECT_EQ(ReadFd(board.stream->Fd(), c.delivered, 5000).size(), c.delivered);
    }
    ::close(fd);
  }
}

TEST(WebTransport, ServeRefusesWebOptionsThatWillNotDo) {
  std::string dir = testing::TempDir() + "/web_options_" + std::to_string(::getpid());
  std::ostringstream initOut, initErr;
  ASSERT_EQ(sysx::RunSysx({"init", dir, "--nodes", "2", "--force"}, initOut, initErr), sysx::kExitOk) << initErr.str();
  struct Case {
    std::vector<std::string> options;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:0", "--web-cert", "c.pem"}, sysx::kExitUsage, "--web-cert is for --web"},
      {{"--web", "127.0.0.1:0", "--web-cert", "c.pem"}, sysx::kExitUsage, "--web-cert and --web-key together"},
      {{"--web", "127.0.0.1:0", "--web-proxy", "proxy.example"}, sysx::kExitUsage, "the proxy's address"},
      {{"--web", "127.0.0.1:0", "--web-origin", "bbs.example.org"}, sysx::kExitUsage, "as a browser writes it"},
      {{"--web", "127.0.0.1:0", "--web-name", "https://bbs.example.org"}, sysx::kExitUsage, "the board's name alone"},
      {{"--web", "127.0.0.1:0", "--web-name", "bbs.example.org:443"}, sysx::kExitUsage, "the board's name alone"},
      {{"--listen", "127.0.0.1:0", "--web-name", "bbs.example.org"}, sysx::kExitUsage, "--web-name is for --web"},
      {{"--web", "nowhere"}, sysx::kExitUsage, "--web nowhere"},
      {{"--listen", "127.0.0.1:0", "--web-grace", "30"}, sysx::kExitUsage, "--web-grace is for --web"},
      {{"--web", "127.0.0.1:0", "--web-grace", "-1"}, sysx::kExitUsage, "--web-grace"},
      {{"--web", "127.0.0.1:0", "--web-cert", "/none/c.pem", "--web-key", "/none/k.pem"}, 1, "cannot read /none/c.pem"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args = {"serve", dir, "--door", "/bin/true"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    std::ostringstream out, err;
    EXPECT_EQ(sysx::RunSysx(args, out, err), k.code) << k.says << ": " << err.str();
    EXPECT_NE(err.str().find(k.says), std::string::npos) << err.str();
  }
  std::filesystem::remove_all(dir);
}

TEST(WebTransport, WarnsOfPlainHttpOnlyAwayFromLoopback) {
  struct Case {
    const char* where;
    bool warned;
  };
  for (const Case& k : {Case{"127.0.0.1:0", false}, Case{"127.8.9.10:0", false}, Case{"[::1]:0", false},
                        Case{"0.0.0.0:0", true}, Case{"[::]:0", true}}) {
    WebTransport web(k.where, {});
    EXPECT_EQ(!web.Warning().empty(), k.warned) << k.where << ": " << web.Warning();
  }
}

// A certificate of its own for the test, by the openssl tool.
bool MakeCertificate(const std::string& dir) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + dir +
                    "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(WebTransport, SpeaksTlsWithTheSysopsCertificate) {
  std::string dir = testing::TempDir() + "/web_tls_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(MakeCertificate(dir));
  WebOptions o;
  o.certFile = dir + "/cert.pem";
  o.keyFile = dir + "/key.pem";
  // The board's side in a process of its own, as serve runs it: one
  // TLS library state a process.
  auto transport = std::make_unique<WebTransport>("127.0.0.1:0", o);
  int port = std::stoi(transport->Bound().substr(transport->Bound().rfind(':') + 1));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::accept4(transport->ListenFd(), nullptr, nullptr, SOCK_CLOEXEC);
    std::string why;
    auto stream = transport->Open(pc::host::UniqueFd(fd), "127.0.0.1:1", sysx::MonotonicNowMs() + 5000, why);
    if (!stream) ::_exit(3);
    [[maybe_unused]] ssize_t w = ::write(stream->Fd(), "secret", 6);
    ::_exit(sysx_test::ReadUntil(stream->Fd(), "ok", 5000) == "ok" ? 0 : 4);
  }
  transport.reset();
  {
    bench::WebClients clients(port);
    bench::WebClients::Call call;
    call.tls = true;
    size_t c = clients.Connect(call);
    EXPECT_TRUE(clients.WaitFor(c, "secret", 5000)) << clients.At(c).error;
    clients.Send(c, "ok");
    clients.Until([&] { return clients.At(c).closed; }, 5000);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A browser given http:// for the page is told to use https://, and the
  // log says what came.
  transport = std::make_unique<WebTransport>("127.0.0.1:0", o);
  port = std::stoi(transport->Bound().substr(transport->Bound().rfind(':') + 1));
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::accept4(transport->ListenFd(), nullptr, nullptr, SOCK_CLOEXEC);
    std::string why;
    auto stream = transport->Open(pc::host::UniqueFd(fd), "127.0.0.1:1", sysx::MonotonicNowMs() + 5000, why);
    [[maybe_unused]] ssize_t w = ::write(pipeFds[1], why.data(), why.size());
    ::_exit(stream ? 3 : 0);
  }
  ::close(pipeFds[1]);
  transport.reset();
  int plain = ConnectLoopback(port);
  ASSERT_GE(plain, 0);
  const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(plain, request, sizeof request - 1), ssize_t(sizeof request - 1));
  std::string answer = ReadFd(plain, 4096, 5000);
  ::close(plain);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("https://"), std::string::npos) << answer;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFd(pipeFds[0], 200, 5000), "a plain http:// request to the HTTPS port, told to use https://");
  ::close(pipeFds[0]);

  // Bytes of no protocol on the TLS port: the log says that no TLS came.
  for (std::string garbage : {std::string(64, '\x01'), std::string("SSH-2.0-OpenSSH_9.2\r\n")}) {
    auto tls = std::make_unique<WebTransport>("127.0.0.1:0", o);
    int tlsPort = std::stoi(tls->Bound().substr(tls->Bound().rfind(':') + 1));
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    pid_t board = ::fork();
    ASSERT_GE(board, 0);
    if (board == 0) {
      int fd = ::accept4(tls->ListenFd(), nullptr, nullptr, SOCK_CLOEXEC);
      std::string why;
      auto stream = tls->Open(pc::host::UniqueFd(fd), "127.0.0.1:1", sysx::MonotonicNowMs() + 3000, why);
      [[maybe_unused]] ssize_t w = ::write(said[1], why.data(), why.size());
      ::_exit(stream ? 3 : 0);
    }
    ::close(said[1]);
    tls.reset();
    int fd = ConnectLoopback(tlsPort);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), ssize_t(garbage.size()));
    std::string why = ReadFd(said[0], SIZE_MAX, 10000);
    ::close(fd);
    ::close(said[0]);
    ASSERT_EQ(::waitpid(board, &status, 0), board);
    EXPECT_EQ(why, "no TLS from the caller") << garbage;
  }

  // A key that is not the certificate's, or files that are not there,
  // stop the board before it starts.
  ASSERT_EQ(std::system(("openssl genrsa -out " + dir + "/other.pem 2048 >/dev/null 2>&1").c_str()), 0);
  for (auto [cert, key] : {std::pair{o.certFile, dir + "/other.pem"}, std::pair{dir + "/none.pem", o.keyFile}}) {
    WebOptions bad = o;
    bad.certFile = cert;
    bad.keyFile = key;
    EXPECT_THROW(WebTransport("127.0.0.1:0", bad), sysx::Failure) << cert << " " << key;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
