#include "bbs/serve/board_shares.h"

#include <set>

namespace sysx {

int BoardShares::Callers(const std::string& tag) const {
  int n = 0;
  for (const auto& [pid, t] : tags_) n += t == tag;
  return n;
}

std::string BoardShares::Refusal(const std::string& tag, int max, int nodes) const {
  int have = Callers(tag);
  if (have >= max)
    return "board " + tag + " has " + std::to_string(max) + (max == 1 ? " caller" : " callers") +
           " at once, its most";
  std::set<std::string> busy{tag};
  for (const auto& [pid, t] : tags_) busy.insert(t);
  int share = (nodes + int(busy.size()) - 1) / int(busy.size());
  if (have >= share)
    return "board " + tag + " has its share of the nodes, " + std::to_string(share) + " of " + std::to_string(nodes) +
           " while " + std::to_string(busy.size()) + " boards call at once";
  return "";
}

}  // namespace sysx
