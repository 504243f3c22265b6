// sysx console: the sysop's console in one terminal, the way a sysop who
// logs in over SSH with a sysop's key gets it: the nodes in use as sysx
// nodes lists them, a node taken with the keyboard or watched as sysx
// attach does, and back to the list when the sysop detaches.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bbs/basics.h"
#include "bbs/command_line.h"
#include "bbs/commands.h"
#include "bbs/console/console_paths.h"
#include "bbs/serve/charset.h"
#include "bbs/tree/records.h"
#include "bbs/tree/tree_settings.h"
#include "edges/terminal.h"

namespace sysx {

namespace {

const char kConsoleHelp[] =
    "Usage: sysx console DIR\n"
    "\n"
    "The sysop's console of the BBS tree in DIR, in this terminal: the nodes\n"
    "in use (as sysx nodes lists them), then a prompt. A node's number attaches\n"
    "to it with the keyboard, as sysx attach DIR N does (Ctrl-] detaches);\n"
    "w and a number watch it; Enter shows the list again; q leaves. After a\n"
    "detach, or the door's end, the list comes back.\n"
    "\n"
    "A sysop who logs in over SSH with a key of serve's --ssh-sysop-keys gets\n"
    "this console instead of the door.\n";

const char kPrompt[] = "Node to attach (w N to watch, Enter to look again, q to leave): ";

void ShowNodes(const std::string& dir, std::ostream& out) {
  std::ostringstream list, problems;
  int code = kExitOk;
  try {
    code = CmdNodes({dir}, list, problems);
  } catch (const Failure& f) {
    out << "  " << f.what() << "\n";
    return;
  }
  std::string text = list.str();
  out << "\nNodes in use:\n";
  if (text.empty() && code == kExitOk) out << "  none: no door is running\n";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out << "  " << line << "\n";
  out << problems.str();
}

}  // namespace

int CmdConsole(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandLine cl = ParseCommandLine(args, {}, {});
  if (cl.help) {
    out << kConsoleHelp;
    return kExitOk;
  }
  if (cl.positional.size() != 1) throw UsageFailure("console takes one BBS directory (sysx console --help)");
  const std::string dir = AbsolutePath(cl.positional[0]);
  if (!IsDirectory(dir) || NodesInTree(dir).empty()) throw Failure(dir + " is not a BBS tree (no CONFIG.<n> in it)");
  if (!pc::host::StdioIsTerminal()) throw Failure("the console shows the doors' screens: run it in a terminal");
  std::string board = kDefaultBoardName;
  try {
    board = ReadTreeSettings(dir).boardName;
  } catch (const Failure&) {
    // The settings are serve's business; the console works without them.
  }
  out << "Sysop's console of " << ShownUtf8(board) << " (" << dir << ")\n";
  for (;;) {
    ShowNodes(dir, out);
    out << kPrompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) {
      out << "\n";
      return kExitOk;
    }
    line = Lower(Trim(line));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line == "q" || line == "quit") return kExitOk;
    bool watch = line[0] == 'w';
    std::string number = Trim(watch ? line.substr(1) : line);
    std::vector<std::string> attach = {dir, number};
    if (watch) attach.push_back("--watch");
    try {
      ParseNode(number);
      CmdAttach(attach, out, err);
    } catch (const Failure& f) {
      out << f.what() << "\n";
    }
    out << std::flush;
    std::cin.clear();
  }
}

}  // namespace sysx
