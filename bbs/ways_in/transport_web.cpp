// The web way in on libwebsockets. Each connection gets, in its caller's
// process, a libwebsockets context of its own without a listener, which
// adopts the accepted connection (through the wire, web_wire.h): the main
// process stays a plain poll loop that knows nothing of HTTP, and one
// caller's connection cannot stall or crash another's. The same context
// then carries the call, the WebSocket and the local end of the caller's
// socket pair. The context runs on a libuv loop of its process, which that
// process's one poll waits on (the loop's epoll descriptor and its next
// timer) and runs a step of after it: the call is carried in the waits of
// the process, with no thread beside them. (This build of libwebsockets
// tells no foreign poll loop its descriptors, and its own service waits
// only on them.)
//
// Its parts: who may ask what (web_policy.h), the HTTP answers
// (web_http.h), the wire with TLS and the frame check (web_wire.h), and
// here the call itself, between the page and the door's line, with its
// holding for a page that comes back (web_resume.h).
#include "bbs/ways_in/transport_pump.h"
#include "bbs/ways_in/transport_web.h"

#include "bbs/serve/serve_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <uv.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/serve/serve_log.h"
#include "bbs/ways_in/tls_server.h"
#include "bbs/ways_in/web_http.h"
#include "bbs/ways_in/web_policy.h"
#include "bbs/ways_in/web_resume.h"
#include "bbs/ways_in/web_wire.h"
#include "edges/line_socket.h"
#include "edges/signal_wake.h"

