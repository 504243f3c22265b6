#include "bbs/ways_in/transport_rlogin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/serve/boards.h"
#include "bbs/serve/node_request.h"
#include "bbs/serve/serve_log.h"
#include "bbs/tree/records.h"
#include "bbs/ways_in/transport_pump.h"
#include "edges/line_socket.h"
#include "edges/whole_number.h"

namespace sysx {

// ---- who may send callers

AddressList AddressList::Parse(const std::string& text, const std::string& option) {
  AddressList list;
  list.text_ = text;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto bad = [&](const std::string& why) {
      return UsageFailure(option + " " + text + ": " + (item.empty() ? std::string("an empty entry") : item) + " " +
                          why + " (give ADDR or ADDR/BITS, e.g. 192.0.2.7,10.1.0.0/16,::1)");
    };
    if (item.empty()) throw bad("is not an address");
    size_t slash = item.find('/');
    std::string addr = item.substr(0, slash);
    Net net{};
    if (::inet_pton(AF_INET, addr.c_str(), net.addr) == 1) {
      net.family = AF_INET;
      net.bits = 32;
    } else if (::inet_pton(AF_INET6, addr.c_str(), net.addr) == 1) {
      net.family = AF_INET6;
      net.bits = 128;
    } else {
      throw bad("is not an address");
    }
    if (slash != std::string::npos) {
      std::optional<long long> bits = pc::host::ParseWholeNumber(item.substr(slash + 1), 0, net.bits);
      if (!bits) throw bad("has a network size that is not 0 to " + std::to_string(net.bits));
      net.bits = int(*bits);
    }
    // A peer is matched as IPv4 when it comes IPv4-mapped, so an entry
    // written mapped is matched as the IPv4 network it names.
    if (net.family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(net.addr))) {
      std::memmove(net.addr, net.addr + 12, 4);
      std::memset(net.addr + 4, 0, 12);
      net.family = AF_INET;
      net.bits = std::max(0, net.bits - 96);
    }
    list.nets_.push_back(net);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return list;
}

AddressList AddressList::Loopback() { return Parse("127.0.0.0/8,::1", "--rlogin-allow"); }

