// The web way in on libwebsockets. Each connection gets, in its caller's
// process, a libwebsockets context of its own without a listener, which
// adopts the accepted socket: the main process stays a plain poll loop
// that knows nothing of HTTP, and one caller's connection cannot stall or
// crash another's. The same context then carries the call: the pump thread
// services the WebSocket and the local end of the caller's socket pair in
// one event loop.
#include "bbs/ways_in/transport_pump.h"
#include "bbs/ways_in/transport_web.h"

#include "bbs/serve/serve_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/serve/serve_log.h"
#include "bbs/ways_in/web_resume.h"
#include "edges/line_socket.h"
#include "edges/signal_wake.h"

namespace sysx {

namespace {

// A message from the peer, and so any frame of it: far beyond what a
// person types or pastes into a door, small enough that nobody can make
// the pump hold much.
constexpr size_t kMessageLimit = 64 * 1024;
// HTTP answers libwebsockets has no name for.
constexpr unsigned kMisdirected = 421;     // a request for a name that is not the board's
constexpr unsigned kUpgradeRequired = 426;  // a WebSocket of another version
// What libwebsockets hands us of a frame at once.
constexpr size_t kRxChunk = 4096;
// The door's output held for a browser that takes it slowly; beyond it the
// door's line is not read, and the door waits as on a slow modem.
constexpr size_t kToBrowserLimit = 64 * 1024;
// Keys held for a door that does not read them; beyond it the WebSocket
// is not read.
constexpr size_t kToDoorLimit = 64 * 1024;
constexpr size_t kSendChunk = 4096;
// Once the stream is given back, what is left for the browser may take
// this long to go out before the WebSocket is closed anyway.
constexpr int kDrainMs = 10000;
// What was sent to the page lately, for a page that comes back having
// missed the end of it.
constexpr size_t kSentKept = 64 * 1024;
// How long a connection that came back waits for the holder's answer.
constexpr int kResumeAskMs = 3000;
// The help asked of the caller's process for a page that comes back.
constexpr char kResumeRequest[] = "resume ";

// What the page may load: its own files (its font too), its own WebSocket,
// nothing else. Inline styles because xterm.js sizes and colours the grid
// in style attributes and a style element it makes itself.
// Styles allow 'unsafe-inline' because the terminal (xterm.js) writes the
// rules for its rows, cursor and colours into <style> elements it makes at
// run time; no script may be inline, so an inline style cannot carry code.
const char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
    "font-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string Header(lws* wsi, lws_token_indexes token) {
  int len = lws_hdr_total_length(wsi, token);
  if (len <= 0) return "";
  std::string v(size_t(len) + 1, '\0');
  int n = lws_hdr_copy(wsi, v.data(), len + 1, token);
  if (n < 0) return "";
  v.resize(size_t(n));
  return v;
}

// An address as binary, for comparing "127.0.0.1" with "[::ffff:...]"-free
// texts of either family; empty when it is no address.
std::string AddressBytes(std::string text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

}  // namespace

std::string ForwardedPeer(const std::string& forwardedFor) {
  size_t comma = forwardedFor.rfind(',');
  std::string last = Trim(comma == std::string::npos ? forwardedFor : forwardedFor.substr(comma + 1));
  std::string bytes = AddressBytes(last);
  if (bytes.size() == 4) return last + ":0";
  if (bytes.size() != 16) return "";
  // An IPv6 address comes bare or in brackets; it is written in one pair.
  if (last.front() == '[') last = last.substr(1, last.size() - 2);
  return "[" + last + "]:0";
}

namespace {

// The name in a Host header or an origin's authority, without the port
// (an IPv6 address keeps its brackets), lower-cased.
std::string NameOf(std::string authority) {
  authority = Lower(authority);
  if (!authority.empty() && authority[0] == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// A Sec-WebSocket-Key is 16 bytes in base64: 22 characters and "==".
bool WellFormedKey(const std::string& key) {
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  static const std::string kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < 22; ++i)
    if (kBase64.find(key[i]) == std::string::npos) return false;
  // The last character carries 2 bits of the 16th byte and 4 of padding.
  return kBase64.find(key[21]) % 16 == 0;
}

// A close code a peer may send (RFC 6455 7.4): the protocol's own that
// are meant to be sent, and those registered or private (3000-4999).
bool SendableCloseCode(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1011 && code != 1004 && code != 1005 && code != 1006;
}

bool OwnSubprotocol(const std::string& name) { return name == kPageProtocol || name == "binary" || name == "telnet"; }

}  // namespace

bool SubprotocolsAccepted(const std::string& list, std::string& refused) {
  size_t start = 0;
  bool any = false;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string name = Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!name.empty()) {
      if (!OwnSubprotocol(name)) {
        refused = name;
        return false;
      }
      any = true;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (!any) refused = "(none)";
  return any;
}

bool OriginAllowed(const std::string& origin, const std::string& host, const std::vector<std::string>& origins,
                   bool tls, bool fromProxy) {
  if (origin.empty()) return false;
  for (const std::string& o : origins) {
    std::string allowed = Lower(o);
    while (!allowed.empty() && allowed.back() == '/') allowed.pop_back();
    if (origin == allowed) return true;
  }
  if (host.empty()) return false;
  if (origin == (tls ? "https://" : "http://") + host) return true;
  return fromProxy && (origin == "https://" + host || origin == "http://" + host);
}

namespace {

// What libwebsockets says, as every line on serve's standard error reads.
void LwsLog(int level, const char* line) {
  (void)level;
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  StampedError("sysx: web: " + text);
}

// A connection that came back, asking for the call: its line so far.
struct ResumeAsking {
  char line[512];
  size_t size;
};

// One connection, from the accept to the end of the call; every
// libwebsockets callback of its context finds it as the context's user.
struct WebCall {
  const WebOptions* options = nullptr;
  Transport* transport = nullptr;  // what the sandbox forbids, it asks through
  bool tls = false;
  std::string peer;
  bool fromProxy = false;

  // The opening.
  bool connectionEnded = false;  // closed before a WebSocket was taken
  bool timedOut = false;
  std::string why;
  lws_sorted_usec_list_t deadline{};
  lws_retry_bo_t retry{};  // the pings: the vhost keeps a pointer to it

