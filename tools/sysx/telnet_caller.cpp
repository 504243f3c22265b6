#include "tools/sysx/telnet_caller.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tools/sysx/sysx.h"

namespace sysx {

namespace {

// What this side agrees to when the client asks: we echo and suppress
// go-ahead, take binary both ways (so code page 437 passes whole) and ask
// for the terminal type and the client's environment (its locale may tell
// that it speaks UTF-8). Everything else is refused by libtelnet.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_NEW_ENVIRON, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

}  // namespace

long long MonotonicNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool TelnetCaller::PastDeadline() const { return deadline_ != 0 && MonotonicNowMs() >= deadline_; }

bool IsAnsiTerminal(const std::string& terminalType) {
  std::string t;
  for (char c : terminalType) t += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (t.empty() || t == "vt52" || t.rfind("dumb", 0) == 0) return false;
  static const char* const kAnsi[] = {"xterm", "ansi", "vt1", "vt2", "vt3", "vt4", "vt5", "screen", "tmux",
                                      "linux", "rxvt", "putty", "konsole", "gnome", "cygwin", "eterm",
                                      "syncterm", "pcansi", "scoansi", "cons25", "alacritty", "kitty",
                                      "foot", "wezterm", "iterm", "mintty", "netrunner", "qodem", "st-", "msys"};
  for (const char* p : kAnsi)
    if (t.rfind(p, 0) == 0) return true;
  return t == "st";
}

TelnetCaller::TelnetCaller(int fd, volatile std::sig_atomic_t* stop, int wakeFd)
    : fd_(fd), wakeFd_(wakeFd), stop_(stop) {
  telnet_ = telnet_init(kOptions, &TelnetCaller::OnEvent, 0, this);
  if (telnet_ == nullptr) connected_ = false;
}

TelnetCaller::~TelnetCaller() {
  if (telnet_ != nullptr) telnet_free(telnet_);
}

void TelnetCaller::OnEvent(telnet_t*, telnet_event_t* ev, void* self) {
  auto* c = static_cast<TelnetCaller*>(self);
  switch (ev->type) {
    case TELNET_EV_DATA: c->TakeInput(ev->data.buffer, ev->data.size); break;
    case TELNET_EV_SEND: c->SendRaw(ev->data.buffer, ev->data.size); break;
    case TELNET_EV_WILL:
      if (ev->neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(c->telnet_);
      if (ev->neg.telopt == TELNET_TELOPT_NEW_ENVIRON) c->RequestEnvironment();
      break;
    case TELNET_EV_WONT:
      if (ev->neg.telopt == TELNET_TELOPT_TTYPE) c->terminalTypeDone_ = true;
      if (ev->neg.telopt == TELNET_TELOPT_NEW_ENVIRON) c->environmentDone_ = true;
      break;
    case TELNET_EV_ENVIRON:
      if (ev->environ.cmd != TELNET_ENVIRON_SEND) c->TakeEnvironment(ev->environ.values, ev->environ.size);
      break;
    case TELNET_EV_DONT:
      // The client keeps its own echo: echoing too would double every key.
      if (ev->neg.telopt == TELNET_TELOPT_ECHO) c->clientEchoes_ = true;
      break;
    case TELNET_EV_DO:
      if (ev->neg.telopt == TELNET_TELOPT_ECHO) c->clientEchoes_ = false;
      break;
    case TELNET_EV_TTYPE:
      if (ev->ttype.cmd == TELNET_TTYPE_IS && !c->terminalTypeDone_) {
        c->terminalType_ = ev->ttype.name ? ev->ttype.name : "";
        c->terminalTypeDone_ = true;
      }
      break;
    case TELNET_EV_ERROR: c->connected_ = false; break;
    default: break;
  }
}

// Never waits past the deadline, nor kSendLimitMs for a caller who reads
// nothing (a flood of negotiation is answered in kind and would fill the
// socket): the socket stays blocking for the door, each send here does not.
void TelnetCaller::SendRaw(const char* p, size_t left) {
  long long limit = MonotonicNowMs() + kSendLimitMs;
  if (deadline_ != 0) limit = std::min(limit, deadline_);
  while (left > 0 && connected_) {
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      p += n;
      left -= size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    long long wait = limit - MonotonicNowMs();
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || wait <= 0) {
      connected_ = false;
      break;
    }
    pollfd pf{fd_, POLLOUT, 0};
    ::poll(&pf, 1, int(wait));
  }
}

void TelnetCaller::Negotiate() {
  if (!connected_) return;
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NEW_ENVIRON);
}

bool TelnetCaller::Pump(int timeoutMs) {
  if (!connected_ || *stop_) return false;
  if (deadline_ != 0) {
    long long left = deadline_ - MonotonicNowMs();
    if (left <= 0) return false;
    if (timeoutMs > left) timeoutMs = int(left);
  }
  pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int r = ::poll(p, wakeFd_ >= 0 ? 2 : 1, timeoutMs < 0 ? 0 : timeoutMs);
  if (r < 0) return false;  // a signal: the caller looks at the stop flag
  if (r == 0) return false;
  if (wakeFd_ >= 0 && (p[1].revents & POLLIN)) {
    char drain[64];
    while (::read(wakeFd_, drain, sizeof drain) > 0) {
    }
    if (*stop_ || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
  }
  char buf[1024];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) return false;
  if (n <= 0) {
    connected_ = false;
    return false;
  }
  if (plain_) TakeInput(buf, size_t(n));
  else telnet_recv(telnet_, buf, size_t(n));
  return true;
}