namespace sysx {

namespace {

// A message from the peer, and so any frame of it: far beyond what a
// person types or pastes into a door, small enough that nobody can make
// the pump hold much.
constexpr size_t kMessageLimit = 64 * 1024;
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

// A close code a peer may send (RFC 6455 7.4): the protocol's own that
// are meant to be sent, and those registered or private (3000-4999).
bool SendableCloseCode(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1011 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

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

struct WebCall;
using CallTimer = LwsTimer<WebCall>;

// One connection, from the accept to the end of the call; every
// libwebsockets callback of its context finds it as the context's user.
struct WebCall {
  WebCall(const WebOptions& o, Transport* t, bool tls, const std::string& peer, bool fromProxy)
      : options(&o), transport(t), tls(tls), peer(peer), fromProxy(fromProxy),
        policy(o.names, o.origins, tls, fromProxy) {
    deadline.owner = this;
    grace.owner = this;
  }

  const WebOptions* options;
  Transport* transport;  // what the sandbox forbids, it asks through
  bool tls;
  std::string peer;
  bool fromProxy;
  WebPolicy policy;

  // The opening.
  bool connectionEnded = false;  // closed before a WebSocket was taken
  bool timedOut = false;
  std::string why;
  CallTimer deadline;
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
  bool busy = false;  // the caller is turned away: the close says so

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
  CallTimer grace;
  // The page back through another caller's process: its socket, in place
  // of a WebSocket. A WebSocket it took the place of is let go unmourned.
  lws* relay = nullptr;
  int relayFd = -1;
  lws* replaced = nullptr;
  SentTail sent{kSentKept};
  std::string who;  // the call's name in the log, once the dialog gives it

  NamedPage page;

  // Between the caller's socket and the library (web_wire.h).
  std::unique_ptr<WebWire> wire;
  bool WireEnded() const { return !wire || wire->Ended(); }
  // The connection is over before it became a call, and what it was
  // answered has gone out.
  bool OpeningEnded() const { return connectionEnded && WireEnded(); }
  // The wire ended; the waits look again after this step of the loop.
  void WireGone() {
    if (wire->Refused()) Log("a WebSocket frame that was not masked: the connection is closed (protocol error)");
  }

  bool Finished() const { return wsClosed && lineClosed && WireEnded(); }
  lws_context* context = nullptr;
  // The loop the context runs on, and whether it was made.
  uv_loop_t loop{};
  bool loopMade = false;

  ~WebCall() { EndContext(); }
  WebCall(const WebCall&) = delete;
  WebCall& operator=(const WebCall&) = delete;

  // The loop's wait as poll takes it: its epoll descriptor, and how long
  // until its next timer (-1: none, 0: work waits now).
  int LoopWait(pollfd& p) {
    uv_update_time(&loop);
    p = {uv_backend_fd(&loop), POLLIN, 0};
    return uv_backend_timeout(&loop);
  }
  // What is ready on the loop and its timers that are due, without waiting.
  void LoopStep() { uv_run(&loop, UV_RUN_NOWAIT); }
  // One wait of the opening, at most maxMs, and the step after it.
  void Serve(long long maxMs) {
    pollfd p;
    int wait = LoopWait(p);
    if (wait < 0 || wait > maxMs) wait = int(std::max(0LL, maxMs));
    ::poll(&p, 1, wait);
    LoopStep();
  }
  // The context goes, and then the loop. On a loop of ours the context's
  // connections and handles close as the loop runs, and a second destroy
  // frees what is left; the library sets context to nullptr once it is
  // gone whole.
  void EndContext() {
    if (wire) wire->Detach();
    if (context != nullptr) {
      lws_context_destroy(context);
      for (int i = 0; i < 100 && uv_run(&loop, UV_RUN_NOWAIT) != 0; ++i) {
      }
      if (context != nullptr) lws_context_destroy(context);
      context = nullptr;
    }
    if (!loopMade) return;
    uv_walk(
        &loop, [](uv_handle_t* h, void*) { if (!uv_is_closing(h)) uv_close(h, nullptr); }, nullptr);
    while (uv_loop_close(&loop) == UV_EBUSY) uv_run(&loop, UV_RUN_NOWAIT);
    loopMade = false;
  }

  // Why a WebSocket request is refused, "" when it is not; status is the
  // HTTP answer. A request let in says whose call it is, behind the proxy,
  // and whether it comes back for a call.
  std::string UpgradeRefusal(lws* wsi, unsigned& status) {
    UpgradeAsk ask{Header(wsi, WSI_TOKEN_GET_URI), Header(wsi, WSI_TOKEN_HOST),     Header(wsi, WSI_TOKEN_VERSION),
                   Header(wsi, WSI_TOKEN_KEY),     Header(wsi, WSI_TOKEN_PROTOCOL), Header(wsi, WSI_TOKEN_ORIGIN),
                   Header(wsi, WSI_TOKEN_X_FORWARDED_FOR)};
    if (std::string refusal = policy.UpgradeRefusal(ask, status); !refusal.empty()) return refusal;
    if (std::string forwarded = policy.ForwardedCaller(ask); !forwarded.empty()) hints.peer = forwarded;
    origin = Lower(ask.origin);
    char arg[128];
    if (const char* v = lws_get_urlarg_by_name(wsi, "resume=", arg, sizeof arg)) resumeAsked = v;
    if (const char* v = lws_get_urlarg_by_name(wsi, "had=", arg, sizeof arg)) resumeHad = std::strtoull(v, nullptr, 10);
    return "";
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
      // The close is begun here rather than by returning -1: libwebsockets
      // 4.1 built for debugging closes a connection a second time after a
      // writeable callback's -1 on a libuv loop, which drops the close frame
      // it was about to send. Begun so, the frame goes at the next chance
      // to write and the connection ends once the page answers it.
      lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_SYNC);
      return 0;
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
      lws_sul_schedule(context, 0, &grace.sul, GraceOver, lws_usec_t(options->graceSeconds) * LWS_US_PER_SEC);
      Log("the page's connection dropped; the call is held " + std::to_string(options->graceSeconds) + " s");
      return;
    }
    DropCarrier();
  }

  static void GraceOver(lws_sorted_usec_list_t* sul) {
    WebCall* c = CallTimer::Of(sul);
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
  }

  void Log(const std::string& what) {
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
    lws_sul_cancel(&grace.sul);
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
      lws_sul_cancel(&grace.sul);
      wsClosed = true;
      StopOfferingResume();
    }
    WantBrowserWrite();
  }
};

