// sysx door: Vistorg run by another BBS program, from the drop file that
// board wrote. sysx keeps a System/X tree for the board, writes the node's
// configuration and drop file from the foreign one, runs the door with the
// caller's line, logs the call, gives the time left back and passes the
// door's exit code on.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "bbs/command_line.h"
#include "bbs/ways_in/transport_pump.h"
#include "edges/signal_wake.h"
#include "edges/unique_fd.h"
#include "bbs/serve/door_runner.h"
#include "bbs/bridge/drop_formats.h"
#include "bbs/serve/node_lock.h"
#include "bbs/serve/serve_nodes.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/console/console_paths.h"
#include "bbs/tree/call_log.h"
#include "bbs/tree/records.h"
#include "bbs/tree/sample_tree.h"

namespace sysx {

namespace {

const char kDoorHelp[] =
    "Usage: sysx door --drop PATH [--format door32|doorsys|dorinfo] [--tree DIR]\n"
    "                 [--node N] [--com N=DEVICE]... [--stdio] [--utf8]\n"
    "                 [--real-name] [--door PATH]\n"
    "\n"
    "Runs the door for a caller of another BBS program, from the drop file that\n"
    "board wrote for it: DOOR32.SYS, DOOR.SYS (52 lines, or the older 31) or\n"
    "DORINFO1.DEF. sysx keeps a System/X tree for the board (made on first use\n"
    "as sysx init makes one), writes node N's CONFIG.N and NODEn/SXDOOR.N from\n"
    "the drop file, runs \"vistorg N\" in the tree's DOORS directory with the\n"
    "caller's line, adds the call to the tree's last-call log, which every\n"
    "later caller's bulletin shows, and ends with the door's exit code.\n"
    "DOOR.SYS gets the caller's time left back (lines 18 and 19).\n"
    "\n"
    "The caller's line:\n"
    "  DOOR32.SYS, comm type 2  the inherited telnet socket of line 2, as\n"
    "                           fd:HANDLE,telnet (the board has negotiated)\n"
    "  DOOR32.SYS, comm type 1  the inherited serial descriptor of line 2\n"
    "  a COM port (DOOR.SYS line 1, DORINFO1.DEF line 4)  the device --com maps\n"
    "  COM0, comm type 0        a caller at the board's console: no line\n"
    "  --stdio                  the caller on standard input and output, for\n"
    "                           boards that run doors that way; the sysop's\n"
    "                           view is then only on the console socket\n"
    "                           (sysx attach TREE N)\n"
    "\n"
    "A drop file that is missing, short or holds what its format does not\n"
    "allow ends sysx with status 1 and the file, the line and what belongs\n"
    "there, before anything is written or the door runs.\n"
    "\n"
    "  --drop PATH      the board's drop file\n"
    "  --format F       its format, when its name (door32.sys, door.sys,\n"
    "                   dorinfo*.def, any case) and its lines do not tell\n"
    "  --tree DIR       the board's System/X tree (default\n"
    "                   $XDG_DATA_HOME/vistorg/tree, or ~/.local/share/vistorg/tree)\n"
    "  --node N         the node, 1 to 255 (default: the drop file's; DORINFOn.DEF's\n"
    "                   n, else 1)\n"
    "  --com N=DEVICE   the device behind the board's COM port N, e.g.\n"
    "                   --com 1=/dev/ttyS0 (may be given for several ports)\n"
    "  --stdio          take the caller on standard input and output\n"
    "  --utf8           the caller's terminal speaks UTF-8, not code page 437\n"
    "  --real-name      log the caller's real name, not the alias the drop\n"
    "                   file gives (DOOR32.SYS line 7, DOOR.SYS line 36)\n"
    "  --door PATH      the door (default: vistorg beside sysx)\n";

struct BridgeOptions {
  std::string dropPath;
  std::string tree;
  std::string door;
  std::map<int, std::string> com;
  int node = 0;
  bool haveFormat = false;
  DropFormat format = DropFormat::Door32;
  bool stdio = false, utf8 = false, realName = false;
};

// --com may be given once per port, which the option parser's one value an
// option cannot hold: those are taken out first.
std::vector<std::string> TakeComMaps(const std::vector<std::string>& args, std::map<int, std::string>& com) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "--com") {
      if (i + 1 >= args.size()) throw UsageFailure("--com needs N=DEVICE, e.g. --com 1=/dev/ttyS0");
      value = args[++i];
    } else if (args[i].rfind("--com=", 0) == 0) {
      value = args[i].substr(6);
    } else {
      if (args[i] == "--") {
        rest.insert(rest.end(), args.begin() + long(i), args.end());
        break;
      }
      rest.push_back(args[i]);
      continue;
    }
    size_t eq = value.find('=');
    int port = eq == 1 && value[0] >= '1' && value[0] <= '8' ? value[0] - '0' : 0;
    if (port == 0 || eq + 1 >= value.size())
      throw UsageFailure("--com " + EscapeBytes(value) + ": give N=DEVICE, N a COM port from 1 to 8, e.g. 1=/dev/ttyS0");
    com[port] = value.substr(eq + 1);
  }
  return rest;
}

