// Caps on callers at once, whatever they are doing: in total (which also
// caps serve's processes) and from one address. A caller beyond them is
// told the board is busy at once, without a node.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace sysx {

class CallerCaps {
 public:
  CallerCaps(int total, int perAddress) : total_(total), perAddress_(perAddress) {}
  // "" when a caller from host may come in; else why not, for the log.
  std::string Refusal(const std::string& host) const;
  // The two caps on their own, for a way in that learns only from its
  // opening whether its caller is a board's (whose callers have their
  // board's cap in place of the address's).
  std::string TotalRefusal() const;
  std::string AddressRefusal(const std::string& host) const;
  // host "" counts in the total only: a board's caller, or one not yet
  // known to be of none.
  void Add(pid_t pid, const std::string& host) { hosts_[pid] = host; }
  void Remove(pid_t pid) { hosts_.erase(pid); }

 private:
  int total_, perAddress_;
  std::map<pid_t, std::string> hosts_;
};

}  // namespace sysx
