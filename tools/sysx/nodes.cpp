// sysx nodes: the nodes of a BBS tree that have a door running, each asked
// through its console for the caller, the time left and who is attached.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/host/console_protocol.h"
#include "tools/sysx/charset.h"
#include "tools/sysx/command_line.h"
#include "tools/sysx/sysx.h"

namespace sysx {

namespace {

namespace console = pc::host::console;

// Finds the console sockets in a tree's CONSOLE directory, asks the door behind each for its
// status and prints the answers as text lines or a JSON array. A socket's name only proposes a
// node: one that gives no status is left out of the list. The doors are asked one after another
// over a connection each, in node order. ReadConsoleMessage, which does the timed reading here, is
// declared in sysx.h with the path helpers and ParseNode, so other commands can share them.
const char kNodesHelp[] =
    "Usage: sysx nodes DIR [--json]\n"
    "\n"
    "Lists the nodes of the BBS tree in DIR that have a door running (one that\n"
    "sysx serve started, or any door whose VISTORG_CONSOLE is DIR/CONSOLE/node<N>.sock),\n"
    "one line each, by node number:\n"
    "\n"
    "  2 name=\"Caller Name\" since=2026-12-24T01:40:12 left=3570 sysop=none watchers=0\n"
    "\n"
    "  name      the caller's name (\\\" and \\\\ escaped, other controls as \\xNN)\n"
    "  since     when the door started, local time\n"
    "  left      the caller's time left, in seconds\n"
    "  sysop     keyboard: a sysop is attached with the keyboard; watching: only\n"
    "            watchers are; none: nobody is\n"
    "  watchers  how many watch (sysx attach --watch)\n"
    "\n"
    "Nothing is printed when no door runs. New fields only ever come at the end.\n"
    "\n"
    "  --json   the same as a JSON array of objects\n";

// Limits the wait for one door's whole answer, not for each read. As the doors are asked in turn,
// three that accept but stay silent hold the command up for about six seconds.
constexpr int kAnswerWithinMs = 2000;

struct NodeLine {
  int node = 0;
  console::Status status;
};

// The door's answer to a status request, if a door answers at path.
std::optional<console::Status> AskStatus(const std::string& path) {
  int fd = console::ConnectUnix(path);
  if (fd < 0) return std::nullopt;
  console::Hello hello;
  hello.mode = console::Mode::Status;
  std::string h;
  console::AppendMessage(h, console::msg::kHello, console::HelloPayload(hello, false));
  std::optional<console::Status> status;
  // MSG_NOSIGNAL turns a door that has just hung up into a failed send; without it SIGPIPE could
  // end the whole command. A short send counts as no answer.
  if (::send(fd, h.data(), h.size(), MSG_NOSIGNAL) == ssize_t(h.size())) {
    console::MessageReader in;
    long long deadline = MonotonicNowMs() + kAnswerWithinMs;
    char type;
    std::string payload;
    // Messages of other types are read past, but they do not extend the deadline.
    while (ReadConsoleMessage(fd, in, type, payload, deadline)) {
      if (type == console::msg::kStatus) status = console::ParseStatus(payload);
      if (type == console::msg::kEnd || type == console::msg::kStatus) break;
    }
  }
  ::close(fd);
  return status;
}

// The node of a socket named node<N>.sock, or 0.
int NodeOfSocketName(const std::string& name) {
  // The shortest name that fits is "node1.sock", 10 characters.
  if (name.rfind("node", 0) != 0 || name.size() < 10 || name.compare(name.size() - 5, 5, ".sock") != 0) return 0;
  // Drops the 4 characters of "node" and the 5 of ".sock": "node12.sock" has 11, which leaves 2,
  // "12".
  std::string digits = name.substr(4, name.size() - 9);
  // A leading zero is refused because the socket's path is rebuilt from the number: "node07.sock"
  // would be asked for as node7.sock. Three digits at most keep atoi within range.
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits[0] == '0')
    return 0;
  int n = std::atoi(digits.c_str());
  return n <= kMaxNodes ? n : 0;
}

std::string LocalTime(int64_t unixSeconds) {
  std::time_t t = std::time_t(unixSeconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// The keyboard outranks watchers: with both attached the text is "keyboard", and the count still
// shows who watches.
const char* SysopText(const console::Status& s) {
  return s.keyboard ? "keyboard" : s.watchers > 0 ? "watching" : "none";
}

}  // namespace

std::string ConsoleDir(const std::string& bbsDir) { return bbsDir + "/CONSOLE"; }

std::string ConsoleSocket(const std::string& bbsDir, int node) {
  return ConsoleDir(bbsDir) + "/node" + std::to_string(node) + ".sock";
}

bool ReadConsoleMessage(int fd, console::MessageReader& in, char& type, std::string& payload, long long deadlineMs) {
  // The reader is asked before the socket, since an earlier read may have brought in more than one
  // message. A caller must therefore keep the same reader for the whole connection, or bytes
  // already received are lost.
  while (!in.Next(type, payload)) {
    // Worked out afresh on each round, so signals and partial messages cannot stretch the wait.
    // The floor of 0 is needed because poll takes a negative time-out as no limit.
    int left = int(std::max(0LL, deadlineMs - MonotonicNowMs()));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the door closed the connection; a message cut off by that is not handed out.
    if (n <= 0) return false;
    in.Feed(buf, size_t(n));
  }
  return true;
}

int ParseNode(const std::string& text) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old ERANGE would make a good number
  // fail.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // Text left after the digits is refused, as in "12x". Empty text needs its own test, since there
  // the end pointer already stands on the terminator.
  if (text.empty() || *end != '\0' || errno == ERANGE || v < 1 || v > kMaxNodes)
    throw UsageFailure("node " + EscapeBytes(text) + ": give a node number from 1 to " + std::to_string(kMaxNodes));
  return int(v);
}

int CmdNodes(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  (void)err;
  CommandLine cl = ParseCommandLine(args, {}, {"--json"});
  if (cl.help) {
    out << kNodesHelp;
    return kExitOk;
  }
  if (cl.positional.size() != 1) throw UsageFailure("nodes takes one BBS directory (sysx nodes --help)");
  std::string dir = AbsolutePath(cl.positional[0]);
  if (!IsDirectory(dir)) throw Failure("no BBS directory at " + dir);

  std::vector<NodeLine> lines;
  // A tree without a CONSOLE directory is no error: the list stays empty.
  if (DIR* d = ::opendir(ConsoleDir(dir).c_str())) {
    std::vector<int> nodes;
    while (dirent* e = ::readdir(d))
      if (int n = NodeOfSocketName(e->d_name)) nodes.push_back(n);
    ::closedir(d);
    // readdir gives names in no set order; the output promises node order.
    std::sort(nodes.begin(), nodes.end());
    for (int n : nodes)
      if (std::optional<console::Status> s = AskStatus(ConsoleSocket(dir, n))) lines.push_back({n, *s});
  }

  bool json = cl.Has("--json");
  if (json) out << "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    const console::Status& s = lines[i].status;
    if (json) {
      out << (i ? ",\n " : "\n ") << "{\"node\": " << lines[i].node << ", \"name\": " << JsonCp437(s.callerName)
          << ", \"since\": \"" << LocalTime(s.since) << "\", \"sinceUnix\": " << s.since
          << ", \"left\": " << s.secondsLeft << ", \"sysop\": \"" << SysopText(s)
          << "\", \"watchers\": " << int(s.watchers) << "}";
    } else {
      out << lines[i].node << " name=\"" << ShownCp437(s.callerName) << "\" since=" << LocalTime(s.since)
          << " left=" << s.secondsLeft << " sysop=" << SysopText(s) << " watchers=" << int(s.watchers) << "\n";
    }
  }
  // Completes the bracket opened above: no nodes give "[]", otherwise the closing bracket stands
  // on its own line.
  if (json) out << (lines.empty() ? "]\n" : "\n]\n");
  return kExitOk;
}

}  // namespace sysx