std::string DefaultTree() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/vistorg/tree";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/vistorg/tree";
  throw UsageFailure("no place for the board's tree: HOME and XDG_DATA_HOME are not set; give --tree DIR");
}

BridgeOptions ParseOptions(const std::vector<std::string>& args, bool& help) {
  BridgeOptions o;
  std::vector<std::string> rest = TakeComMaps(args, o.com);
  CommandLine cl = ParseCommandLine(rest, {"--drop", "--format", "--tree", "--node", "--door"},
                                    {"--stdio", "--utf8", "--real-name"});
  help = cl.help;
  if (help) return o;
  if (!cl.positional.empty()) throw UsageFailure("door takes no arguments but its options (sysx door --help)");
  if (!cl.Has("--drop") || cl.Value("--drop").empty()) throw UsageFailure("door needs --drop PATH (sysx door --help)");
  o.dropPath = cl.Value("--drop");
  if (cl.Has("--format")) {
    if (!DropFormatByName(cl.Value("--format"), o.format))
      throw UsageFailure("--format " + EscapeBytes(cl.Value("--format")) + ": the formats are door32, doorsys, dorinfo");
    o.haveFormat = true;
  }
  if (cl.Has("--node")) o.node = ParseNode(cl.Value("--node"));
  o.tree = AbsolutePath(cl.Has("--tree") ? cl.Value("--tree") : DefaultTree());
  o.door = cl.Has("--door") ? AbsolutePath(cl.Value("--door")) : DefaultDoor();
  o.stdio = cl.Has("--stdio");
  o.utf8 = cl.Has("--utf8");
  o.realName = cl.Has("--real-name");
  return o;
}

// The line of the drop file that gives the node, for errors about it.
int NodeLine(DropFormat f) { return f == DropFormat::Door32 ? 11 : f == DropFormat::DoorSys ? 4 : 0; }

int ChooseNode(const BridgeOptions& o, const ForeignDrop& d) {
  if (o.node != 0) return o.node;
  if (d.format == DropFormat::DorInfo) {
    // DORINFOn.DEF names its node; DORINFO.DEF and the like are node 1.
    std::string base = o.dropPath.substr(o.dropPath.find_last_of('/') + 1);
    return base.size() == 12 && base[7] >= '1' && base[7] <= '9' ? base[7] - '0' : 1;
  }
  if (d.node < 1 || d.node > kMaxNodes)
    throw Failure(o.dropPath + " line " + std::to_string(NodeLine(d.format)) + ": expected a node from 1 to " +
                  std::to_string(kMaxNodes) + ", found " + std::to_string(d.node) +
                  " (give the node the door should use with --node N)");
  return d.node;
}

