// The callers of each board on the nodes, for a door server: each board is
// held to its own cap (its --max), and when several boards are busy at once
// none may crowd the others out. The rule: a board may have at most its
// fair share of the nodes, the nodes divided by the boards busy at once
// (those with a caller on a node, and the board asking), rounded up. A
// board alone may so use every node; when a second board calls, the first
// keeps the callers it has and gets no new node until it is back under its
// share, so the nodes that come free go to the board that has fewer.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace sysx {

class BoardShares {
 public:
  // "" when one more caller of board tag, whose cap is max, may take one
  // of nodes nodes; else why not, for the log and the caller.
  std::string Refusal(const std::string& tag, int max, int nodes) const;
  void Add(pid_t pid, const std::string& tag) { tags_[pid] = tag; }
  void Remove(pid_t pid) { tags_.erase(pid); }
  int Callers(const std::string& tag) const;

 private:
  std::map<pid_t, std::string> tags_;
};

}  // namespace sysx