  // The call.
  CallerHints hints;
  bool telnet = false;
  lws* ws = nullptr;
  lws* line = nullptr;
  int lineFd = -1;   // the pump's end of the socket pair (libwebsockets owns it)
  pc::host::UniqueFd doorEnd;  // the stream's end, until the stream takes it
  bool wsClosed = false, lineClosed = false;
  bool lineHeld = false, wsHeld = false;  // not read while the other side catches up
  std::string toBrowser, toDoor;
  // The message coming in, held until its last frame: a message refused
  // for its size must not have reached the door in part.
  std::string message;
  size_t messageBytes = 0;
  std::atomic<bool> busy{false};  // the caller is turned away: the close says so

  // Coming back (web_resume.h). What this request asked: the word of a
  // call to take up ("" for a new call) and how much of it the page had;
  // the page's origin, which whoever takes up the call must come from.
  std::string resumeAsked, origin;
  uint64_t resumeHad = 0;
  // The board's word on the call for the page, a text message before any
  // of the call's bytes.
  std::string note;
  bool rejoined = false;  // this connection took up a call another process holds
  // Holding this call: the word that takes it up now ("" when it is not
  // held), the socket a connection that came back asks at, and while the
  // page is away, since when; the grace period's end is a timer.
  std::string token, resumePath;
  lws* resumeListener = nullptr;
  bool away = false;
  long long awaySinceMs = 0;
  lws_sorted_usec_list_t grace{};
  // The page back through another caller's process: its socket, in place
  // of a WebSocket. A WebSocket it took the place of is let go unmourned.
  lws* relay = nullptr;
  int relayFd = -1;
  lws* replaced = nullptr;
  SentTail sent{kSentKept};
  std::mutex whoMutex;
  std::string who;  // the call's name in the log, once the dialog gives it

  // The page with the board's name in its title, served in place of the
  // built-in one.
  std::string pageText, pageTag;
  WebAsset page{};

  const WebAsset& BoardPage(const WebAsset& builtIn);

  bool Finished() const { return wsClosed && lineClosed; }
  lws_context* context = nullptr;
  // A service call goes on waiting after the callbacks that ended the
  // call: woken, it returns, and the pump sees that it is done.
  void WakePump() const {
    if (Finished() && context) lws_cancel_service(context);
  }

  // Why a WebSocket request is refused, "" when it is not; status is the
  // HTTP answer.
  std::string UpgradeRefusal(lws* wsi, unsigned& status) {
    std::string path = Header(wsi, WSI_TOKEN_GET_URI);
    if (path != kCallPath) {
      status = HTTP_STATUS_NOT_FOUND;
      return "WebSocket asked at " + path.substr(0, 80);
    }
    if (std::string refusal = HostRefusal(wsi, status); !refusal.empty()) return refusal;
    // RFC 6455 is version 13; a client of an older draft is told so.
    std::string version = Header(wsi, WSI_TOKEN_VERSION);
    if (version != "13") {
      status = version.empty() ? unsigned(HTTP_STATUS_BAD_REQUEST) : kUpgradeRequired;
      return "WebSocket version " + (version.empty() ? std::string("(none)") : version.substr(0, 20)) + " refused";
    }
    if (!WellFormedKey(Header(wsi, WSI_TOKEN_KEY))) {
      status = HTTP_STATUS_BAD_REQUEST;
      return "WebSocket key that is not 16 bytes of base64 refused";
    }
    std::string refused;
    if (!SubprotocolsAccepted(Header(wsi, WSI_TOKEN_PROTOCOL), refused)) {
      status = HTTP_STATUS_BAD_REQUEST;
      return "WebSocket subprotocol " + refused.substr(0, 40) + " refused";
    }
    std::string origin = Lower(Header(wsi, WSI_TOKEN_ORIGIN));
    if (!OriginAllowed(origin, Lower(Header(wsi, WSI_TOKEN_HOST)), options->origins, tls, fromProxy) ||
        !OriginNamed(origin)) {
      status = HTTP_STATUS_FORBIDDEN;
      return "WebSocket from origin " + (origin.empty() ? std::string("(none)") : origin.substr(0, 80)) + " refused";
    }
    if (fromProxy)
      if (std::string forwarded = ForwardedPeer(Header(wsi, WSI_TOKEN_X_FORWARDED_FOR)); !forwarded.empty())
        hints.peer = forwarded;
    this->origin = origin;
    char arg[128];
    if (const char* v = lws_get_urlarg_by_name(wsi, "resume=", arg, sizeof arg)) resumeAsked = v;
    if (const char* v = lws_get_urlarg_by_name(wsi, "had=", arg, sizeof arg)) resumeHad = std::strtoull(v, nullptr, 10);
    return "";
  }

  // With the board's names given, a Host that is none of them: a page
  // at another name that points at this address.
  std::string HostRefusal(lws* wsi, unsigned& status) const {
    if (options->names.empty()) return "";
    std::string host = Header(wsi, WSI_TOKEN_HOST);
    if (NamedBoard(NameOf(host))) return "";
    status = kMisdirected;
    return "request for the name " + (host.empty() ? std::string("(none)") : host.substr(0, 80)) + " refused";
  }
  bool NamedBoard(const std::string& name) const {
    for (const std::string& n : options->names)
      if (Lower(n) == name) return true;
    return false;
  }
  // With the board's names given, the page's own origin is at one of them
  // (the sysop's other origins stand as given).
  bool OriginNamed(const std::string& origin) const {
    if (options->names.empty()) return true;
    for (const std::string& o : options->origins) {
      std::string allowed = Lower(o);
      while (!allowed.empty() && allowed.back() == '/') allowed.pop_back();
      if (origin == allowed) return true;
    }
    size_t scheme = origin.find("://");
    return scheme != std::string::npos && NamedBoard(NameOf(origin.substr(scheme + 3)));
  }

