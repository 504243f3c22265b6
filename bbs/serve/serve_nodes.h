// The nodes of sysx serve: each node's configuration read from the tree,
// which nodes callers may have, which of them a caller is on now, and the
// node's drop file as a caller gets it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "records/bbs_records.h"
#include "bbs/serve/door_runner.h"

namespace sysx {

// A DOS name of the BBS's as the host path the door finds it at, through
// the door's mapping of DOS names from doorsDir. Throws Failure naming
// `what` when it cannot be found.
std::string HostName(const std::string& dosName, const std::string& doorsDir, const std::string& what);

// Node `node` of the tree in dir, checked: its COM port, its drop file.
// Throws Failure saying what is wrong with it.
NodeSetup LoadNode(const std::string& dir, int node);

// Of the wanted nodes, those that load; each one that does not is named
// on err. Throws Failure when none is left.
std::vector<int> ServedNodes(const std::string& dir, const std::vector<int>& wanted, std::ostream& err);

// DIR/CONSOLE, made or kept as a directory only this user may enter (the
// door refuses to serve its console anywhere else). Throws Failure saying
// why when it cannot be.
void MakeConsoleDir(const std::string& dir);
// The same for a command that runs its door without a console rather than
// not at all: false, said on err, when it cannot be.
bool PrepareConsoleDir(const std::string& dir, std::ostream& err);

// serve's look at the tree before it takes a caller: it can write in DATA
// (and append to the log there), LOCKS, CONSOLE and each served node's
// drop-file directory (each made when missing, and tried with a file made
// and taken away again), and the tree's SYSX.CFG reads. Throws Failure
// naming the path and the reason, so that a tree serve cannot write is
// refused at start rather than found out caller by caller.
void CheckServedTree(const std::string& dir, const std::vector<int>& nodes);

// The caller's drop file: the node's own file as the BBS left it, with this
// caller's name, time, speed and terminal, and where they came from
// ("<wayWord> from <peer>").
std::vector<uint8_t> CallerDropFile(const NodeSetup& n, int32_t seconds, int32_t baud, const std::string& name,
                                    const std::string& wayWord, const std::string& peer, bool ansi);

// The drop file as the door left it; false when it cannot be read whole.
bool ReadBackDropFile(const std::string& path, door::DropFileRecord& rec);

// Which caller's process is on which node. A process on node 0 is only
// telling its caller the board is busy.
class NodeTable {
 public:
  explicit NodeTable(std::vector<int> nodes) : nodes_(std::move(nodes)) {}
  // The first served node no process is on and not in skip; 0 when every
  // one is taken.
  int FreeNode(const std::vector<int>& skip = {}) const;
  void Add(pid_t pid, int node) { processes_[pid] = node; }
  void Remove(pid_t pid) { processes_.erase(pid); }
  bool Empty() const { return processes_.empty(); }
  // The processes with a caller on a node (not those turning one away).
  std::vector<pid_t> OnNodes() const;
  const std::vector<int>& nodes() const { return nodes_; }

 private:
  std::vector<int> nodes_;
  std::map<pid_t, int> processes_;
};

}  // namespace sysx
