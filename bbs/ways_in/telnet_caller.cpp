#include "bbs/ways_in/telnet_caller.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>

#include "bbs/basics.h"
#include "bbs/ways_in/transport_pump.h"

namespace sysx {

using pc::host::TelnetCodec;
namespace telnet = pc::host::telnet;


bool TelnetCaller::PastDeadline() const { return deadline_ != 0 && MonotonicNowMs() >= deadline_; }

bool IsAnsiTerminal(const std::string& terminalType) {
  std::string t = Lower(terminalType);
  if (t.empty() || t == "vt52" || t.rfind("dumb", 0) == 0) return false;
  static const char* const kAnsi[] = {"xterm", "ansi", "vt1", "vt2", "vt3", "vt4", "vt5", "screen", "tmux",
                                      "linux", "rxvt", "putty", "konsole", "gnome", "cygwin", "eterm",
                                      "syncterm", "pcansi", "scoansi", "cons25", "alacritty", "kitty",
                                      "foot", "wezterm", "iterm", "mintty", "netrunner", "qodem", "st-", "msys"};
  for (const char* p : kAnsi)
    if (t.rfind(p, 0) == 0) return true;
  return t == "st";
}

std::string PickTerminalType(const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (IsAnsiTerminal(n)) return n;
  for (const std::string& n : names)
    if (Lower(n).rfind("mtts ", 0) != 0) return n;
  return "";
}

TelnetCaller::TelnetCaller(pc::host::UniqueFd fd, volatile std::sig_atomic_t* stop, int wakeFd, Framing framing)
    : fd_(std::move(fd)), wakeFd_(wakeFd), stop_(stop), telnet_(framing == Framing::Telnet) {}

// Never waits past the deadline, nor kSendLimitMs for a caller who reads
// nothing (a flood of negotiation is answered in kind and would fill the
// socket): the socket stays blocking for the door, each send here does not.
// Every wait here is the process's poll, in which a way in's pump takes its
// steps (PollWithPump).
void TelnetCaller::SendRaw(const char* p, size_t left) {
  long long limit = MonotonicNowMs() + kSendLimitMs;
  if (deadline_ != 0) limit = std::min(limit, deadline_);
  if (connected_ && !WriteAllBy(fd_.Get(), p, left, limit)) connected_ = false;
}

// We echo and suppress go-ahead, take binary both ways (so code page 437
// passes whole) and ask for the terminal type, the client's environment
// (its locale may tell that it speaks UTF-8), its window and its character
// set. Everything else the client asks for or offers is refused.
void TelnetCaller::Negotiate(bool askCharset) {
  if (!connected_ || !telnet_) return;
  std::vector<uint8_t> wire;
  query_.Open(askCharset, wire);
  SendRaw(wire);
}

bool TelnetCaller::Pump(int timeoutMs) {
  if (!connected_ || *stop_) return false;
  if (deadline_ != 0) {
    long long left = deadline_ - MonotonicNowMs();
    if (left <= 0) return false;
    if (timeoutMs > left) timeoutMs = int(left);
  }
  pollfd p[2] = {{fd_.Get(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int r = PollWithPump(p, wakeFd_ >= 0 ? 2 : 1, timeoutMs < 0 ? 0 : timeoutMs);
  if (r < 0) return false;  // a signal: the caller looks at the stop flag
  if (r == 0) return false;
  if (wakeFd_ >= 0 && (p[1].revents & POLLIN)) {
    char drain[64];
    while (::read(wakeFd_, drain, sizeof drain) > 0) {
    }
    if (*stop_ || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
  }
  char buf[1024];
  ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) return false;
  if (n <= 0) {
    connected_ = false;
    return false;
  }
  if (!telnet_) {
    TakeInput(buf, size_t(n));
    return true;
  }
  std::deque<uint8_t> keys;
  std::vector<uint8_t> answers;
  codec_.Decode(reinterpret_cast<const uint8_t*>(buf), size_t(n), keys, answers);
  std::string typed(keys.begin(), keys.end());
  TakeInput(typed.data(), typed.size());
  SendRaw(answers);
  return true;
}

template <typename Done>
void TelnetCaller::WaitUntil(int timeoutMs, Done done) {
  long long end = MonotonicNowMs() + timeoutMs;
  while (telnet_ && !done() && connected_ && !*stop_ && !PastDeadline()) {
    long long left = end - MonotonicNowMs();
    if (left <= 0) break;
    Pump(int(left));
  }
}

// A client that said it will tell is waited for as long as the login
// lasts: a far or slow one still gets its own characters.
int TelnetCaller::UntilDeadlineOnceSaid(bool said, int timeoutMs) const {
  if (!said || deadline_ == 0) return timeoutMs;
  return int(std::max(0LL, deadline_ - MonotonicNowMs()));
}

std::string TelnetCaller::WaitTerminalType(int timeoutMs) {
  WaitUntil(timeoutMs, [&] { return query_.TerminalTypesDone(); });
  return telnet_ ? PickTerminalType(query_.TerminalTypes()) : "";
}

ClientEnvironment TelnetCaller::WaitEnvironment(int timeoutMs) {
  WaitUntil(UntilDeadlineOnceSaid(query_.EnvironmentComing(), timeoutMs),
            [&] { return !query_.EnvironmentComing(); });
  return query_.environment();
}

std::optional<Charset> TelnetCaller::WaitCharset(int timeoutMs) {
  WaitUntil(UntilDeadlineOnceSaid(query_.CharsetComing(), timeoutMs), [&] { return !query_.CharsetComing(); });
  switch (query_.CharsetAgreed()) {
    case pc::host::TerminalQuery::Characters::Utf8: return Charset::Utf8;
    case pc::host::TerminalQuery::Characters::Cp437: return Charset::Cp437;
    case pc::host::TerminalQuery::Characters::NotTold: break;
  }
  return std::nullopt;
}

void TelnetCaller::UseCharset(Charset charset) {
  // The input is kept as it came, so what came before the choice is read
  // in the new characters.
  charset_ = charset;
  decoder_ = {};
}

void TelnetCaller::TakeInput(const char* data, size_t size) {
  input_.append(data, std::min(size, kInputLimit - std::min(kInputLimit, input_.size())));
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
  if (!connected_) return;
  if (!telnet_) {
    SendRaw(text.data(), text.size());
    return;
  }
  std::vector<uint8_t> wire;
  TelnetCodec::Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), wire);
  SendRaw(wire);
}

namespace {

// The characters a UTF-8 terminal shows for bytes, when they read as UTF-8;
// otherwise one for each byte, as code page 437 shows them.
size_t ShownCharacters(const std::string& bytes) {
  Utf8Reading r = ReadAsUtf8(bytes);
  return r.wellFormed ? r.characters : bytes.size();
}

}  // namespace

// The editing of one line as its keys come: the erasing and the room left,
// the echo of each batch of input, and the guess whether a code page 437
// caller types UTF-8.
class TelnetCaller::LineEdit {
 public:
  LineEdit(TelnetCaller& caller, std::string& line, size_t maxLength, const std::string& refused)
      : c_(caller), line_(line), maxLength_(maxLength), refused_(refused) {}

  // Takes the keys of the input that has come, up to an Enter, and sends
  // what they show in one send, with at most one bell for all it refused:
  // a flood is not answered byte for byte. True when the line has ended.
  bool TakeBatch() {
    echo_.clear();
    refusedAny_ = false;
    ended_ = false;
    c_.input_.erase(0, DecodeKeys(c_.input_));
    if (c_.query_.ClientEchoes()) echo_.clear();
    if (refusedAny_) echo_ += '\a';
    if (!echo_.empty()) c_.Send(echo_);
    return ended_;
  }

 private:
  // Waiting to see whether a code page 437 caller types UTF-8: each byte is
  // a character of the line and echoed as it came, which a UTF-8 terminal
  // shows as the character it typed; so Backspace erases a UTF-8 character
  // whole and the length counts characters as the caller sees them.
  bool Guessing() const { return c_.detectUtf8_ && c_.charset_ == Charset::Cp437; }

  // The bytes of input turned into keys in code page 437, each with the
  // bytes that came for it, until the line ends; how many bytes were used.
  size_t DecodeKeys(const std::string& input) {
    size_t used = 0;
    while (used < input.size() && !ended_) {
      char b = input[used++];
      if (c_.charset_ == Charset::Cp437) {
        Key(uint8_t(b), std::string(1, b));
        continue;
      }
      pending_ += b;
      uint8_t got[2];
      int n = c_.decoder_.Feed(uint8_t(b), got);
      if (n == 0) continue;
      // A character cut short by a byte that cannot continue it is a '?'
      // of its own; that byte is the next key, or starts the next character.
      std::string bytes;
      bytes.swap(pending_);
      if (n == 2 || c_.decoder_.Pending()) {
        std::string last = bytes.substr(bytes.size() - 1);
        bytes.pop_back();
        Key(got[0], bytes);
        if (n == 2) Key(got[1], last);
        else pending_ = last;
      } else {
        Key(got[0], bytes);
      }
    }
    return used;
  }

  // One key of the line, in code page 437, and the bytes that came for it.
  void Key(unsigned char c, const std::string& bytes) {
    if (c_.skipLineFeed_) {
      c_.skipLineFeed_ = false;
      if (c == '\n' || c == '\0') return;
    }
    if (c == '\r' || c == '\n') {
      c_.skipLineFeed_ = c == '\r';
      echo_ += "\r\n";
      if (Guessing()) SettleGuess();
      ended_ = true;
    } else if (c == 8 || c == 127) {
      if (line_.empty()) return;
      Utf8Reading r = Guessing() ? ReadAsUtf8(c_.typed_) : Utf8Reading{};
      Erase(r.wellFormed && r.complete && r.lastLength > 1 ? r.lastLength : 1);
      echo_ += "\b \b";
    } else if (c == 21 || c == 24) {
      for (size_t i = Guessing() ? ShownCharacters(c_.typed_) : line_.size(); i > 0; --i) echo_ += "\b \b";
      Erase(line_.size());
    } else if (Append(c, bytes)) {
      c_.AppendEcho(echo_, c);
    } else if (c >= 0x20) {
      refusedAny_ = true;  // not taken: too long, or a character names may not hold
    }
  }

  void Erase(size_t characters) {
    for (; characters > 0 && !line_.empty(); --characters) {
      line_.pop_back();
      c_.typed_.resize(c_.typed_.size() - sizes_.back());
      sizes_.pop_back();
    }
  }

  // A letter or sign and the bytes that came for it: false when the line
  // has no room for it or names may not hold it. 80h-FEh are code page
  // 437's letters and signs; FFh, a blank that is no space, is kept out.
  bool Append(unsigned char c, const std::string& bytes) {
    if (c < 0x20 || c == 0x7F || c == 0xFF || refused_.find(char(c)) != std::string::npos) return false;
    if ((Guessing() ? ShownCharacters(c_.typed_ + bytes) : line_.size() + 1) > maxLength_) return false;
    line_ += char(c);
    c_.typed_ += bytes;
    sizes_.push_back(uint8_t(bytes.size()));
    return true;
  }

  // At Enter: a line that reads as UTF-8 beyond ASCII is read again so, in
  // silence (the echo was the caller's own bytes); any other stays code
  // page 437, without the start of a character cut short beyond the room.
  void SettleGuess() {
    Utf8Reading r = ReadAsUtf8(c_.typed_);
    if (!(r.wellFormed && r.complete && r.beyondAscii)) {
      Erase(line_.size() > maxLength_ ? line_.size() - maxLength_ : 0);
      return;
    }
    c_.UseCharset(Charset::Utf8);
    std::string bytes;
    bytes.swap(c_.typed_);
    line_.clear();
    sizes_.clear();
    pc::host::Utf8Decoder decoder;
    for (size_t i = 0, start = 0; i < bytes.size(); ++i) {
      uint8_t got[2];
      if (decoder.Feed(uint8_t(bytes[i]), got) == 1) {  // well-formed: one character for each
        Append(got[0], bytes.substr(start, i + 1 - start));
        start = i + 1;
      }
    }
  }

  TelnetCaller& c_;
  std::string& line_;
  const size_t maxLength_;
  const std::string& refused_;
  std::vector<uint8_t> sizes_;  // the bytes typed for each character of the line
  std::string pending_;         // the bytes of a UTF-8 character still coming
  // The batch of input being taken.
  std::string echo_;
  bool refusedAny_ = false;
  bool ended_ = false;
};

bool TelnetCaller::ReadLine(std::string& line, size_t maxLength, int idleMs, const std::string& refused) {
  line.clear();
  typed_.clear();
  LineEdit edit(*this, line, maxLength, refused);
  long long idleEnd = MonotonicNowMs() + idleMs;
  for (;;) {
    if (edit.TakeBatch()) return true;
    if (!connected_ || *stop_ || PastDeadline()) return false;
    long long left = idleEnd - MonotonicNowMs();
    if (left <= 0) return false;
    if (Pump(int(left))) idleEnd = MonotonicNowMs() + idleMs;
  }
}

void TelnetCaller::Settle(int ms) {
  // A telnet client ends a line with CR LF or CR NUL, usually in one
  // segment; a client that speaks no telnet never answers, and so waits the
  // whole ms here, as before the door it waited its terminal type.
  auto owed = [&] { return telnet_ && ((skipLineFeed_ && input_.empty()) || codec_.AwaitingAnswer()); };
  long long end = MonotonicNowMs() + ms;
  while (owed()) {
    long long left = end - MonotonicNowMs();
    if (left <= 0 || !connected_ || *stop_) break;
    if (!Pump(int(left))) break;
  }
  // What came meanwhile, without waiting; a flood is not read to its end.
  for (int reads = 0; reads < 8 && Pump(0); ++reads) {
  }
  // A line feed that followed the Enter of the last line belongs to it.
  if (skipLineFeed_ && !input_.empty() && (input_[0] == '\n' || input_[0] == '\0')) input_.erase(0, 1);
  skipLineFeed_ = false;
  input_.clear();
  decoder_ = {};
}

void TelnetCaller::Hangup() {
  if (!fd_) return;
  ::shutdown(fd_.Get(), SHUT_WR);
  // Read until the caller closes (or two seconds): closing with unread
  // bytes would reset the connection and could lose the goodbye. A board
  // that is closing gives a caller who does not close a moment only: the
  // board's close waits for nobody.
  bool closing = stop_ != nullptr && *stop_ != 0;
  long long end = MonotonicNowMs() + (closing ? 200 : 2000);
  char buf[512];
  for (;;) {
    long long left = end - MonotonicNowMs();
    if (left <= 0) break;
    pollfd p{fd_.Get(), POLLIN, 0};
    int r = PollWithPump(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  fd_.Reset();
  connected_ = false;
}

}  // namespace sysx
