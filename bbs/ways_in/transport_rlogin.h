// rlogin, the way boards and door servers send a caller on to a door on
// another machine (RFC 1282, the server's side). The board's client opens
// with four fields, each ending in a NUL: an empty one, the user on the
// board's side, the user on ours (the caller's name) and the terminal type
// with its speed ("ansi/38400"). We answer with one NUL and from then on
// carry the caller's keys and the door's output. Who may send callers is a
// list of addresses, checked before anything is read.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bbs/ways_in/transport.h"

namespace sysx {

class BoardBook;

// Addresses and networks, "ADDR[/BITS],..." (IPv4 and IPv6; an IPv4 caller
// on an IPv6 socket is matched as IPv4).
class AddressList {
 public:
  // Throws UsageFailure naming `option` for a text that is not such a list.
  static AddressList Parse(const std::string& text, const std::string& option);
  // 127.0.0.0/8 and ::1: only this machine.
  static AddressList Loopback();
  bool Allows(const sockaddr_storage& peer) const;
  const std::string& Text() const { return text_; }

 private:
  struct Net {
    int family;  // AF_INET or AF_INET6
    uint8_t addr[16];
    int bits;
  };
  std::vector<Net> nets_;
  std::string text_;
};

// The opening, taken however TCP splits it.
class RloginOpening {
 public:
  // Longest user field (room for a board's "[TAG]" before a name) and
  // terminal field; a longer one is refused rather than cut.
  static constexpr size_t kUserLimit = 64;
  static constexpr size_t kTerminalLimit = 64;
  enum class State { More, Done, Malformed };

  // Takes bytes; returns how many belonged to the opening, so what follows
  // (keys typed before our answer) stays the caller's.
  size_t Feed(const char* data, size_t size);
  State state() const { return state_; }
  const std::string& why() const { return why_; }  // for a Malformed opening

  std::string clientUser, serverUser, terminal;  // terminal: "type/speed" as sent

 private:
  State state_ = State::More;
  int field_ = 0;  // 0: the empty first field, then the three named ones
  std::string why_;
};

// What a complete opening tells: the name (a board's "[TAG]" before it taken
// off into tag), the terminal type, and the speed where it is one a line can
// have (300 to 115200; else 0, the board's own speed).
void TakeRloginOpening(const RloginOpening& opening, CallerHints& hints);

// The caller's bytes without the window-size messages an rlogin client may
// send (FF FF 's' 's', then rows, columns and two pixel sizes as 16-bit
// numbers), which are no keys of the caller's. Kept between reads.
class RloginWindowFilter {
 public:
  std::string Feed(const char* data, size_t size);
  // The last window told (0x0 until one is).
  int columns = 0, rows = 0;

 private:
  int matched_ = 0;  // bytes of a message seen so far: 0 to 11
  uint8_t message_[12] = {};
};

class RloginTransport : public ListeningTransport {
 public:
  // The opening is waited for this long at most (and never past the login
  // time-out): a board sends it as it connects.
  static constexpr int kOpeningMs = 5000;

  // Listens on where (HOST:PORT), the value of --rlogin. allowed: who may
  // send callers of no board. bbsDir: the tree whose boards may send theirs
  // ("": none).
  RloginTransport(const std::string& where, AddressList allowed, const std::string& bbsDir = "");
  ~RloginTransport() override;

  const WayIn& Entry() const override { return kRloginWay; }
  bool TakesNodeAfterOpening() const override { return true; }
  bool AdmitsOnlyListedPeers() const override { return true; }
  std::string PeerRefusal(const sockaddr_storage& peer) const override;
  // An rlogin client shows what follows a first byte of 1 as the reason it
  // was not let in.
  void TurnAwayAtOnce(pc::host::UniqueFd fd, const std::string& text) override;
  std::unique_ptr<CallerStream> Open(pc::host::UniqueFd accepted, const std::string& peer, long long deadlineMs,
                                     std::string& why) override;

 private:
  // Whether the opening's caller may come in: a board's, proven; or one of
  // no board from an address allowed_ names. "" when so; else why not
  // (for the log), the caller told text.
  std::string Admit(int fd, const RloginOpening& opening, CallerHints& hints, std::string& text);

  AddressList allowed_;
  std::unique_ptr<BoardBook> boards_;
};

}  // namespace sysx