  bool Established(lws* wsi) {
    std::string protocol = lws_get_protocol(wsi)->name;
    if (protocol == kPageProtocol && !resumeAsked.empty() && TakeUp(wsi)) return true;
    pc::host::UniqueFd doors, pumps;
    if (!pc::host::SocketPair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, doors, pumps)) {
      why = std::string("socketpair: ") + std::strerror(errno);
      return false;
    }
    ::fcntl(pumps.Get(), F_SETFL, O_NONBLOCK);
    lws_sock_file_fd_type fd;
    fd.filefd = pumps.Release();  // the library's from here: it closes it, even when the adoption fails
    line = lws_adopt_descriptor_vhost(lws_get_vhost(wsi), LWS_ADOPT_RAW_FILE_DESC, fd, "vistorg-line", nullptr);
    if (line == nullptr) {
      why = "cannot take the caller's line";
      return false;
    }
    lineFd = fd.filefd;
    doorEnd = std::move(doors);
    ws = wsi;
    if (protocol == kPageProtocol) OfferResume(wsi);
    telnet = protocol == "telnet";
    hints.way = kWebWay.word;
    hints.columns = 80;
    hints.rows = 25;
    // The page and the terminals that speak "binary" show code page 437
    // and ANSI; over "telnet" the client says what it is.
    if (!telnet) hints.terminalType = "ansi";
    lws_cancel_service(context);  // the opening is done
    return true;
  }

  int FromBrowser(lws* wsi, const void* in, size_t len) {
    if (lws_is_first_fragment(wsi)) {
      messageBytes = 0;
      message.clear();
    }
    messageBytes += len;
    // Each frame's header tells its length: what it announces beyond the
    // bound is refused before it is read, let alone given to the door.
    if (messageBytes + lws_remaining_packet_payload(wsi) > kMessageLimit) {
      message.clear();
      static const char kWhy[] = "message too large";
      lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE,
                       reinterpret_cast<unsigned char*>(const_cast<char*>(kWhy)), sizeof kWhy - 1);
      return -1;
    }
    message.append(static_cast<const char*>(in), len);
    if (!lws_is_final_fragment(wsi)) return 0;
    if (lineClosed) {
      message.clear();
      return 0;
    }
    toDoor += message;
    message.clear();
    FlushToDoor();
    if (toDoor.size() >= kToDoorLimit && !wsHeld) {
      lws_rx_flow_control(wsi, 0);
      wsHeld = true;
    }
    return 0;
  }

  void FlushToDoor() {
    while (!toDoor.empty() && lineFd >= 0) {
      ssize_t n = ::send(lineFd, toDoor.data(), toDoor.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        toDoor.erase(0, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (line) lws_callback_on_writable(line);
      } else {
        toDoor.clear();  // the door's side is gone; its close is on its way
      }
      break;
    }
    if (toDoor.empty() && wsHeld && (ws || relay)) {
      lws_rx_flow_control(ws ? ws : relay, 1);
      wsHeld = false;
    }
  }

  int ToBrowser(lws* wsi) {
    if (!note.empty()) {
      std::vector<unsigned char> frame(LWS_PRE + note.size());
      std::memcpy(frame.data() + LWS_PRE, note.data(), note.size());
      if (lws_write(wsi, frame.data() + LWS_PRE, note.size(), LWS_WRITE_TEXT) < int(note.size())) return -1;
      note.clear();
      lws_callback_on_writable(wsi);
      return 0;
    }
    if (!toBrowser.empty()) {
      size_t n = std::min(kSendChunk, toBrowser.size());
      std::vector<unsigned char> frame(LWS_PRE + n);
      std::memcpy(frame.data() + LWS_PRE, toBrowser.data(), n);
      if (lws_write(wsi, frame.data() + LWS_PRE, n, LWS_WRITE_BINARY) < int(n)) return -1;
      sent.Add(toBrowser.data(), n);
      toBrowser.erase(0, n);
      if (lineHeld && line && toBrowser.size() < kToBrowserLimit / 2) {
        lws_rx_flow_control(line, 1);
        lineHeld = false;
      }
      if (!toBrowser.empty() || lineClosed) lws_callback_on_writable(wsi);
      return 0;
    }
    if (lineClosed) {
      // Every holder of the caller's line let it go: the door and the board
      // are done with the caller, who is told so by a normal close.
      std::string why = busy ? "busy" : "hangup";
      lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, reinterpret_cast<unsigned char*>(why.data()), why.size());
      return -1;
    }
    return 0;
  }

  // The page's WebSocket is gone: the call is held for the page to come
  // back, where it can; else the carrier drops.
  void BrowserGone(lws* wsi) {
    if (wsi == replaced) {
      replaced = nullptr;
      return;
    }
    ws = nullptr;
    PageGone();
  }

  void PageGone() {
    if (!token.empty() && !lineClosed && options->graceSeconds > 0) {
      away = true;
      awaySinceMs = MonotonicNowMs();
      lws_sul_schedule(context, 0, &grace, GraceOver, lws_usec_t(options->graceSeconds) * LWS_US_PER_SEC);
      Log("the page's connection dropped; the call is held " + std::to_string(options->graceSeconds) + " s");
      return;
    }
    DropCarrier();
  }

  static void GraceOver(lws_sorted_usec_list_t* sul) {
    WebCall* c = lws_container_of(sul, WebCall, grace);
    if (!c->away) return;
    c->away = false;
    c->Log("the page did not come back within " + std::to_string(c->options->graceSeconds) + " s");
    c->DropCarrier();
  }

