// sysx nodes: the nodes of a BBS tree that have a door running, each asked
// through its console for the caller, the time left and who is attached.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>

#include "edges/console_protocol.h"
#include "bbs/serve/charset.h"
#include "bbs/command_line.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/console/console_paths.h"
#include "bbs/serve/boards.h"
#include "bbs/tree/records.h"
#include "edges/whole_number.h"
#include "edges/unique_fd.h"

namespace sysx {

namespace {

namespace console = pc::host::console;

const char kNodesHelp[] =
    "Usage: sysx nodes DIR [--json]\n"
    "       sysx nodes add DIR N\n"
    "\n"
    "sysx nodes add DIR N gives the tree N nodes more, after its highest: each\n"
    "new CONFIG.<n> made like the highest node's (its colours and macros), with\n"
    "its own NODE<n> directory. The log, SYSX.CFG and every node there was are\n"
    "kept as they are. serve takes the new nodes at its next start.\n"
    "\n"
    "Lists the nodes of the BBS tree in DIR that have a door running (one that\n"
    "sysx serve started, or any door whose VISTORG_CONSOLE is\n"
    "DIR/CONSOLE/node<N>.sock), one line each, by node number:\n"
    "\n"
    "  2 name=\"Caller Name\" since=2026-12-24T01:40:12 left=3570 sysop=none watchers=0\n"
    "\n"
    "  name      the caller's name (\\\" and \\\\ escaped, other controls as \\xNN)\n"
    "  since     when the door started, local time\n"
    "  left      the caller's time left, in seconds\n"
    "  sysop     keyboard: a sysop is attached with the keyboard; watching: only\n"
    "            watchers are; none: nobody is\n"
    "  watchers  how many watch (sysx attach --watch)\n"
    "  board     for a caller another board sent (sysx board): its tag, and\n"
    "            board-name its name; not there for a caller of no board\n"
    "\n"
    "A node whose door cannot be asked is listed all the same, with when its\n"
    "console was made and why it gave no answer:\n"
    "\n"
    "  3 status=unresponsive since=2026-12-24T01:52:40 why=\"...\"\n"
    "\n"
    "  status    unresponsive: the door does not answer (stopped or hung);\n"
    "            denied: permission denied; busy: its console takes no more\n"
    "            connections; other: another version, or another fault\n"
    "\n"
    "Nothing is printed when no door runs. When the console directory cannot be\n"
    "read (it is the BBS's user's), nothing is listed and the exit status is 1.\n"
    "New fields only ever come at the end.\n"
    "\n"
    "  --json   the same as a JSON array of objects, one a node, by node number:\n"
    "           node (a number), name (the caller's name in Unicode), since (as\n"
    "           above), sinceUnix (the same in seconds since 1970), left (a\n"
    "           number), sysop (as above), watchers (a number), and board and\n"
    "           boardName for a board's caller; for a node that\n"
    "           gave no answer node, status, since, sinceUnix and why instead\n";

constexpr int kAnswerWithinMs = 2000;

// A node with a console: the door's answer, or why there is none.
struct NodeLine {
  int node = 0;
  std::optional<console::Status> status;
  std::string state, why;  // without an answer: a word for scripts, and the reason
  int64_t since = 0;       // without an answer: when the console's socket was made
  pc::host::UniqueFd fd;   // while the question is out
  console::MessageReader in;
  console::EndReason reason = console::EndReason::Unknown;
  bool gone = false;  // the door has ended meanwhile: not listed
};

void Unanswered(NodeLine& n, const char* state, const std::string& why) {
  n.state = state;
  n.why = why;
}

// Starts the question to the door at path: false when no door is there.
bool Ask(NodeLine& n, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  n.since = int64_t(st.st_mtim.tv_sec);
  n.fd = console::ConnectUnix(path);
  if (!n.fd) {
    if (errno == ENOENT || errno == ECONNREFUSED) return false;  // a door that did not end in order
    if (errno == EAGAIN)
      Unanswered(n, "unresponsive", "the door takes no connections (stopped or hung?)");
    else if (errno == EACCES || errno == EPERM)
      Unanswered(n, "denied", std::string("permission denied: ") + std::strerror(errno));
    else
      Unanswered(n, "other", std::strerror(errno));
    return true;
  }
  std::string h = console::HelloMessage(console::Mode::Status);
  if (::send(n.fd.Get(), h.data(), h.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(h.size())) {
    Unanswered(n, "other", std::string("cannot ask: ") + std::strerror(errno));
    n.fd.Reset();
  }
  return true;
}

// Takes what the door sent; false once its answer (or its end) is in.
bool TakeAnswer(NodeLine& n) {
  char buf[8192];
  ssize_t got = ::recv(n.fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) {
    Unanswered(n, "other", "the console closed without an answer");
    return false;
  }
  n.in.Feed(buf, size_t(got));
  char type;
  std::string payload;
  while (n.in.Next(type, payload)) {
    if (type == console::msg::kStatus) {
      n.status = console::ParseStatus(payload);
      if (!n.status) Unanswered(n, "other", "the door's answer does not read as a status");
      return false;
    }
    if (type == console::msg::kReason) n.reason = console::ParseReason(payload);
    if (type == console::msg::kEnd) {
      using console::EndReason;
      const std::string& text = payload;
      if (n.reason == EndReason::DoorEnded) n.gone = true;
      else if (n.reason == EndReason::NotTheUser) Unanswered(n, "denied", "permission denied: " + text);
      else if (n.reason == EndReason::Full) Unanswered(n, "busy", text);
      else Unanswered(n, "other", text);
      return false;
    }
  }
  return true;
}

// Every door asked at once, so that the answer comes within one deadline
// however many doors do not answer.
void AskAll(std::vector<NodeLine>& lines) {
  long long deadline = MonotonicNowMs() + kAnswerWithinMs;
  for (;;) {
    std::vector<pollfd> p;
    std::vector<NodeLine*> asked;
    for (NodeLine& n : lines)
      if (n.fd) {
        p.push_back({n.fd.Get(), POLLIN, 0});
        asked.push_back(&n);
      }
    if (p.empty()) return;
    int left = int(std::max(0LL, deadline - MonotonicNowMs()));
    int r = left == 0 ? 0 : ::poll(p.data(), p.size(), left);
    if (r < 0 && errno == EINTR) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      NodeLine& n = *asked[i];
      if (r > 0 && (p[i].revents == 0 || TakeAnswer(n))) continue;
      if (r <= 0)
        Unanswered(n, "unresponsive",
                   "the door did not answer within " + std::to_string(kAnswerWithinMs / 1000) + " s (stopped or hung?)");
      n.fd.Reset();
    }
  }
}

// The node of a socket named node<N>.sock, or 0.
int NodeOfSocketName(const std::string& name) {
  if (name.rfind("node", 0) != 0 || name.size() < 10 || name.compare(name.size() - 5, 5, ".sock") != 0) return 0;
  std::string digits = name.substr(4, name.size() - 9);
  if (digits.empty() || digits[0] == '0') return 0;  // the names the doors give their sockets
  return int(pc::host::ParseWholeNumber(digits, 1, kMaxNodes).value_or(0));
}

std::string LocalTime(int64_t unixSeconds) {
  std::time_t t = std::time_t(unixSeconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

const char* SysopText(const console::Status& s) {
  return s.keyboard ? "keyboard" : s.watchers > 0 ? "watching" : "none";
}

}  // namespace

std::string ConsoleDir(const std::string& bbsDir) { return bbsDir + "/CONSOLE"; }

std::string ConsoleSocket(const std::string& bbsDir, int node) {
  return ConsoleDir(bbsDir) + "/node" + std::to_string(node) + ".sock";
}

bool ReadConsoleMessage(int fd, console::MessageReader& in, char& type, std::string& payload, long long deadlineMs) {
  while (!in.Next(type, payload)) {
    int left = int(std::max(0LL, deadlineMs - MonotonicNowMs()));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in.Feed(buf, size_t(n));
  }
  return true;
}

int ParseNode(const std::string& text) {
  std::optional<long long> v = pc::host::ParseWholeNumber(text, 1, kMaxNodes);
  if (!v) throw UsageFailure("node " + EscapeBytes(text) + ": give a node number from 1 to " + std::to_string(kMaxNodes));
  return int(*v);
}

int CmdNodes(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  (void)err;
  CommandLine cl = ParseCommandLine(args, {}, {"--json"});
  if (cl.help) {
    out << kNodesHelp;
    return kExitOk;
  }
  if (!cl.positional.empty() && cl.positional[0] == "add") {
    if (cl.positional.size() != 3 || cl.Has("--json")) throw UsageFailure("nodes add takes DIR and N (sysx nodes --help)");
    const std::string& t = cl.positional[2];
    std::optional<long long> n = pc::host::ParseWholeNumber(t, 1, kMaxNodes - 1);
    if (!n)
      throw UsageFailure("nodes add " + cl.positional[1] + " " + t + ": give how many nodes to add, 1 to " +
                         std::to_string(kMaxNodes - 1));
    return AddNodes(AbsolutePath(cl.positional[1]), int(*n), out);
  }
  if (cl.positional.size() != 1) throw UsageFailure("nodes takes one BBS directory (sysx nodes --help)");
  std::string dir = AbsolutePath(cl.positional[0]);
  if (!IsDirectory(dir)) throw Failure("no BBS directory at " + dir);

  // No console directory: no door of this tree serves a console. One that
  // cannot be read says nothing either way, and an empty list would say
  // that no door runs.
  std::vector<int> nodes;
  if (DIR* d = ::opendir(ConsoleDir(dir).c_str())) {
    while (dirent* e = ::readdir(d))
      if (int n = NodeOfSocketName(e->d_name)) nodes.push_back(n);
    ::closedir(d);
  } else if (errno != ENOENT) {
    int saved = errno;
    struct stat st;
    std::string owner = ::stat(ConsoleDir(dir).c_str(), &st) == 0 && st.st_uid != ::geteuid()
                            ? " (the consoles are uid " + std::to_string(st.st_uid) + "'s: ask as that user)"
                            : "";
    throw Failure("cannot look for the doors of " + dir + ": " + ConsoleDir(dir) + ": " + std::strerror(saved) +
                  owner);
  }
  // An empty list from a directory that is no tree would read as "no door
  // runs" where the sysop named the wrong place.
  if (nodes.empty() && NodesInTree(dir).empty())
    throw Failure(dir + " is not a BBS tree (it has no CONFIG.<n>): give the directory sysx init made");
  std::sort(nodes.begin(), nodes.end());
  std::vector<NodeLine> lines(nodes.size());
  size_t count = 0;
  for (int n : nodes) {
    lines[count].node = n;
    if (Ask(lines[count], ConsoleSocket(dir, n))) ++count;
  }
  lines.resize(count);
  AskAll(lines);
  lines.erase(std::remove_if(lines.begin(), lines.end(), [](const NodeLine& n) { return n.gone; }), lines.end());

  bool json = cl.Has("--json");
  if (json) out << "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    const NodeLine& n = lines[i];
    if (json) {
      out << (i ? ",\n " : "\n ") << "{\"node\": " << n.node;
      if (const auto& s = n.status) {
        out << ", \"name\": " << JsonCp437(s->callerName) << ", \"since\": \"" << LocalTime(s->since)
            << "\", \"sinceUnix\": " << s->since << ", \"left\": " << s->secondsLeft << ", \"sysop\": \""
            << SysopText(*s) << "\", \"watchers\": " << int(s->watchers);
        if (NodeBoard b = NodeBoardOf(dir, n.node); !b.tag.empty())
          out << ", \"board\": " << JsonString(b.tag) << ", \"boardName\": " << JsonString(b.name);
        out << "}";
      } else {
        out << ", \"status\": \"" << n.state << "\", \"since\": \"" << LocalTime(n.since)
            << "\", \"sinceUnix\": " << n.since << ", \"why\": " << JsonString(n.why) << "}";
      }
    } else if (const auto& s = n.status) {
      out << n.node << " name=\"" << ShownCp437(s->callerName) << "\" since=" << LocalTime(s->since)
          << " left=" << s->secondsLeft << " sysop=" << SysopText(*s) << " watchers=" << int(s->watchers);
      if (NodeBoard b = NodeBoardOf(dir, n.node); !b.tag.empty())
        out << " board=" << b.tag << " board-name=\"" << ShownUtf8(b.name) << "\"";
      out << "\n";
    } else {
      out << n.node << " status=" << n.state << " since=" << LocalTime(n.since) << " why=\"" << ShownUtf8(n.why)
          << "\"\n";
    }
  }
  if (json) out << (lines.empty() ? "]\n" : "\n]\n");
  return kExitOk;
}

}  // namespace sysx
