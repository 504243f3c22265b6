/*
 * Keeps the counts and lists by which a connection is let in, dropped or banned, and leaves acting
 * on them to its caller: the functions return pids, flags or text and neither end a process nor
 * write a log line. The tables are keyed by host text, which HostAddress turns into a socket
 * address where a list has to be matched. A connection counted by BanTable::Count may start a ban,
 * which holds until its time passes or Lift removes it; Text and Load carry bans across a restart.
 * Time is passed in, so one moment can serve several calls.
 */
#include "bbs/serve/serve_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/serve/serve_log.h"

namespace sysx {

// Only picks the processes: the table is unchanged until Take is called for each. With perAddress_
// 3 and three openings from host, the oldest is picked and same falls to 2, which leaves room for
// the new one.
std::vector<pid_t> OpeningTable::ToDrop(const std::string& host, bool countHost, std::string& why) const {
  std::vector<pid_t> drop;
  auto dropped = [&](pid_t pid) { return std::find(drop.begin(), drop.end(), pid) != drop.end(); };
  if (countHost) {
    int same = 0;
    for (const Opening& o : openings_) same += o.host == host && !o.viaProxy;
    for (const Opening& o : openings_) {
      if (same < perAddress_) break;
      if (o.host != host || o.viaProxy) continue;
      drop.push_back(o.pid);
      --same;
      why = std::to_string(perAddress_) + " openings at once from " + host;
    }
  }
  // Those picked for the address already make room in the total, so they are not counted twice.
  // When both bounds pick something, why names the total.
  int left = int(openings_.size()) - int(drop.size());
  for (const Opening& o : openings_) {
    if (left < total_) break;
    if (dropped(o.pid)) continue;
    drop.push_back(o.pid);
    --left;
    why = std::to_string(total_) + " openings at once in total";
  }
  return drop;
}

std::optional<Opening> OpeningTable::Take(pid_t pid) {
  for (auto it = openings_.begin(); it != openings_.end(); ++it) {
    if (it->pid != pid) continue;
    // Moved out before the erase, which would otherwise destroy the opening and close its channel.
    Opening out = std::move(*it);
    openings_.erase(it);
    return out;
  }
  return std::nullopt;
}

// The pointer is into the vector, so it is good only until the next Add, Take or Clear.
Opening* OpeningTable::Find(pid_t pid) {
  for (Opening& o : openings_)
    if (o.pid == pid) return &o;
  return nullptr;
}

bool EpisodeLog::Begin(const std::string& key) {
  // Strangers choose the keys (an address each): past this many runs at
  // once a new one is not written, so the log and the table stay bounded.
  constexpr size_t kMostRuns = 4096;
  if (runs_.size() >= kMostRuns && runs_.count(key) == 0) return false;
  // The count starts at 0 because the first event gets its own line: three events with one key
  // leave 2.
  auto [it, fresh] = runs_.emplace(key, 0);
  if (!fresh) ++it->second;
  return fresh;
}

BanRule ParseBanAfter(const std::string& text, const std::string& option) {
  BanRule rule;
  if (text == "off") {
    rule.connections = 0;
    return rule;
  }
  size_t slash = text.find('/');
  auto number = [&](const std::string& part, long lo, long hi) {
    // The length and digit tests come before std::stol, so it never meets a sign, a blank or a
    // number too big for long.
    if (part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(part) < lo || std::stol(part) > hi)
      throw UsageFailure(option + " " + text +
                         ": give N/SECONDS, N connections (1 to 100000) in SECONDS (1 to 86400), or off");
    return int(std::stol(part));
  };
  // An empty part always fails, so this throws the usage message when there is no slash.
  if (slash == std::string::npos) number("", 0, 0);
  rule.connections = number(text.substr(0, slash), 1, 100000);
  rule.seconds = number(text.substr(slash + 1), 1, 86400);
  return rule;
}

namespace {

// A table of counts that strangers fill: when it grows this big, counts
// whose time has passed go, and then, if it is still this big, all of them
// (a flood from that many addresses is let through one window rather than
// let grow serve without bound).
constexpr size_t kMostCounted = 20000;
constexpr std::time_t kLongestBan = 24 * 3600;

}  // namespace

// A banned host is not counted, so connecting during a ban neither lengthens it nor adds a strike.
bool BanTable::Count(const std::string& host, std::time_t now) {
  if (rule_.Off() || Banned(host, now)) return false;
  if (counters_.size() >= kMostCounted) {
    for (auto it = counters_.begin(); it != counters_.end();)
      it = now - it->second.since >= rule_.seconds ? counters_.erase(it) : std::next(it);
    if (counters_.size() >= kMostCounted) counters_.clear();
  }
  Counter& c = counters_[host];
  // The window runs from the first connection and does not slide; a new entry has 0 connections
  // and starts one here too. With 10/60, the tenth connection less than 60 s after the first
  // starts the ban.
  if (c.connections == 0 || now - c.since >= rule_.seconds) c = Counter{now, 0};
  if (++c.connections < rule_.connections) return false;
  counters_.erase(host);
  // Bans before are kept for the longer ban of one that comes back, as many
  // addresses as the counts are, the ones no longer banned let go first.
  if (strikes_.size() >= kMostCounted)
    for (auto it = strikes_.begin(); it != strikes_.end();)
      it = bans_.count(it->first) ? std::next(it) : strikes_.erase(it);
  int strikes = ++strikes_[host];
  std::time_t length = rule_.banSeconds;
  // With 600 s to start from, the second ban is 1200 s and the eighth 76800 s; the ninth would be
  // 153600 s and is cut to 86400 s. Stopping at the limit also keeps a large strike count from
  // overflowing length.
  for (int i = 1; i < strikes && length < kLongestBan; ++i) length *= 2;
  bans_[host] = Ban{now + std::min(length, kLongestBan), strikes};
  return true;
}

// Goes by the time, not by the entry alone, so a ban that has run out stops counting even before
// Expire removes it.
bool BanTable::Banned(const std::string& host, std::time_t now) const {
  auto it = bans_.find(host);
  return it != bans_.end() && now < it->second.until;
}

// Strikes stay behind when a ban ends, which is what makes the host's next ban longer.
std::vector<std::string> BanTable::Expire(std::time_t now) {
  std::vector<std::string> ended;
  for (auto it = bans_.begin(); it != bans_.end();) {
    if (now >= it->second.until) {
      ended.push_back(it->first);
      it = bans_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

// The count goes too, so the host starts a fresh window, but its strikes remain.
bool BanTable::Lift(const std::string& host) {
  counters_.erase(host);
  return bans_.erase(host) > 0;
}

std::time_t BanTable::Until(const std::string& host) const {
  auto it = bans_.find(host);
  return it == bans_.end() ? 0 : it->second.until;
}

int BanTable::Strikes(const std::string& host) const {
  auto it = strikes_.find(host);
  return it == strikes_.end() ? 0 : it->second;
}

// The map is ordered by host, not by time, so every ban is looked at; 0 stands for no ban found
// yet.
std::time_t BanTable::NextEnd() const {
  std::time_t next = 0;
  for (const auto& [host, ban] : bans_)
    if (next == 0 || ban.until < next) next = ban.until;
  return next;
}

std::string BanTable::Text() const {
  std::string text;
  for (const auto& [host, ban] : bans_)
    text += host + " " + std::to_string(ban.until) + " " + std::to_string(ban.strikes) + "\n";
  return text;
}

void BanTable::Load(const std::string& text, std::time_t now) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string host;
    long long until = 0;
    int strikes = 0;
    sockaddr_storage ss;
    // Bans that ended while serve was down are skipped along with malformed lines, and their
    // strikes are not restored.
    if (!(fields >> host >> until >> strikes) || !HostAddress(host, ss) || until <= now || strikes < 1) continue;
    bans_[host] = Ban{std::time_t(until), strikes};
    // The higher count wins, so loading never shortens the bans still to come.
    strikes_[host] = std::max(strikes_[host], strikes);
  }
}

// IPv6 is recognised only in brackets: "[2001:db8::1]" is parsed without them, while a bare
// "2001:db8::1" is tried as IPv4 and fails. The port is left zero.
bool HostAddress(const std::string& host, sockaddr_storage& ss) {
  ss = {};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) == 1;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  a4->sin_family = AF_INET;
  return ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1;
}

void AddressFile::Refresh(std::vector<std::string>& notes) {
  struct stat st;
  bool there = ::stat(path_.c_str(), &st) == 0;
  long long mtime = there ? (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec : -1;
  long long size = there ? (long long)st.st_size : -1;
  ino_t ino = there ? st.st_ino : 0;
  // A missing file has the values -1, -1 and 0, so its appearing and its going both count as
  // changes. The inode catches a file replaced by another of the same size and time.
  if (seen_ && mtime == mtimeNs_ && size == size_ && ino == ino_) return;
  bool first = !seen_;
  // Noted before the file is read, so a bad entry is reported once per change and not at every
  // look.
  seen_ = true;
  mtimeNs_ = mtime;
  size_ = size;
  ino_ = ino;
  std::string entries;
  int count = 0;
  if (there) {
    std::ifstream in(path_);
    int lineNo = 0;
    for (std::string line; std::getline(in, line);) {
      ++lineNo;
      line = line.substr(0, line.find('#'));
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        try {
          // Parsed alone only to test it, so one bad word costs itself and not the whole list; the
          // good ones are joined with commas and parsed together below.
          AddressList::Parse(word, path_);
          entries += (entries.empty() ? "" : ",") + word;
          ++count;
        } catch (const UsageFailure&) {
          notes.push_back(path_ + " line " + std::to_string(lineNo) + ": " + LogText(word) +
                          " is not an address or prefix (ADDR or ADDR/BITS); left out");
        }
      }
    }
  }
  // An emptied or missing file leaves the old list_ in place, and empty_ is what keeps Has from
  // consulting it.
  empty_ = entries.empty();
  if (!empty_) list_ = AddressList::Parse(entries, path_);
  if (there) notes.push_back(path_ + " read: " + std::to_string(count) + (count == 1 ? " entry" : " entries"));
  else if (!first) notes.push_back(path_ + " is gone: no entries");
}

// Text that is not an address is in no list, so the answer is false.
bool AddressFile::HasHost(const std::string& host) const {
  sockaddr_storage ss;
  return HostAddress(host, ss) && Has(ss);
}

std::string DenyListPath(const std::string& dir) { return dir + "/DENY"; }
std::string AllowListPath(const std::string& dir) { return dir + "/ALLOW"; }
std::string BansPath(const std::string& dir) { return dir + "/DATA/BANS"; }
std::string LiftsPath(const std::string& dir) { return dir + "/DATA/BANS.LIFT"; }

}  // namespace sysx