WebCall* CallOf(lws* wsi) { return static_cast<WebCall*>(lws_context_user(lws_get_context(wsi))); }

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
                   : status == kHttpUpgradeRequired ? "This board speaks WebSocket version 13."
                                                  : "Refused.");
      return 1;
    }
    case LWS_CALLBACK_HTTP: {
      bool head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
      if (!head && lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0) {
        AnswerStatus(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED, "This board's page only reads.", "GET, HEAD");
        return -1;
      }
      if (unsigned status = 0; !call->policy.HostRefusal(Header(wsi, WSI_TOKEN_HOST), status).empty()) {
        AnswerStatus(wsi, status, "This board is not served at that name.");
        return -1;
      }
      const WebAsset* asset = FindWebAsset(std::string_view(static_cast<const char*>(in), len));
      if (asset == nullptr) {
        AnswerStatus(wsi, HTTP_STATUS_NOT_FOUND, "Not found.");
        return -1;
      }
      if (std::string_view(asset->type).rfind("text/html", 0) == 0) asset = &call->page.Of(*asset, call->options->boardName);
      return ServeAsset(wsi, session, asset, head);
    }
    case LWS_CALLBACK_HTTP_WRITEABLE:
      if (session == nullptr || session->asset == nullptr) break;
      return SendAssetPart(wsi, session);
    case LWS_CALLBACK_WSI_DESTROY:
      if (call && call->ws == nullptr) call->connectionEnded = true;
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
    {kWireProtocol, WebWire::Callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// A context without a listener, and its one vhost, on the call's loop.
// The library speaks plain HTTP: TLS, where there is any, ends in the wire.
lws_context* MakeContext(WebCall* call, const lws_retry_bo_t* retry) {
  lws_set_log_level(LLL_ERR, LwsLog);
  lws_context_creation_info ci{};
  ci.port = CONTEXT_PORT_NO_LISTEN_SERVER;
  // Text messages and close reasons that are not UTF-8 end the call (1007).
  ci.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_VALIDATE_UTF8;
  void* loops[] = {&call->loop};
  ci.options |= LWS_SERVER_OPTION_LIBUV;
  ci.foreign_loops = loops;
  ci.pcontext = &call->context;
  ci.gid = gid_t(-1);
  ci.uid = uid_t(-1);
  ci.user = call;
  // One connection (the caller's socket and the wire's socket pair), the
  // line, the places a page comes back at, and the library's own wake pipe.
  ci.fd_limit_per_thread = 32;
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
  if (lws_create_vhost(ctx, &vi) == nullptr) {
    lws_context_destroy(ctx);
    return nullptr;
  }
  return ctx;
}

class WebStream : public CallerStream, PumpBody {
 public:
  explicit WebStream(std::unique_ptr<WebCall> call) : call_(std::move(call)) {
    TakeFd(std::move(call_->doorEnd));
    hints_ = call_->hints;
    telnet_ = call_->telnet;
    pump_.Start(*this);
  }

  // The door's end closed (unless it was given away, and its taker closed
  // it); what is left for the browser goes out, and the WebSocket closes.
  ~WebStream() override {
    Hangup();
    pump_.Finish(kDrainMs);
    call_->EndContext();
    if (!call_->resumePath.empty()) ::unlink(call_->resumePath.c_str());
  }

  bool Telnet() const override { return telnet_; }
  const CallerHints& Hints() const override { return hints_; }
  void TurningAway() override { call_->busy = true; }
  void LogAs(const std::string& who) override { call_->who = who; }
  bool Rejoined() const override { return call_->rejoined; }
  bool EndsWithItsPump() const override { return true; }
  // Until the call the page came back for ends; once the board closes,
  // for at most the drain time more.
  void Carry(const volatile std::sig_atomic_t* stop) override {
    while (!*stop && pump_.Running()) PollUntilPumpEnds(nullptr, 0, 200);
  }

 private:
  int Want(std::vector<pollfd>& fds) override {
    fds.emplace_back();
    return call_->LoopWait(fds.back());
  }
  bool Step(const pollfd*) override {
    call_->LoopStep();
    return !call_->Finished();
  }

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
  if (TlsServer::Load(options_.certFile, options_.keyFile) == nullptr)
    throw Failure("cannot use the certificate " + options_.certFile + " with the key " + options_.keyFile);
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

// The accepted connection, through the wire (TLS ended there, when the
// port speaks it), to the library as an HTTP connection.
static bool TakeConnection(WebCall& call, pc::host::UniqueFd accepted, std::string& why) {
  std::unique_ptr<TlsConnection> tls;
  if (call.tls) {
    // Read again for each connection, in the caller's own process.
    const WebOptions& o = *call.options;
    std::unique_ptr<TlsServer> server = TlsServer::Load(o.certFile, o.keyFile);
    if (server == nullptr) {
      why = "cannot use the certificate " + o.certFile + " with the key " + o.keyFile;
      return false;
    }
    tls = std::make_unique<TlsConnection>(*server);
  }
  WebCall* c = &call;
  pc::host::UniqueFd libraryEnd;
  lws_vhost* vhost = lws_get_vhost_by_name(call.context, "web");
  call.wire = WebWire::Start(vhost, std::move(accepted), std::move(tls), [c] { c->WireGone(); }, libraryEnd);
  lws_sock_file_fd_type fd;
  fd.sockfd = libraryEnd.Release();  // the library's from here: a failed adoption closes it too
  if (call.wire == nullptr ||
      lws_adopt_descriptor_vhost(vhost, lws_adoption_type(LWS_ADOPT_SOCKET | LWS_ADOPT_HTTP), fd, "http", nullptr) ==
          nullptr) {
    why = "cannot take the connection";
    return false;
  }
  return true;
}

std::unique_ptr<CallerStream> WebTransport::Open(pc::host::UniqueFd accepted, const std::string& peer,
                                                 long long deadlineMs, std::string& why) {
  const int acceptedFd = accepted.Get();
  bool fromProxy = !options_.proxy.empty() && AddressBytes(PeerHost(peer)) == AddressBytes(options_.proxy);
  auto call = std::make_unique<WebCall>(options_, this, Tls(), peer, fromProxy);
  call->hints.peer = peer;

  call->retry.secs_since_valid_ping = uint16_t(std::clamp(options_.pingSeconds, 1, 3600));
  call->retry.secs_since_valid_hangup = uint16_t(2 * call->retry.secs_since_valid_ping);

  call->loopMade = uv_loop_init(&call->loop) == 0;
  lws_context* ctx = call->loopMade ? MakeContext(call.get(), &call->retry) : nullptr;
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
    call->EndContext();
    why = "a plain http:// request to the HTTPS port, told to use https://";
    return nullptr;
  }
  if (!TakeConnection(*call, std::move(accepted), why)) {
    call->EndContext();
    return nullptr;
  }
  long long waitMs = std::max(0LL, deadlineMs - MonotonicNowMs());
  lws_sul_schedule(
      ctx, 0, &call->deadline.sul,
      [](lws_sorted_usec_list_t* sul) {
        CallTimer::Of(sul)->timedOut = true;
      },
      lws_usec_t(waitMs) * LWS_US_PER_MS);
  // The deadline's timer ends the waits; a second is only the most any one
  // wait lasts.
  while (call->ws == nullptr && !call->OpeningEnded() && !call->timedOut && call->why.empty()) call->Serve(1000);
  // What the caller asked may have been refused on an answer still going out.
  while (!call->why.empty() && !call->OpeningEnded() && !call->timedOut) call->Serve(1000);
  lws_sul_cancel(&call->deadline.sul);

  if (call->ws == nullptr || call->wsClosed) {
    // A TLS handshake that failed (plain bytes, a scanner's probe) ends the
    // connection before the library sees a byte.
    if (call->why.empty() && call->wire->NoTls()) call->why = "no TLS from the caller";
    if (call->why.empty() && call->timedOut) call->why = "no call within the login time";
    why = call->why;
    call->doorEnd.Reset();
    call->EndContext();
    return nullptr;
  }
  return std::make_unique<WebStream>(std::move(call));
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
