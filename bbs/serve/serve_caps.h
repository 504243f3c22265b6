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
  void Add(pid_t pid, const std::string& host) { hosts_[pid] = host; }
  void Remove(pid_t pid) { hosts_.erase(pid); }

 private:
  int total_, perAddress_;
  std::map<pid_t, std::string> hosts_;
};

}  // namespace sysx