  // The door sees the caller's carrier drop.
  void DropCarrier() {
    wsClosed = true;
    StopOfferingResume();
    if (lineFd >= 0) ::shutdown(lineFd, SHUT_RDWR);
    if (line) lws_set_timeout(line, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
    WakePump();
  }

  void Log(const std::string& what) {
    std::lock_guard<std::mutex> lock(whoMutex);
    LogLine((who.empty() ? "web " + hints.peer : who) + ": " + what);
  }

  // Where the page goes, now the WebSocket or the caller's process that
  // carries it back.
  void WantBrowserWrite() {
    if (ws) lws_callback_on_writable(ws);
    else if (relay) lws_callback_on_writable(relay);
  }

  // A new call on the page's own subprotocol is held when its page drops:
  // the page is given the word to come back with, and this process listens
  // for it. Without a place to listen, the call is not held.
  void OfferResume(lws* wsi) {
    std::string fresh = options->graceSeconds > 0 && !options->resumeDir.empty() ? NewResumeToken() : "";
    pc::host::UniqueFd listener;
    if (!fresh.empty()) {
      // Made by this process when it is no sandbox's, which then removes it.
      std::vector<std::string> made;
      transport->AskHelp("listen", listener, made);
      resumePath = made.empty() ? "" : made[0];
    }
    lws_sock_file_fd_type desc;
    // The library's from here: it closes it itself when it cannot adopt it.
    desc.filefd = listener.Release();
    if (desc.filefd >= 0 &&
        (resumeListener = lws_adopt_descriptor_vhost(lws_get_vhost(wsi), LWS_ADOPT_RAW_FILE_DESC, desc,
                                                     "vistorg-resume", nullptr)) != nullptr)
      token = fresh;
    // A page that asked to take up a call learns that this is a new one.
    if (!token.empty() || !resumeAsked.empty()) note = Note(token, resumeAsked.empty() ? "" : "false");
    lws_callback_on_writable(wsi);
  }

  void StopOfferingResume() {
    token.clear();
    if (resumeListener) lws_set_timeout(resumeListener, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
    resumeListener = nullptr;
    if (!resumePath.empty()) ::unlink(resumePath.c_str());
    resumePath.clear();
  }

  // {"resume":TOKEN,"grace":S,"resumed":true|false}, the parts there are.
  std::string Note(const std::string& word, const std::string& resumed) const {
    std::string n = "{\"grace\":" + std::to_string(word.empty() ? 0 : options->graceSeconds);
    if (!word.empty()) n += ",\"resume\":\"" + word + "\"";
    if (!resumed.empty()) n += ",\"resumed\":" + resumed;
    return n + "}";
  }

  // This connection came back for a call another caller's process holds:
  // that process is asked to take it up, and this one's line is its
  // socket from then on. False when it will not (gone, the word used or
  // wrong, another origin): then this is a new call.
  bool TakeUp(lws* wsi) {
    std::string next;
    pc::host::UniqueFd held;
    if (!options->resumeDir.empty()) {
      std::vector<std::string> made;
      next = transport->AskHelp(kResumeRequest + ResumeRequestLine({resumeAsked, origin, resumeHad}), held, made);
    }
    if (!held) return false;
    ::fcntl(held.Get(), F_SETFL, O_NONBLOCK);
    lws_sock_file_fd_type desc;
    // The library's from here: a failed adoption closes it too.
    desc.filefd = held.Release();
    line = lws_adopt_descriptor_vhost(lws_get_vhost(wsi), LWS_ADOPT_RAW_FILE_DESC, desc, "vistorg-line", nullptr);
    if (line == nullptr) return false;
    lineFd = desc.filefd;
    ws = wsi;
    rejoined = true;
    hints.way = kWebWay.word;
    note = "{\"grace\":" + std::to_string(options->graceSeconds) + ",\"resume\":\"" + next + "\",\"resumed\":true}";
    lws_callback_on_writable(wsi);
    lws_cancel_service(context);  // the opening is done
    return true;
  }

  // The holder's side: a connection that came back asks, in one line, to
  // take up the call. The word is good once, from the page's origin.
  int ResumeAsked(lws* wsi, ResumeAsking& asking) {
    ssize_t n = ::recv(lws_get_socket_fd(wsi), asking.line + asking.size, sizeof asking.line - asking.size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) return -1;
    asking.size += size_t(n);
    std::string asked(asking.line, asking.size);
    if (asked.back() != '\n') return asking.size < sizeof asking.line ? 0 : -1;
    ResumeRequest r;
    bool ok = ParseResumeRequest(asked, r) && !lineClosed && !token.empty() && SameToken(r.token, token) &&
              r.origin == origin;
    std::string next = ok ? NewResumeToken() : "";
    std::string answer = ResumeAnswerLine(next);
    if (!WriteAll(lws_get_socket_fd(wsi), answer.data(), answer.size()) || next.empty()) return -1;
    token = next;
    // The page is back: whatever carried it before is let go.
    if (ws) {
      replaced = ws;
      lws_set_timeout(ws, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
      ws = nullptr;
    }
    if (relay) lws_set_timeout(relay, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
    relay = wsi;
    relayFd = lws_get_socket_fd(wsi);
    lws_sul_cancel(&grace);
    if (away) Log("the page came back after " + std::to_string((MonotonicNowMs() - awaySinceMs) / 1000) + " s");
    else Log("the page came back on a new connection");
    away = false;
    toBrowser = sent.After(r.had) + toBrowser;
    WantBrowserWrite();
    return 0;
  }

  int ToRelay(lws* wsi) {
    while (!toBrowser.empty()) {
      ssize_t n = ::send(relayFd, toBrowser.data(), toBrowser.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        lws_callback_on_writable(wsi);
        return 0;
      }
      if (n <= 0) return -1;
      sent.Add(toBrowser.data(), size_t(n));
      toBrowser.erase(0, size_t(n));
      if (lineHeld && line && toBrowser.size() < kToBrowserLimit / 2) {
        lws_rx_flow_control(line, 1);
        lineHeld = false;
      }
    }
    // The call is over: the carrying process hangs up the page.
    return lineClosed ? -1 : 0;
  }

  int FromRelay() {
    char buf[4096];
    ssize_t n = ::recv(relayFd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) return -1;
    if (lineClosed) return 0;
    toDoor.append(buf, size_t(n));
    FlushToDoor();
    if (toDoor.size() >= kToDoorLimit && !wsHeld) {
      lws_rx_flow_control(relay, 0);
      wsHeld = true;
    }
    return 0;
  }

  void RelayGone(lws* wsi) {
    if (wsi != relay) return;
    relay = nullptr;
    relayFd = -1;
    if (!lineClosed) PageGone();
    else DropCarrier();
  }

  // Reads what the door wrote; false at the end of the line.
  bool ReadLine() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(lineFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        toBrowser.append(buf, size_t(n));
        if (toBrowser.size() >= kToBrowserLimit) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    if (!toBrowser.empty()) WantBrowserWrite();
    if (toBrowser.size() >= kToBrowserLimit && !lineHeld) {
      lws_rx_flow_control(line, 0);
      lineHeld = true;
    }
    return true;
  }

  void LineClosed() {
    transport->LineEnded();
    if (lineFd >= 0 && (ws || relay || away)) {
      // What the door wrote last, before its close, still goes out.
      char buf[4096];
      ssize_t n;
      while (toBrowser.size() < 4 * kToBrowserLimit && (n = ::recv(lineFd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        toBrowser.append(buf, size_t(n));
    }
    lineClosed = true;
    line = nullptr;
    lineFd = -1;
    // A page still away is not waited for: the call is over.
    if (away || (!ws && !relay)) {
      away = false;
      lws_sul_cancel(&grace);
      wsClosed = true;
      StopOfferingResume();
    }
    WantBrowserWrite();
    WakePump();
  }
};

std::string HtmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

const WebAsset& WebCall::BoardPage(const WebAsset& builtIn) {
  static const std::string kTitle = "<title>Call the board</title>";
  pageText.assign(reinterpret_cast<const char*>(builtIn.data), builtIn.size);
  if (size_t at = pageText.find(kTitle); at != std::string::npos && !options->boardName.empty())
    pageText.replace(at, kTitle.size(), "<title>" + HtmlText(options->boardName) + "</title>");
  page = builtIn;
  if (pageText.size() == builtIn.size) return page;
  page.data = reinterpret_cast<const unsigned char*>(pageText.data());
  page.size = pageText.size();
  // A page this small goes whole; its tag is the built-in one's with the
  // board's name in it, so that a new name is a new page.
  page.gzip = nullptr;
  page.gzipSize = 0;
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : options->boardName) h = (h ^ c) * 1099511628211ull;
  std::string tag = builtIn.tag;
  pageTag = tag.substr(0, tag.size() - 1) + "-" + std::to_string(h) + "\"";
  page.tag = pageTag.c_str();
  return page;
}

WebCall* CallOf(lws* wsi) { return static_cast<WebCall*>(lws_context_user(lws_get_context(wsi))); }

struct HttpSession {
  const WebAsset* asset;
  const unsigned char* body;
  size_t size, sent;
};

int AddHeader(lws* wsi, const char* name, const char* value, unsigned char** p, unsigned char* end) {
  return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                     reinterpret_cast<const unsigned char*>(value), int(std::strlen(value)), p, end);
}

const char* StatusText(unsigned status) {
  switch (status) {
    case HTTP_STATUS_BAD_REQUEST: return "Bad Request";
    case HTTP_STATUS_FORBIDDEN: return "Forbidden";
    case HTTP_STATUS_NOT_FOUND: return "Not Found";
    case HTTP_STATUS_METHOD_NOT_ALLOWED: return "Method Not Allowed";
    case kMisdirected: return "Misdirected Request";
    case kUpgradeRequired: return "Upgrade Required";
    case HTTP_STATUS_SERVICE_UNAVAILABLE: return "Service Unavailable";
    default: return "Refused";
  }
}

// The headers every answer carries, the page's files and serve's own
// answers alike.
int AddSecurityHeaders(lws* wsi, unsigned char** p, unsigned char* end) {
  return AddHeader(wsi, "content-security-policy:", kContentSecurityPolicy, p, end) ||
         AddHeader(wsi, "x-content-type-options:", "nosniff", p, end) ||
         AddHeader(wsi, "referrer-policy:", "no-referrer", p, end);
}

// An answer of serve's own to what the page never asks (an unknown path, a
// refused upgrade, a method that writes): one line of text, with the
// page's security headers. (No page: the library's own links a style
// sheet that is itself not found.) A WebSocket of another version is told
// the one there is.
int AnswerStatus(lws* wsi, unsigned status, const std::string& text, const char* allow = nullptr) {
  unsigned char buf[LWS_PRE + 2048];
  unsigned char *start = buf + LWS_PRE, *p = start, *end = buf + sizeof buf - 1;
  std::string body = text.substr(0, 200) + "\n";
  // The status line is written here: while it confirms an upgrade the
  // library has not yet read the request's version and would answer
  // HTTP/1.0, which strict WebSocket clients do not take as an answer.
  std::string statusLine = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  std::memcpy(p, statusLine.data(), statusLine.size());
  p += statusLine.size();
  if (AddHeader(wsi, "content-type:", "text/plain; charset=utf-8", &p, end) ||
      lws_add_http_header_content_length(wsi, body.size(), &p, end) || AddSecurityHeaders(wsi, &p, end) ||
      (status == kUpgradeRequired && AddHeader(wsi, "sec-websocket-version:", "13", &p, end)) ||
      (allow && AddHeader(wsi, "allow:", allow, &p, end)) || AddHeader(wsi, "connection:", "close", &p, end) ||
      lws_finalize_write_http_header(wsi, start, &p, end))
    return -1;
  std::memcpy(start, body.data(), body.size());
  return lws_write(wsi, start, body.size(), LWS_WRITE_HTTP_FINAL) == int(body.size()) ? 0 : -1;
}

// True when the browser takes gzip: it is named, and not with q=0.
bool TakesGzip(const std::string& acceptEncoding) {
  std::string list = Lower(acceptEncoding);
  for (size_t at = 0; at < list.size();) {
    size_t comma = std::min(list.find(',', at), list.size());
    std::string item = list.substr(at, comma - at);
    at = comma + 1;
    item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
    size_t semi = item.find(';');
    if (item.substr(0, semi) != "gzip") continue;
    size_t q = item.find(";q=");
    return q == std::string::npos || std::strtod(item.c_str() + q + 3, nullptr) > 0;
  }
  return false;
}

// A page file: whole or gzipped as the browser takes it, or only "not
// modified" to a browser whose copy has the same tag; for HEAD the same
// head without the body. The page is asked again on every visit (no-cache)
// and comes again only when a new build changed it.
int ServeAsset(lws* wsi, HttpSession* session, const WebAsset* asset, bool head) {
  bool same = Header(wsi, WSI_TOKEN_HTTP_IF_NONE_MATCH) == asset->tag;
  bool gzip = !same && asset->gzip != nullptr && TakesGzip(Header(wsi, WSI_TOKEN_HTTP_ACCEPT_ENCODING));
  session->asset = asset;
  session->body = gzip ? asset->gzip : asset->data;
  session->size = same ? 0 : gzip ? asset->gzipSize : asset->size;
  session->sent = 0;
  unsigned char buf[LWS_PRE + 2048];
  unsigned char *start = buf + LWS_PRE, *p = start, *end = buf + sizeof buf - 1;
  if (lws_add_http_common_headers(wsi, same ? HTTP_STATUS_NOT_MODIFIED : HTTP_STATUS_OK, asset->type,
                                  same ? LWS_ILLEGAL_HTTP_CONTENT_LEN : session->size, &p, end) ||
      (gzip && AddHeader(wsi, "content-encoding:", "gzip", &p, end)) ||
      AddHeader(wsi, "vary:", "Accept-Encoding", &p, end) || AddHeader(wsi, "etag:", asset->tag, &p, end) ||
      AddHeader(wsi, "cache-control:", "no-cache", &p, end) || AddSecurityHeaders(wsi, &p, end) ||
      AddHeader(wsi, "connection:", "close", &p, end) ||
      lws_finalize_write_http_header(wsi, start, &p, end))
    return 1;
  if (head) session->size = 0;
  lws_callback_on_writable(wsi);
  return 0;
}

int HttpCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  WebCall* call = CallOf(wsi);
  auto* session = static_cast<HttpSession*>(user);
  switch (reason) {
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: {
      unsigned status = HTTP_STATUS_BAD_REQUEST;
      // A WebSocket and nothing else (no HTTP/2 over plain HTTP, "h2c").
      std::string to = in ? std::string(static_cast<const char*>(in)) : "";
      std::string why = Lower(to) == "websocket" ? call->UpgradeRefusal(wsi, status)
                                                 : "upgrade to " + to.substr(0, 20) + " refused";
      if (why.empty()) return 0;
      call->why = why;
      AnswerStatus(wsi, status,
                   status == HTTP_STATUS_NOT_FOUND ? "Not found."
                   : status == kUpgradeRequired   ? "This board speaks WebSocket version 13."
                                                  : "Refused.");
      return 1;
    }
    case LWS_CALLBACK_HTTP: {
      bool head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
      if (!head && lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0) {
        AnswerStatus(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED, "This board's page only reads.", "GET, HEAD");
        return -1;
      }
      if (unsigned status = 0; !call->HostRefusal(wsi, status).empty()) {
        AnswerStatus(wsi, status, "This board is not served at that name.");
        return -1;
      }
      const WebAsset* asset = FindWebAsset(std::string_view(static_cast<const char*>(in), len));
      if (asset == nullptr) {
        AnswerStatus(wsi, HTTP_STATUS_NOT_FOUND, "Not found.");
        return -1;
      }
      if (std::string_view(asset->type).rfind("text/html", 0) == 0) asset = &call->BoardPage(*asset);
      return ServeAsset(wsi, session, asset, head);
    }
    case LWS_CALLBACK_HTTP_WRITEABLE: {
      if (session == nullptr || session->asset == nullptr) break;
      // No body (HEAD, not modified): the head has gone out.
      if (session->size == 0) return -1;
      size_t n = std::min<size_t>(16384, session->size - session->sent);
      std::vector<unsigned char> out(LWS_PRE + n);
      std::memcpy(out.data() + LWS_PRE, session->body + session->sent, n);
      bool last = session->sent + n == session->size;
      if (lws_write(wsi, out.data() + LWS_PRE, n, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) != int(n)) return -1;
      session->sent += n;
      if (!last) {
        lws_callback_on_writable(wsi);
        return 0;
      }
      // One file a connection: the process that served it ends with it,
      // and holds none of the caller's places at serve.
      return -1;
    }
    case LWS_CALLBACK_WSI_DESTROY:
      if (call && call->ws == nullptr) {
        call->connectionEnded = true;
        lws_cancel_service(call->context);
      }
      break;
    default:
      break;
  }
  return 0;
}

int CallCallback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
  WebCall* call = CallOf(wsi);
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
      return call->Established(wsi) ? 0 : -1;
    case LWS_CALLBACK_RECEIVE:
      return call->FromBrowser(wsi, in, len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return call->ToBrowser(wsi);
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE: {
      // The close is answered with its own code; one no peer may send (or
      // a payload of one byte) is a protocol error, answered as such.
      auto* code = static_cast<unsigned char*>(in);
      if (len == 1 || (len >= 2 && !SendableCloseCode(unsigned(code[0]) << 8 | code[1]))) {
        static const char kWhy[] = "bad close code";
        lws_close_reason(wsi, LWS_CLOSE_STATUS_PROTOCOL_ERR,
                         reinterpret_cast<unsigned char*>(const_cast<char*>(kWhy)), sizeof kWhy - 1);
        return -1;
      }
      return 0;
    }
    case LWS_CALLBACK_CLOSED:
      call->BrowserGone(wsi);
      break;
    case LWS_CALLBACK_WSI_DESTROY:
      if (call->ws == wsi) call->BrowserGone(wsi);
      if (call->ws == nullptr && !call->wsClosed) call->connectionEnded = true;
      break;
    default:
      break;
  }
  return 0;
}

int LineCallback(lws* wsi, lws_callback_reasons reason, void*, void*, size_t) {
  WebCall* call = CallOf(wsi);

  switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE:
      return call->ReadLine() ? 0 : -1;
    case LWS_CALLBACK_RAW_WRITEABLE_FILE:
      call->FlushToDoor();
      break;
    case LWS_CALLBACK_RAW_CLOSE_FILE:
      call->LineClosed();
      break;
    default:
      break;
  }
  return 0;
}

// The socket a connection that came back asks at: each one it accepts is
// heard out, and the one that may take up the call carries it.
int ResumeListenCallback(lws* wsi, lws_callback_reasons reason, void*, void*, size_t) {
  WebCall* call = CallOf(wsi);
  if (reason != LWS_CALLBACK_RAW_RX_FILE) return 0;
  for (int fd; (fd = ::accept4(lws_get_socket_fd(wsi), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
    lws_sock_file_fd_type desc;
    desc.filefd = fd;
    // The library's from here; one it cannot adopt it closes.
    lws_adopt_descriptor_vhost(lws_get_vhost(wsi), LWS_ADOPT_RAW_FILE_DESC, desc, "vistorg-rejoin", nullptr);
  }
  (void)call;
  return 0;
}

int RejoinCallback(lws* wsi, lws_callback_reasons reason, void* user, void*, size_t) {
  WebCall* call = CallOf(wsi);
  switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE:
      return wsi == call->relay ? call->FromRelay() : call->ResumeAsked(wsi, *static_cast<ResumeAsking*>(user));
    case LWS_CALLBACK_RAW_WRITEABLE_FILE:
      return wsi == call->relay ? call->ToRelay(wsi) : 0;
    case LWS_CALLBACK_RAW_CLOSE_FILE:
      call->RelayGone(wsi);
      break;
    default:
      break;
  }
  return 0;
}

const lws_protocols kProtocols[] = {
    {"http", HttpCallback, sizeof(HttpSession), 0, 0, nullptr, 0},
    {kPageProtocol, CallCallback, 0, kRxChunk, 0, nullptr, 0},
    {"binary", CallCallback, 0, kRxChunk, 0, nullptr, 0},
    {"telnet", CallCallback, 0, kRxChunk, 0, nullptr, 0},
    {"vistorg-line", LineCallback, 0, 0, 0, nullptr, 0},
    {"vistorg-resume", ResumeListenCallback, 0, 0, 0, nullptr, 0},
    {"vistorg-rejoin", RejoinCallback, sizeof(ResumeAsking), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// A context without a listener, and its one vhost; nullptr when the TLS
// files cannot be used.
lws_context* MakeContext(const WebOptions& o, WebCall* call, const lws_retry_bo_t* retry) {
  lws_set_log_level(LLL_ERR, LwsLog);
  lws_context_creation_info ci{};
  ci.port = CONTEXT_PORT_NO_LISTEN_SERVER;
  // Text messages and close reasons that are not UTF-8 end the call (1007).
  ci.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_VALIDATE_UTF8;
  if (!o.certFile.empty()) ci.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  ci.gid = gid_t(-1);
  ci.uid = uid_t(-1);
  ci.user = call;
  // One connection, the line and the library's own wake pipe.
  ci.fd_limit_per_thread = 16;
  ci.count_threads = 1;
  ci.max_http_header_data = 4096;
  ci.max_http_header_pool = 1;
  lws_context* ctx = lws_create_context(&ci);
  if (ctx == nullptr) return nullptr;
  lws_context_creation_info vi{};
  vi.port = CONTEXT_PORT_NO_LISTEN_SERVER;
  vi.vhost_name = "web";
  vi.protocols = kProtocols;
  vi.retry_and_idle_policy = retry;
  // WebSockets over HTTP/1.1 only.
  vi.alpn = "http/1.1";
  vi.keepalive_timeout = 5;
  if (!o.certFile.empty()) {
    vi.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    vi.ssl_cert_filepath = o.certFile.c_str();
    vi.ssl_private_key_filepath = o.keyFile.c_str();
  }
  if (lws_create_vhost(ctx, &vi) == nullptr) {
    lws_context_destroy(ctx);
    return nullptr;
  }
  return ctx;
}

class WebStream : public CallerStream {
 public:
  WebStream(lws_context* ctx, std::unique_ptr<WebCall> call) : ctx_(ctx), call_(std::move(call)) {
    TakeFd(std::move(call_->doorEnd));
    hints_ = call_->hints;
    telnet_ = call_->telnet;
    pump_.Start([this] {
      while (!call_->Finished() && !pump_.Stopping()) lws_service(ctx_, 0);
    });
  }

  // The door's end closed (unless it was given away, and its taker closed
  // it); what is left for the browser goes out, and the WebSocket closes.
  ~WebStream() override {
    Hangup();
    pump_.Finish(kDrainMs, [this] { lws_cancel_service(ctx_); });
    lws_context_destroy(ctx_);
    if (!call_->resumePath.empty()) ::unlink(call_->resumePath.c_str());
  }

  bool Telnet() const override { return telnet_; }
  const CallerHints& Hints() const override { return hints_; }
  void TurningAway() override { call_->busy = true; }
  void LogAs(const std::string& who) override {
    std::lock_guard<std::mutex> lock(call_->whoMutex);
    call_->who = who;
  }
  bool Rejoined() const override { return call_->rejoined; }
  int EndedFd() const override { return pump_.DoneFd(); }
  // Until the call the page came back for ends; once the board closes,
  // for at most the drain time more.
  void Carry(const volatile std::sig_atomic_t* stop) override {
    pollfd p{pump_.DoneFd(), POLLIN, 0};
    while (!*stop && ::poll(&p, 1, 200) == 0) {
    }
  }

 private:

  lws_context* ctx_;
  std::unique_ptr<WebCall> call_;
  CallerHints hints_;
  bool telnet_ = false;
  Pump pump_;
};

}  // namespace

WebTransport::WebTransport(const std::string& where, WebOptions options) : options_(std::move(options)) {
  CheckOptions();
  Listen(where, "--web");
}

void WebTransport::CheckOptions() const {
  if (options_.certFile.empty() != options_.keyFile.empty())
    throw UsageFailure("give --web-cert and --web-key together");
  if (!options_.proxy.empty() && AddressBytes(options_.proxy).empty())
    throw UsageFailure("--web-proxy " + options_.proxy + ": give the proxy's address, e.g. 127.0.0.1");
  for (const std::string& o : options_.origins)
    if (o.rfind("http://", 0) != 0 && o.rfind("https://", 0) != 0)
      throw UsageFailure("--web-origin " + o + ": give an origin as a browser writes it, e.g. https://bbs.example.org");
  if (!Tls()) return;
  for (const std::string* f : {&options_.certFile, &options_.keyFile})
    if (::access(f->c_str(), R_OK) != 0) throw Failure("cannot read " + *f + ": " + std::strerror(errno));
  // The board does not start on a certificate or key that will not do.
  WebCall probe;
  probe.options = &options_;
  lws_context* ctx = MakeContext(options_, &probe, nullptr);
  if (ctx == nullptr)
    throw Failure("cannot use the certificate " + options_.certFile + " with the key " + options_.keyFile);
  lws_context_destroy(ctx);
}

// A browser that was given http:// for an https:// page sends its request
// in the clear; a TLS client's first byte is a handshake record (16h). The
// first bytes are only looked at: whatever they are stays for the reader.
static bool PlainHttpOnTlsPort(int fd, long long deadlineMs) {
  pollfd p{fd, POLLIN, 0};
  long long left = deadlineMs - MonotonicNowMs();
  if (left <= 0 || ::poll(&p, 1, int(std::min<long long>(left, 60000))) != 1) return false;
  char first[4];
  ssize_t n = ::recv(fd, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0 || first[0] == 0x16) return false;
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "OPTI", "DELE", "CONN", "PATC", "TRAC"})
    if (std::strncmp(first, method, std::min<size_t>(size_t(n), std::strlen(method))) == 0) return true;
  return false;
}

std::string WebTransport::Warning() const {
  if (Tls()) return "";
  std::string bytes = AddressBytes(PeerHost(Bound()));
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool loopback = (bytes.size() == 4 && bytes[0] == 127) ||
                  (bytes.size() == 16 && std::memcmp(bytes.data(), kLoopback6, 16) == 0);
  if (loopback) return "";
  return "--web " + Bound() +
         " serves the page and its calls in plain HTTP: what callers type crosses the network unencrypted "
         "(give --web-cert and --web-key, or serve behind a TLS proxy with --web-proxy)";
}

std::unique_ptr<CallerStream> WebTransport::Open(pc::host::UniqueFd accepted, const std::string& peer,
                                                 long long deadlineMs, std::string& why) {
  const int acceptedFd = accepted.Get();
  auto call = std::make_unique<WebCall>();
  call->options = &options_;
  call->transport = this;
  call->tls = Tls();
  call->peer = peer;
  call->hints.peer = peer;
  call->fromProxy = !options_.proxy.empty() && AddressBytes(PeerHost(peer)) == AddressBytes(options_.proxy);

  call->retry.secs_since_valid_ping = uint16_t(std::clamp(options_.pingSeconds, 1, 3600));
  call->retry.secs_since_valid_hangup = uint16_t(2 * call->retry.secs_since_valid_ping);

  lws_context* ctx = MakeContext(options_, call.get(), &call->retry);
  call->context = ctx;
  if (ctx == nullptr) {
    why = "cannot start the web connection";
    return nullptr;
  }
  pc::host::PrepareLineSocket(acceptedFd);  // a frame per key echoed: no delayed-ACK wait
  if (Tls() && PlainHttpOnTlsPort(acceptedFd, deadlineMs)) {
    static const char kUseHttps[] =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "This board's page speaks HTTPS only: call it with https:// in front of the address.\r\n";
    WriteAll(acceptedFd, kUseHttps, sizeof kUseHttps - 1);
    ::shutdown(acceptedFd, SHUT_WR);
    accepted.Reset();
    lws_context_destroy(ctx);
    why = "a plain http:// request to the HTTPS port, told to use https://";
    return nullptr;
  }
  lws_sock_file_fd_type fd;
  fd.sockfd = accepted.Release();  // the library's from here: it closes it, even when the adoption fails
  int type = LWS_ADOPT_SOCKET | LWS_ADOPT_HTTP | (Tls() ? LWS_ADOPT_ALLOW_SSL : 0);
  if (lws_adopt_descriptor_vhost(lws_get_vhost_by_name(ctx, "web"), lws_adoption_type(type), fd, "http", nullptr) ==
      nullptr) {
    lws_context_destroy(ctx);
    // With TLS the library reads what came at once: something that is no
    // TLS handshake (plain HTTP, a scanner's probe) fails it here.
    why = Tls() ? "no TLS from the caller" : "cannot take the connection";
    return nullptr;
  }
  long long waitMs = std::max(0LL, deadlineMs - MonotonicNowMs());
  lws_sul_schedule(
      ctx, 0, &call->deadline,
      [](lws_sorted_usec_list_t* sul) {
        WebCall* c = lws_container_of(sul, WebCall, deadline);
        c->timedOut = true;
        lws_cancel_service(c->context);
      },
      lws_usec_t(waitMs) * LWS_US_PER_MS);
  while (call->ws == nullptr && !call->connectionEnded && !call->timedOut && call->why.empty()) lws_service(ctx, 0);
  // What the caller asked may have been refused on an answer still going out.
  while (!call->why.empty() && !call->connectionEnded && !call->timedOut) lws_service(ctx, 0);
  lws_sul_cancel(&call->deadline);

  if (call->ws == nullptr || call->wsClosed) {
    if (call->why.empty() && call->timedOut) call->why = "no call within the login time";
    why = call->why;
    call->doorEnd.Reset();
    lws_context_destroy(ctx);
    return nullptr;
  }
  return std::make_unique<WebStream>(ctx, std::move(call));
}

std::string WebTransport::HelpOpening(const std::string& request, pid_t opening, pc::host::UniqueFd& fd,
                                      std::vector<std::string>& made) {
  fd.Reset();
  if (options_.resumeDir.empty()) return "";
  if (request == "listen") {
    // Named by the opening's process, which its words name; never by what
    // the opening says.
    std::string path = ResumeSocketPath(options_.resumeDir, std::to_string(opening));
    if (!path.empty()) fd = ListenForResume(path);
    if (fd) made.push_back(path);
    return "";
  }
  ResumeRequest r;
  std::string next;
  if (request.rfind(kResumeRequest, 0) == 0 && ParseResumeRequest(request.substr(sizeof kResumeRequest - 1), r))
    fd = AskToResume(options_.resumeDir, r, kResumeAskMs, next);
  return fd ? next : "";
}

void WebTransport::TurnAwayAtOnce(pc::host::UniqueFd fd, const std::string& text) {
  if (Tls()) return;  // the close alone
  std::string body = text.substr(text.find_first_not_of("\r\n"));
  Transport::TurnAwayAtOnce(std::move(fd),
                            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                            "Content-Length: " + std::to_string(body.size()) +
                                "\r\nRetry-After: 60\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace sysx
