// serve's front gate, in the main process: what a connection meets before
// it costs a process, and what keeps a flood of strangers from costing the
// board its callers. Connections still opening (a key exchange, a
// handshake, an rlogin opening, a telnet caller who has not given a name)
// are bounded apart from the callers who came in, as sshd's MaxStartups
// bounds its unauthenticated connections; an address that hammers the
// board is banned for a while; the sysop's deny and allow lists in the
// tree are read again when they change.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bbs/ways_in/transport_rlogin.h"
#include "edges/unique_fd.h"

namespace sysx {

// A connection in its opening: its process, where it came from, and the
// main process's end of the channel on which it asks for a node. Moved,
// never copied: the channel has one owner.
struct Opening {
  pid_t pid = 0;
  size_t way = 0;        // index of its way in
  std::string peer;      // as PeerText writes it
  std::string host;      // PeerHost(peer)
  pc::host::UniqueFd channel;  // serve's end; closed when the opening ends
  bool viaProxy = false;  // from the web proxy: the caller's address comes with the opening
};

// The openings, oldest first, bounded in total and from one address.
class OpeningTable {
 public:
  OpeningTable(int total, int perAddress) : total_(total), perAddress_(perAddress) {}
  // The openings to drop, oldest first, so that one more from host fits
  // (countHost false: host is a proxy's, not bounded on its own); why says
  // which bound it was, for the log.
  std::vector<pid_t> ToDrop(const std::string& host, bool countHost, std::string& why) const;
  void Add(Opening o) { openings_.push_back(std::move(o)); }
  // Takes the opening away, its channel with it; none when pid is none.
  std::optional<Opening> Take(pid_t pid);
  // Lets go of every opening, their channels closed: in a process forked
  // from the main one, which holds none of them.
  void Clear() { openings_.clear(); }
  Opening* Find(pid_t pid);
  const std::vector<Opening>& All() const { return openings_; }
  bool Empty() const { return openings_.empty(); }

 private:
  int total_, perAddress_;
  std::vector<Opening> openings_;
};

// Lines the log should have once for a run of the same event, not once a
// connection: the first is written, the rest counted, and the run's end
// says how many there were.
class EpisodeLog {
 public:
  // True when key starts a run (write its line).
  bool Begin(const std::string& key);
  // Ends every run whose key `over` says is over, writing `endLine(key,
  // more)` for each, more being the events after the first.
  template <typename Over, typename EndLine>
  void EndWhere(Over over, EndLine endLine) {
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (over(it->first)) {
        endLine(it->first, it->second);
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  bool Empty() const { return runs_.empty(); }

 private:
  std::map<std::string, long> runs_;
};

// `--ban-after N/SECONDS`: "10/60" is 10 connections in 60 s. 0/0 (the
// text "off") bans nobody. Throws UsageFailure naming option.
struct BanRule {
  int connections = 10;
  int seconds = 60;
  int banSeconds = 600;  // the first ban's length; each later one doubles, to a day
  bool Off() const { return connections == 0; }
};
BanRule ParseBanAfter(const std::string& text, const std::string& option);

// The bans serve holds, and the counts that start them. Kept in the tree
// (DATA/BANS) so that `sysx bans` lists them and a restarted serve keeps
// them.
class BanTable {
 public:
  explicit BanTable(BanRule rule) : rule_(rule) {}
  // Counts one connection from host at now; true when it starts a ban.
  bool Count(const std::string& host, std::time_t now);
  bool Banned(const std::string& host, std::time_t now) const;
  // The bans over by now, taken away.
  std::vector<std::string> Expire(std::time_t now);
  // Lifts host's ban (the sysop's word); false when it had none.
  bool Lift(const std::string& host);
  // When host's ban ends, and how many bans host had; 0 when none.
  std::time_t Until(const std::string& host) const;
  int Strikes(const std::string& host) const;
  // The soonest end of a ban, 0 when there is none.
  std::time_t NextEnd() const;

  // The bans in force, one line each: "HOST UNTIL STRIKES".
  std::string Text() const;
  // Takes the bans of a Text (a line that does not read is skipped).
  void Load(const std::string& text, std::time_t now);

 private:
  struct Counter {
    std::time_t since = 0;
    int connections = 0;
  };
  struct Ban {
    std::time_t until = 0;
    int strikes = 0;
  };
  BanRule rule_;
  std::map<std::string, Counter> counters_;
  std::map<std::string, Ban> bans_;       // in force
  std::map<std::string, int> strikes_;    // every address banned before, with how often
};

// Host text as the log writes it ("192.0.2.7", "[2001:db8::1]") as an
// address; false when it is none.
bool HostAddress(const std::string& host, sockaddr_storage& ss);

// A list of addresses and prefixes in a file of the tree, one a line
// ("192.0.2.7", "10.1.0.0/16", "2001:db8::/32"; "#" starts a comment),
// read again when the file changes. A missing file is an empty list.
class AddressFile {
 public:
  explicit AddressFile(std::string path) : path_(std::move(path)) {}
  // Reads the file again when it changed since the last look; the lines
  // for the log (what was read, what could not be) go into notes.
  void Refresh(std::vector<std::string>& notes);
  bool Has(const sockaddr_storage& ss) const { return !empty_ && list_.Allows(ss); }
  bool HasHost(const std::string& host) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  AddressList list_;
  bool empty_ = true;
  bool seen_ = false;
  long long mtimeNs_ = -1;
  long long size_ = -1;
  ino_t ino_ = 0;
};

// The tree's files of the gate.
std::string DenyListPath(const std::string& dir);   // DIR/DENY
std::string AllowListPath(const std::string& dir);  // DIR/ALLOW
std::string BansPath(const std::string& dir);       // DIR/DATA/BANS, written by serve
std::string LiftsPath(const std::string& dir);      // DIR/DATA/BANS.LIFT, the sysop's requests

}  // namespace sysx