std::string TelnetCaller::WaitTerminalType(int timeoutMs) {
  long long end = MonotonicNowMs() + timeoutMs;
  while (!terminalTypeDone_ && connected_ && !*stop_ && !PastDeadline()) {
    long long left = end - MonotonicNowMs();
    if (left <= 0) break;
    Pump(int(left));
  }
  return terminalType_;
}

void TelnetCaller::RequestEnvironment() {
  if (environmentAsked_) return;
  environmentAsked_ = true;
  // SEND naming nothing: every variable the client is willing to tell.
  // (Written out whole: the library's begin call leaves the SEND byte out.)
  const char send[] = {char(TELNET_ENVIRON_SEND)};
  telnet_subnegotiation(telnet_, TELNET_TELOPT_NEW_ENVIRON, send, sizeof send);
}

void TelnetCaller::TakeEnvironment(const telnet_environ_t* values, size_t count) {
  for (size_t i = 0; i < count && environment_.size() < 64; ++i)
    if (values[i].var != nullptr) environment_.emplace_back(values[i].var, values[i].value ? values[i].value : "");
  environmentDone_ = true;
}

ClientEnvironment TelnetCaller::WaitEnvironment(int timeoutMs) {
  long long end = MonotonicNowMs() + timeoutMs;
  while (environmentAsked_ && !environmentDone_ && connected_ && !*stop_ && !PastDeadline()) {
    long long left = end - MonotonicNowMs();
    if (left <= 0) break;
    Pump(int(left));
  }
  return environment_;
}

void TelnetCaller::UseCharset(Charset charset) {
  if (charset == charset_) return;
  charset_ = charset;
  // What came before the choice is read again in the new characters.
  std::string before;
  before.swap(input_);
  decoder_ = {};
  TakeInput(before.data(), before.size());
}

void TelnetCaller::TakeInput(const char* data, size_t size) {
  for (size_t i = 0; i < size && input_.size() < kInputLimit; ++i) {
    if (charset_ == Charset::Cp437) {
      input_ += data[i];
      continue;
    }
    uint8_t got[2];
    int n = decoder_.Feed(uint8_t(data[i]), got);
    input_.append(reinterpret_cast<const char*>(got), size_t(n));
  }
}

void TelnetCaller::AppendEcho(std::string& echo, unsigned char c) const {
  if (charset_ == Charset::Utf8)
    pc::host::AppendUtf8Of(c, echo);
  else
    echo += char(c);
}

void TelnetCaller::SendCp437(const std::string& text) {
  Send(charset_ == Charset::Utf8 ? pc::host::Utf8FromCp437(text) : text);
}

void TelnetCaller::Send(const std::string& text) {
  if (connected_ && plain_) SendRaw(text.data(), text.size());
  else if (connected_) telnet_send(telnet_, text.data(), text.size());
}

bool TelnetCaller::ReadLine(std::string& line, size_t maxLength, int idleMs, const std::string& refused) {
  line.clear();
  long long idleEnd = MonotonicNowMs() + idleMs;
  for (;;) {
    // What a batch of input shows goes out in one send, with at most one
    // bell for all it refused: a flood is not answered byte for byte.
    std::string echo;
    bool refusedAny = false;
    size_t used = 0;
    bool ended = false;
    while (used < input_.size() && !ended) {
      unsigned char c = static_cast<unsigned char>(input_[used++]);
      if (skipLineFeed_) {
        skipLineFeed_ = false;
        if (c == '\n' || c == '\0') continue;
      }
      if (c == '\r' || c == '\n') {
        skipLineFeed_ = c == '\r';
        echo += "\r\n";
        ended = true;
      } else if (c == 8 || c == 127) {
        if (!line.empty()) {
          line.pop_back();
          echo += "\b \b";
        }
      } else if (c == 21 || c == 24) {
        for (size_t i = 0; i < line.size(); ++i) echo += "\b \b";
        line.clear();
      } else if (c >= 0x20 && c != 0x7F && c != 0xFF && refused.find(char(c)) == std::string::npos &&
                 line.size() < maxLength) {
        // 80h-FEh are code page 437's letters and signs; FFh, a blank that
        // is no space, is kept out of names.
        line += char(c);
        AppendEcho(echo, c);
      } else if (c >= 0x20) {
        refusedAny = true;  // not taken: too long, or a character names may not hold
      }
    }
    input_.erase(0, used);
    if (clientEchoes_) echo.clear();
    if (refusedAny) echo += '\a';
    if (!echo.empty()) Send(echo);
    if (ended) return true;
    if (!connected_ || *stop_ || PastDeadline()) return false;
    long long left = idleEnd - MonotonicNowMs();
    if (left <= 0) return false;
    if (Pump(int(left))) idleEnd = MonotonicNowMs() + idleMs;
  }
}

void TelnetCaller::Settle(int ms) {
  long long end = MonotonicNowMs() + ms;
  for (;;) {
    long long left = end - MonotonicNowMs();
    if (left <= 0 || !connected_ || *stop_) break;
    if (!Pump(int(left))) break;
  }
  // A line feed that followed the Enter of the last line belongs to it.
  if (skipLineFeed_ && !input_.empty() && (input_[0] == '\n' || input_[0] == '\0')) input_.erase(0, 1);
  skipLineFeed_ = false;
  input_.clear();
  decoder_ = {};
}

void TelnetCaller::Hangup() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  // Read until the caller closes (or two seconds): closing with unread
  // bytes would reset the connection and could lose the goodbye.
  long long end = MonotonicNowMs() + 2000;
  char buf[512];
  for (;;) {
    long long left = end - MonotonicNowMs();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd_);
  fd_ = -1;
  connected_ = false;
}

}  // namespace sysx