bool AddressList::Allows(const sockaddr_storage& peer) const {
  int family;
  uint8_t addr[16] = {};
  if (peer.ss_family == AF_INET) {
    family = AF_INET;
    std::memcpy(addr, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      family = AF_INET;
      std::memcpy(addr, a6->s6_addr + 12, 4);
    } else {
      family = AF_INET6;
      std::memcpy(addr, a6->s6_addr, 16);
    }
  } else {
    return false;
  }
  for (const Net& n : nets_) {
    if (n.family != family) continue;
    int whole = n.bits / 8, rest = n.bits % 8;
    if (std::memcmp(addr, n.addr, size_t(whole)) != 0) continue;
    if (rest != 0) {
      uint8_t mask = uint8_t(0xFF << (8 - rest));
      if ((addr[whole] & mask) != (n.addr[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

// ---- the opening

size_t RloginOpening::Feed(const char* data, size_t size) {
  size_t used = 0;
  while (used < size && state_ == State::More) {
    char c = data[used++];
    if (field_ == 0) {
      if (c != '\0') {
        state_ = State::Malformed;
        why_ = "the opening does not begin with a NUL (is this an rlogin client?)";
        return used;
      }
      field_ = 1;
      continue;
    }
    std::string& f = field_ == 1 ? clientUser : field_ == 2 ? serverUser : terminal;
    if (c == '\0') {
      if (++field_ == 4) state_ = State::Done;
      continue;
    }
    size_t limit = field_ == 3 ? kTerminalLimit : kUserLimit;
    if (f.size() >= limit) {
      state_ = State::Malformed;
      why_ = std::string(field_ == 1 ? "the board's user" : field_ == 2 ? "the user name" : "the terminal type") +
             " is longer than " + std::to_string(limit) + " characters";
      return used;
    }
    f += c;
  }
  return used;
}

void TakeRloginOpening(const RloginOpening& opening, CallerHints& hints) {
  std::string name = opening.serverUser;
  if (name.size() > 1 && name[0] == '[') {
    size_t close = name.find(']');
    if (close != std::string::npos) {
      hints.tag = name.substr(1, close - 1);
      name = name.substr(close + 1);
    }
  }
  hints.nameHint = name;
  const std::string& t = opening.terminal;
  size_t slash = t.find('/');
  hints.terminalType = t.substr(0, slash);
  hints.baud = 0;
  if (slash != std::string::npos) {
    std::string speed = t.substr(slash + 1);
    if (std::optional<long long> b = pc::host::ParseWholeNumber(speed, 300, 115200)) hints.baud = int32_t(*b);
  }
}

// ---- window-size messages

std::string RloginWindowFilter::Feed(const char* data, size_t size) {
  static const uint8_t kMagic[4] = {0xFF, 0xFF, 's', 's'};
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    uint8_t c = uint8_t(data[i]);
    if (matched_ >= 4) {
      message_[matched_++] = c;
      if (matched_ == 12) {
        rows = message_[4] << 8 | message_[5];
        columns = message_[6] << 8 | message_[7];
        matched_ = 0;
      }
      continue;
    }
    if (c == kMagic[matched_]) {
      message_[matched_++] = c;
      continue;
    }
    // Not a message after all: what was held back is the caller's. Three
    // FFs in a row may still start one with the last two.
    if (matched_ == 2 && c == 0xFF) {
      out += char(0xFF);
      continue;
    }
    out.append(reinterpret_cast<const char*>(message_), size_t(matched_));
    matched_ = 0;
    if (c == kMagic[0]) message_[matched_++] = c;
    else out += char(c);
  }
  return out;
}

// ---- the way in

RloginTransport::RloginTransport(const std::string& where, AddressList allowed, const std::string& bbsDir)
    : allowed_(std::move(allowed)) {
  if (!bbsDir.empty()) boards_ = std::make_unique<BoardBook>(bbsDir);
  Listen(where, "--rlogin");
}

RloginTransport::~RloginTransport() = default;

// Before anything is read: --rlogin-allow's addresses, and those of every
// board (anywhere, once a board may call from anywhere with its password).
std::string RloginTransport::PeerRefusal(const sockaddr_storage& peer) const {
  if (allowed_.Allows(peer)) return "";
  if (boards_) {
    std::string problem;
    for (const Board& b : boards_->Current(problem))
      if (b.from.empty() || AddressList::Parse(b.from, "from").Allows(peer)) return "";
    if (!problem.empty()) LogLine("boards not read again: " + problem);
  }
  return "not an address that may send rlogin callers (--rlogin-allow " + allowed_.Text() +
         (boards_ && !boards_->Current().empty() ? ", nor a board's" : "") + ")";
}

void RloginTransport::TurnAwayAtOnce(pc::host::UniqueFd fd, const std::string& text) {
  size_t start = text.find_first_not_of("\r\n");
  Transport::TurnAwayAtOnce(std::move(fd), "\x01" + (start == std::string::npos ? std::string() : text.substr(start)));
}

namespace {

// The caller's connection and the door's end of the socket pair, joined
// until either side goes; what the caller sends passes the window filter.
class RloginStream : public PumpedStream {
 public:
  RloginStream(pc::host::UniqueFd tcp, CallerHints hints, const std::string& early)
      : PumpedStream(std::move(hints)), tcp_(std::move(tcp)) {
    toDoor_ = filter_.Feed(early.data(), early.size());
    Start();
  }
  ~RloginStream() override { Finish(); }  // then the caller's connection closes

 private:
  // Held for the slower side before the pump stops reading the faster one.
  static constexpr size_t kHoldLimit = 16384;

  // Joined; then, once the door and the dialog are done, what they wrote
  // going out; then the caller given a moment to close first.
  enum class Phase { Joined, Sending, Closing };

  int Want(std::vector<pollfd>& fds) override {
    if (phase_ == Phase::Joined) {
      fds.push_back({tcp_.Get(), short((toDoor_.size() < kHoldLimit ? POLLIN : 0) | (toClient_.empty() ? 0 : POLLOUT)), 0});
      fds.push_back({FarFd(), short((toClient_.size() < kHoldLimit ? POLLIN : 0) | (toDoor_.empty() ? 0 : POLLOUT)), 0});
      return -1;
    }
    fds.push_back({tcp_.Get(), short(phase_ == Phase::Sending ? POLLOUT : POLLIN), 0});
    return int(std::max(0LL, end_ - MonotonicNowMs()));
  }

  bool Step(const pollfd* p) override {
    if (phase_ != Phase::Joined) return Hangup(p[0].revents);
    char buf[8192];
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(tcp_.Get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) toDoor_ += filter_.Feed(buf, size_t(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return CallerGone();
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(FarFd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) toClient_.append(buf, size_t(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return Hangup(0);
    }
    if (!SendSome(tcp_.Get(), toClient_)) return CallerGone();
    if (!SendSome(FarFd(), toDoor_)) return Hangup(0);
    return true;
  }

  bool CallerGone() {
    CloseFar();
    return false;
  }

  // The door and the dialog are done: what they wrote goes out, then the
  // connection closes without a reset that could lose it. One step of it;
  // false once it is over.
  bool Hangup(short revents) {
    if (phase_ == Phase::Joined) {
      CloseFar();  // what the door and the dialog wrote is all in toClient_
      end_ = MonotonicNowMs() + kGraceMs - 500;
      phase_ = Phase::Sending;
    }
    if (MonotonicNowMs() >= end_) return false;
    if (phase_ == Phase::Sending) {
      if (!SendSome(tcp_.Get(), toClient_)) return false;
      if (!toClient_.empty()) return true;
      ::shutdown(tcp_.Get(), SHUT_WR);
      phase_ = Phase::Closing;
      return true;
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buf[512];
    ssize_t n = ::recv(tcp_.Get(), buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }

  pc::host::UniqueFd tcp_;
  RloginWindowFilter filter_;
  std::string toDoor_, toClient_;
  Phase phase_ = Phase::Joined;
  long long end_ = 0;
};

// A refusal as an rlogin client shows it: a first byte of 1, then the line.
std::string Refusal(const std::string& why) { return "\x01sysx: " + why + "\r\n"; }

}  // namespace

std::string RloginTransport::Admit(int fd, const RloginOpening& opening, CallerHints& hints, std::string& text) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  std::vector<Board> none;
  const std::vector<Board>& boards = boards_ ? boards_->Current() : none;
  BoardOpening board = ReadBoardOpening(opening.clientUser, opening.serverUser);
  // A tree with no boards takes a tag as it comes, from the addresses that
  // --rlogin-allow names: its callers are no board's, only labelled.
  if (!boards.empty() && !board.tag.empty()) {
    BoardCheck check = CheckBoard(boards, board, peer);
    if (!check.board) {
      text = kBoardRefusedText;
      return "refused [" + EscapeBytes(board.tag) + "]: " + check.why;
    }
    hints.tag = hints.board = check.board->tag;
    hints.boardName = check.board->name;
    hints.boardTree = check.board->tree;
    hints.nameHint = board.user;
    return "";
  }
  if (!allowed_.Allows(peer)) {
    text = "this server takes callers only from the boards it serves";
    return "refused: no board's caller, and not from an address --rlogin-allow names";
  }
  return "";
}

std::unique_ptr<CallerStream> RloginTransport::Open(pc::host::UniqueFd accepted, const std::string& peer,
                                                    long long deadlineMs, std::string& why) {
  const int fd = accepted.Get();
  long long now = MonotonicNowMs(), end = std::min(deadlineMs, now + kOpeningMs), allowedMs = end - now;
  RloginOpening opening;
  std::string early;
  char buf[512];
  while (opening.state() == RloginOpening::State::More) {
    long long left = end - MonotonicNowMs();
    pollfd p{fd, POLLIN, 0};
    int r = left > 0 ? ::poll(&p, 1, int(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      why = "no complete rlogin opening within " + std::to_string((allowedMs + 999) / 1000) + " s";
      Transport::TurnAwayAtOnce(std::move(accepted), Refusal(why));
      return nullptr;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      why = "went during the rlogin opening";
      return nullptr;
    }
    size_t used = opening.Feed(buf, size_t(n));
    early.append(buf + used, size_t(n) - used);
  }
  if (opening.state() == RloginOpening::State::Malformed) {
    why = "refused: " + opening.why();
    Transport::TurnAwayAtOnce(std::move(accepted), Refusal(opening.why()));
    return nullptr;
  }
  pc::host::PrepareLineSocket(fd);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  CallerHints hints;
  hints.way = kRloginWay.word;
  hints.peer = peer;
  TakeRloginOpening(opening, hints);
  // Who calls, and a node for them, before the opening is answered: a
  // refusal is the answer's error byte and the line the client shows.
  std::string text;
  why = Admit(fd, opening, hints, text);
  if (!why.empty()) {
    if (asker_) asker_->TellFailedLogin();
    Transport::TurnAwayAtOnce(std::move(accepted), Refusal(text));
    return nullptr;
  }
  if (asker_ && !asker_->Ask(hints.board, end, why)) {
    Transport::TurnAwayAtOnce(std::move(accepted),
                              Refusal("All nodes are busy (" + why + "), please call again later."));
    why = (hints.board.empty() ? "" : "[" + hints.board + "] ") + "busy, turned away: " + why;
    return nullptr;
  }
  const char welcome = '\0';
  if (!WriteAllBy(fd, &welcome, 1, end)) {
    why = "went during the rlogin opening";
    return nullptr;
  }
  try {
    return std::make_unique<RloginStream>(std::move(accepted), std::move(hints), early);
  } catch (const Failure& f) {
    why = f.what();  // the connection closed as the stream failed to start
    return nullptr;
  }
}

}  // namespace sysx