// What the door is given as the caller's line.
struct DoorLine {
  int fd = -1;          // the descriptor that becomes the door's fd 3; -1: none
  std::string options;  // after fd:3 (",telnet", ",utf8")
  std::string setting;  // with no descriptor: a line the door opens (tty:...), "" for no line
  bool stdio = false;   // the caller is on sysx's standard input and output
  bool relay = false;   // ...which are two files: sysx carries the bytes
  int comPort = 0;      // the UART the line is attached to

  bool Local() const { return fd < 0 && setting.empty(); }
};

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

DoorLine ChooseLine(const BridgeOptions& o, const ForeignDrop& d, uint8_t configComPort) {
  DoorLine line;
  line.comPort = d.link == CallerLink::ComPort ? d.comPort
                 : configComPort >= 1 && configComPort <= 8 ? configComPort
                                                             : 1;
  std::string options = o.utf8 ? ",utf8" : "";
  if (o.stdio) {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) != 0 || ::fstat(STDOUT_FILENO, &st) != 0)
      throw Failure("--stdio: standard input or output is not open");
    line.stdio = true;
    line.relay = !SameFile(STDIN_FILENO, STDOUT_FILENO);
    line.fd = STDIN_FILENO;
    line.options = options;
    return line;
  }
  switch (d.link) {
    case CallerLink::Local: return line;
    case CallerLink::SocketHandle:
    case CallerLink::SerialHandle: {
      struct stat st;
      std::string where = o.dropPath + " line 2: ";
      if (::fstat(d.handle, &st) != 0)
        throw Failure(where + "the handle " + std::to_string(d.handle) +
                      " is not an open descriptor of sysx; the board must let the door inherit the caller's "
                      "connection");
      bool socket = d.link == CallerLink::SocketHandle;
      if (socket) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (!S_ISSOCK(st.st_mode) || ::getpeername(d.handle, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
          throw Failure(where + "the handle " + std::to_string(d.handle) +
                        " is not a connected socket (line 1 says the caller came by telnet)");
      }
      line.fd = d.handle;
      line.options = (socket ? ",telnet" : "") + options;
      return line;
    }
    case CallerLink::ComPort: {
      auto it = o.com.find(d.comPort);
      std::string where = o.dropPath + " line " + (d.format == DropFormat::DoorSys ? "1" : "4") + ": ";
      if (it == o.com.end())
        throw Failure(where + "the caller is on COM" + std::to_string(d.comPort) + "; say which device that is with --com " +
                      std::to_string(d.comPort) + "=/dev/ttyS" + std::to_string(d.comPort - 1) +
                      ", or give --stdio when the board hands the door the caller on standard input and output");
      if (!PathExists(it->second)) throw Failure("--com " + std::to_string(d.comPort) + "=" + it->second + ": no such device");
      line.setting = "tty:" + it->second + options;
      return line;
    }
  }
  return line;
}

