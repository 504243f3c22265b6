// A BBS tree for the benchmarks, made the way a sysop makes one: `sysx init`,
// then `sysx set` on node 1's drop file for the caller the benchmark plays.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bbs/commands.h"
#include "records/bbs_records.h"

namespace bench {

struct BbsTree {
  std::string root;      // SYSTEM
  std::string doorsDir;  // where the door starts
  std::string dropFile;  // node 1's drop file
};

// A tree in `root` (made or written over) whose callers on nodes 1 to
// `nodes` are local or remote and called at `baud`, with the status bar on.
inline BbsTree MakeBbsTree(const std::string& root, bool localLogin, int32_t baud, int nodes = 1) {
  auto sysx = [](const std::vector<std::string>& args) {
    std::ostringstream out, err;
    if (sysx::RunSysx(args, out, err) != sysx::kExitOk)
      throw std::runtime_error("sysx " + args[0] + ": " + err.str());
  };
  BbsTree t{root, root + "/DOORS", root + "/NODE1/SXDOOR.1"};
  sysx({"init", root, "--force", "--nodes", std::to_string(nodes)});
  // Each node is a door process with a virtual PC of its own: its caller
  // is on that PC's COM1.
  for (int n = 1; n <= nodes; ++n) {
    sysx({"set", root + "/NODE" + std::to_string(n) + "/SXDOOR." + std::to_string(n),
          "localLogin=" + std::to_string(localLogin ? 1 : 0), "baudRate=" + std::to_string(baud), "statusBarOn=1"});
    if (n > 1) sysx({"set", root + "/CONFIG." + std::to_string(n), "comPort=1"});
  }
  return t;
}

}  // namespace bench