// A text from the board goes into records every later caller's bulletin
// shows, where "@" starts a colour code or a token and Ctrl-A a pause: those
// and the other control bytes become "?", and the text is cut to its field.
std::string RecordText(const std::string& text, size_t capacity) {
  std::string s = text.substr(0, capacity);
  for (char& c : s)
    if (c == '@' || uint8_t(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

size_t Capacity(const door::RecordLayout& l, const char* field) { return door::CountedCapacity(*FindField(l, field)); }

void Set(std::vector<uint8_t>& rec, const door::RecordLayout& l, const char* field, const std::string& value) {
  AssignField(rec.data(), *FindField(l, field), value);
}

std::string CallerName(const BridgeOptions& o, const ForeignDrop& d) {
  return !o.realName && !d.alias.empty() ? d.alias : d.realName.empty() ? d.alias : d.realName;
}

// The status bar's second line: where the caller is from, and the board.
std::string CallerInfo(const ForeignDrop& d) {
  std::string info = d.location;
  std::string board = d.bbsName;
  if (!d.sysopName.empty()) board += (board.empty() ? "sysop " : ", sysop ") + d.sysopName;
  if (!board.empty()) info += (info.empty() ? "" : " | ") + board;
  return info;
}

int32_t DoorBaud(int32_t baud) { return baud <= 0 ? 0 : baud < 110 ? 110 : baud > 115200 ? 115200 : baud; }

struct NodeFiles {
  std::string configPath, dropDir, dropPath;
  std::vector<uint8_t> config, drop;
};

// Node n's configuration and drop file for this caller, on top of what the
// tree holds, so the sysop's colours, macros and flags stay.
NodeFiles PlanNodeFiles(const std::string& tree, int node, const BridgeOptions& o, const ForeignDrop& d,
                        DoorLine& line) {
  NodeFiles f;
  f.configPath = tree + "/CONFIG." + std::to_string(node);
  f.dropDir = tree + "/NODE" + std::to_string(node);
  f.dropPath = f.dropDir + "/SXDOOR." + std::to_string(node);
  if (PathExists(f.configPath)) f.config = ReadWholeFile(f.configPath);
  if (f.config.size() < door::kConfigSize) {
    auto sample = SampleConfig(node);
    f.config.assign(sample.begin(), sample.end());
  }
  const door::RecordLayout& cl = door::ConfigLayout();
  line = ChooseLine(o, d, f.config[FindField(cl, "comPort")->offset]);
  Set(f.config, cl, "dropFileDir", "..\\NODE" + std::to_string(node));
  Set(f.config, cl, "comPort", std::to_string(line.comPort));

  if (PathExists(f.dropPath)) f.drop = ReadWholeFile(f.dropPath);
  const door::RecordLayout& dl = door::DropFileLayout();
  if (f.drop.size() < door::kDropFileSize) {
    f.drop.assign(door::kDropFileSize, 0);
    Set(f.drop, dl, "statusBarOn", "1");
  }
  bool local = line.Local();
  Set(f.drop, dl, "callerName", RecordText(CallerName(o, d), Capacity(dl, "callerName")));
  Set(f.drop, dl, "callerInfo", RecordText(CallerInfo(d), Capacity(dl, "callerInfo")));
  Set(f.drop, dl, "securityLevel", std::to_string(std::min(d.security, 255)));
  Set(f.drop, dl, "ulCount", std::to_string(d.uploads));
  Set(f.drop, dl, "dlCount", std::to_string(d.downloads));
  Set(f.drop, dl, "ulAmount", std::to_string(d.uploadedK));
  Set(f.drop, dl, "dlAmount", std::to_string(d.downloadedK));
  Set(f.drop, dl, "secondsLeft", std::to_string(d.secondsLeft));
  Set(f.drop, dl, "termType", d.ansi ? "ANS" : "ASC");
  Set(f.drop, dl, "localLogin", local ? "1" : "0");
  Set(f.drop, dl, "baudRate", std::to_string(local ? 0 : DoorBaud(d.lineBaud)));
  Set(f.drop, dl, "carrierDropped", "0");
  Set(f.drop, dl, "sysopChatted", "0");
  Set(f.drop, dl, "wantsChat", "0");
  return f;
}

// Holds the tree's lock from the making of the tree to the writing of the
// node's files, so two callers arriving at a new board at once make it once.
struct TreeLock {
  pc::host::UniqueFd fd;
  explicit TreeLock(const std::string& tree) : fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd) throw Failure("cannot open " + tree + ": " + std::strerror(errno));
    while (::flock(fd.Get(), LOCK_EX) != 0)
      if (errno != EINTR) throw Failure("cannot lock " + tree + ": " + std::strerror(errno));
  }
};

void MakeDirs(const std::string& path) {
  std::string sofar;
  for (size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    sofar = path.substr(0, at);
    if (!IsDirectory(sofar) && ::mkdir(sofar.c_str(), 0777) != 0 && errno != EEXIST)
      throw Failure("cannot make the directory " + sofar + ": " + std::strerror(errno));
  }
}

// The tree as sysx init makes it, on the first call, with an empty log:
// the bulletin shows the board's own callers who ran the door, and only
// them.
void EnsureTree(const std::string& tree, std::ostream& err) {
  if (PathExists(tree + "/DATA/LASTCALL.DAT") || !NodesInTree(tree).empty()) return;
  std::ostringstream out, initErr;
  if (CmdInit({tree, "--no-calls"}, out, initErr) != kExitOk)
    throw Failure("cannot make the tree " + tree + ": " + initErr.str());
  err << "sysx: made the board's tree " << tree << "\n";
}

// Carries bytes between sysx's standard input and output and the door's
// end of a socket pair, for a board that gives the door two files (pipes)
// where the door takes one connection. The end of input is the caller's
// hang-up; the door's end closing ends the relay.
class StdioRelay final : public PumpedStream {
 public:
  StdioRelay() : PumpedStream(CallerHints{}) { Start(); }
  ~StdioRelay() override { Finish(); }

 private:
  // Standard output may be a blocking pipe, which the relay must not make
  // non-blocking for the board that shares it: it is written only once
  // poll finds room, at most what a pipe then takes without waiting.
  static constexpr size_t kOutputChunk = PIPE_BUF;
  // A door that takes no key for this long has its input ended.
  static constexpr long long kInputWaitMs = kGraceMs * 100LL;

  int Want(std::vector<pollfd>& fds) override {
    fds.push_back({toOutput_.empty() && !doorDone_ ? FarFd() : -1, POLLIN, 0});
    fds.push_back({toOutput_.empty() ? -1 : STDOUT_FILENO, POLLOUT, 0});
    fds.push_back({inputOpen_ && toDoor_.empty() ? STDIN_FILENO : -1, POLLIN, 0});
    fds.push_back({toDoor_.empty() ? -1 : FarFd(), POLLOUT, 0});
    return toDoor_.empty() ? -1 : int(std::max(0LL, inputBy_ - MonotonicNowMs()));
  }

  bool Step(const pollfd* p) override {
    if (p[0].revents && !FromDoor()) doorDone_ = true;
    if (p[1].revents && !ToOutput()) return false;
    if (p[2].revents && !FromInput()) EndInput();
    if (!toDoor_.empty() && !SendSome(FarFd(), toDoor_)) EndInput();
    if (!toDoor_.empty() && MonotonicNowMs() >= inputBy_) EndInput();
    return !(doorDone_ && toOutput_.empty());
  }

  // What the door wrote, held for standard output; false once the door's
  // end is closed.
  bool FromDoor() {
    char buf[4096];
    ssize_t n = ::read(FarFd(), buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    toOutput_.append(buf, size_t(std::max<ssize_t>(n, 0)));
    return n > 0;
  }
  // False once standard output is gone. A socket (socat's, most often) is
  // sent to without waiting and without SIGPIPE; anything else written.
  bool ToOutput() {
    ssize_t n = ::send(STDOUT_FILENO, toOutput_.data(), toOutput_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(STDOUT_FILENO, toOutput_.data(), std::min(toOutput_.size(), kOutputChunk));
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    toOutput_.erase(0, size_t(n));
    return true;
  }
  // What the caller typed, held for the door; false at the end of the input.
  bool FromInput() {
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    toDoor_.append(buf, size_t(std::max<ssize_t>(n, 0)));
    inputBy_ = MonotonicNowMs() + kInputWaitMs;
    return n > 0;
  }
  void EndInput() {
    if (!inputOpen_) return;
    inputOpen_ = false;
    toDoor_.clear();
    ::shutdown(FarFd(), SHUT_WR);
  }

  std::string toOutput_, toDoor_;
  bool inputOpen_ = true, doorDone_ = false;
  long long inputBy_ = 0;
};

volatile std::sig_atomic_t gStop = 0;
int gWakeWrite = -1;

// The board ending sysx (a caller it lost, its own shutdown) ends the door
// as its sysop's Alt-X would, so the door still writes its files.
void OnStop(int) {
  gStop = 1;
  pc::host::SignalWake::Notify(gWakeWrite);
}

// The door's end wakes the runner's wait.
void OnChild(int) { pc::host::SignalWake::Notify(gWakeWrite); }

// Runs the door on the caller's line, with SIGTERM and SIGHUP passed on to
// it; its wait status, or -1 with problem set.
int RunBridgedDoor(const NodeFiles& files, const DoorSettings& settings, int node, const DoorLine& line,
                   int lockFd, std::string& problem) {
  NodeSetup setup;
  setup.node = node;
  setup.comPort = line.comPort;
  setup.dropFile = files.dropPath;
  setup.lockFd = lockFd;
  DoorStreams streams;
  // With the caller on standard input and output those are the line's
  // alone; otherwise the door has the board's, as a door the board ran
  // itself would (the sysop at the console sees the local caller there).
  streams.inheritInOut = !line.stdio;
  streams.inheritErr = true;
  streams.lineSetting = line.fd < 0 ? line.setting : "";

  std::unique_ptr<StdioRelay> relay;
  int lineFd = line.fd;
  if (line.relay) {
    relay = std::make_unique<StdioRelay>();
    lineFd = relay->Fd();
  }
  pc::host::SignalWake wake;
  wake.Open();  // without it the runner still sees the flag, at its next look
  gStop = 0;
  gWakeWrite = wake.WriteFd();
  struct sigaction oldTerm {}, oldHup {}, oldChild {};
  ::sigaction(SIGTERM, nullptr, &oldTerm);
  ::sigaction(SIGHUP, nullptr, &oldHup);
  ::sigaction(SIGCHLD, nullptr, &oldChild);
  pc::host::CatchSignal(SIGTERM, OnStop, false);
  pc::host::CatchSignal(SIGHUP, OnStop, false);
  pc::host::CatchSignal(SIGCHLD, OnChild, false);
  int status = RunDoor(setup, settings, lineFd, line.options, StopSignal{&gStop, wake.ReadFd()}, problem, streams);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::sigaction(SIGCHLD, &oldChild, nullptr);
  gWakeWrite = -1;
  wake.Close();
  relay.reset();  // what the door wrote last goes out; the relay ends with the door's end
  return status;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitFailed;
}

}  // namespace

namespace {

// The other board's drop file read and checked, before anything is written.
struct BridgedCall {
  std::vector<uint8_t> dropBytes;
  DropFormat format;
  ForeignDrop drop;
  int node = 0;
};

BridgedCall ReadBridgedCall(BridgeOptions& o) {
  BridgedCall c;
  c.dropBytes = ReadWholeFile(o.dropPath);
  std::vector<std::string> lines = DropLines(c.dropBytes);
  c.format = o.format;
  if (!o.haveFormat && !DropFormatByFileName(o.dropPath, c.format) && !DropFormatByContents(lines, c.format))
    throw Failure(o.dropPath + ": cannot tell which drop file this is from its name or its lines; give --format "
                  "door32, doorsys or dorinfo");
  c.drop = ParseForeignDrop(o.dropPath, lines, c.format);
  c.node = ChooseNode(o, c.drop);
  if (::access(o.door.c_str(), X_OK) != 0)
    throw Failure("cannot run the door " + o.door + ": " + std::strerror(errno) + " (give --door PATH)");
  if (PathExists(o.tree) && !IsDirectory(o.tree)) throw Failure(o.tree + " exists and is not a directory");
  ChooseLine(o, c.drop, 0);  // refuses a handle or a port the door could not use
  return c;
}

// The node is this door's from before its files are written to the end of
// its run; a node another door runs on is refused.
NodeLock WriteNodeFiles(BridgeOptions& o, const BridgedCall& c, DoorLine& line, NodeFiles& files, std::ostream& err) {
  MakeDirs(o.tree);
  TreeLock lock(o.tree);
  EnsureTree(o.tree, err);
  bool busy = false;
  std::string why;
  NodeLock nodeLock = TryLockNode(o.tree, c.node, busy, why);
  if (!nodeLock.held()) throw Failure("node " + std::to_string(c.node) + ": " + why + "; the door is not run");
  files = PlanNodeFiles(o.tree, c.node, o, c.drop, line);
  MakeDirs(files.dropDir);
  WriteFileAtomically(files.configPath, files.config);
  WriteFileAtomically(files.dropPath, files.drop);
  return nodeLock;
}

// The call in the tree's log, from what the door left in the node's drop
// file: the time left, and what happened on the call.
void LogBridgedCall(const BridgeOptions& o, const BridgedCall& c, const DoorLine& line, bool haveAfter,
                    const door::DropFileRecord& after, std::time_t start, std::time_t end, std::ostream& err) {
  CallEntry call;
  const door::RecordLayout& ll = door::CallRecordLayout();
  call.name = RecordText(CallerName(o, c.drop), Capacity(ll, "userName"));
  call.group = RecordText(c.drop.location, Capacity(ll, "groupLocation"));
  call.timeOn = ClockText(start);
  call.timeOff = ClockText(end);
  call.baud = line.Local() ? "Local" : SpeedText(c.drop.callerBaud);
  if (haveAfter) {
    call.lostCarrier = after.carrierDropped != 0;
    call.chatSysop = after.sysopChatted != 0;
  }
  try {
    AppendCall(o.tree, call);
  } catch (const Failure& f) {
    err << "sysx: the call is not logged: " << f.what() << "\n";
  }
}

// The other board's drop file gets the time the caller has left.
void GiveBackTimeLeft(const BridgeOptions& o, const BridgedCall& c, const door::DropFileRecord& after,
                      std::ostream& err) {
  std::vector<uint8_t> updated;
  if (!WriteBackTimeLeft(c.format, c.dropBytes, after.secondsLeft, updated)) return;
  try {
    WriteFileAtomically(o.dropPath, updated);
  } catch (const Failure& f) {
    err << "sysx: the time left is not given back: " << f.what() << "\n";
  }
}

}  // namespace

int CmdDoor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool help = false;
  BridgeOptions o = ParseOptions(args, help);
  if (help) {
    out << kDoorHelp;
    return kExitOk;
  }
  BridgedCall c = ReadBridgedCall(o);
  DoorLine line;
  NodeFiles files;
  NodeLock nodeLock = WriteNodeFiles(o, c, line, files, err);

  DoorSettings settings;
  settings.dir = o.tree;
  settings.door = o.door;
  // The door keeps at most 80 characters of SYSTEM; from DIR/DOORS the
  // parent directory names the same tree in three.
  settings.system = o.tree.size() + 1 > 80 ? "../" : o.tree + "/";
  settings.consoles = PrepareConsoleDir(o.tree, err);

  ::signal(SIGPIPE, SIG_IGN);
  std::time_t start = std::time(nullptr);
  std::string problem;
  int status = RunBridgedDoor(files, settings, c.node, line, nodeLock.fd(), problem);
  std::time_t end = std::time(nullptr);
  if (status < 0) throw Failure(problem);
  RemoveStaleConsole(NodeSetup{c.node, line.comPort, files.dropPath}, settings);

  door::DropFileRecord after;
  bool haveAfter = ReadBackDropFile(files.dropPath, after);
  LogBridgedCall(o, c, line, haveAfter, after, start, end, err);
  if (haveAfter) GiveBackTimeLeft(o, c, after, err);
  return ExitCodeOf(status);
}

}  // namespace sysx
