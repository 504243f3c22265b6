// sysx serve: the BBS's telnet front end. The main process listens and hands
// out nodes; each caller gets a process of its own that negotiates, asks the
// name, writes the node's drop file, runs the door with the caller's socket
// as its line, reads the drop file back and logs the call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <iostream>
#include <algorithm>
#include <map>
#include <sstream>

#include "platform/dos_names.h"
#include "platform/host/host_files.h"
#include "tools/sysx/charset.h"
#include "platform/host/console_protocol.h"
#include "tools/sysx/command_line.h"
#include "tools/sysx/sysx.h"
#include "tools/sysx/serve_log.h"
#include "tools/sysx/telnet_caller.h"

extern char** environ;

namespace sysx {

namespace {

const char kServeHelp[] =
    "Usage: sysx serve DIR --listen HOST:PORT [--door PATH] [--nodes-from-tree | --nodes N | --nodes A-B]\n"
    "                  [--baud B] [--time SECONDS] [--login-timeout SECONDS]\n"
    "                  [--max-callers N] [--max-per-address N] [--charset auto|cp437|utf8]\n"
    "\n"
    "Answers telnet callers for the BBS tree in DIR (see sysx init). Each caller\n"
    "gets a free node: the name is asked, the node's drop file written, and the\n"
    "door run as \"PATH NODE\" in DIR/DOORS with SYSTEM=DIR/ and the caller's\n"
    "connection as its line (VISTORG_COM<comPort>=fd:N,telnet, and ,utf8 for a\n"
    "caller whose terminal speaks UTF-8). When the door\n"
    "ends, the call goes into DIR/DATA/LASTCALL.DAT and the caller is let go.\n"
    "A node is busy while a caller is on it; with every node busy a caller is\n"
    "told so. One line per call on standard output. SIGINT or SIGTERM: no new\n"
    "callers; running doors are asked to end (SIGTERM) and waited for.\n"
    "\n"
    "Node 1 is the sysop's own, for the local login at the console: callers get\n"
    "the other nodes unless --nodes names node 1 too.\n"
    "\n"
    "Every door serves its console at DIR/CONSOLE/node<N>.sock (a directory only\n"
    "this user may enter): \"sysx nodes DIR\" lists the nodes in use and\n"
    "\"sysx attach DIR N\" shows node N's screen and takes its sysop keys.\n"
    "\n"
    "  --listen HOST:PORT  where to listen, e.g. 127.0.0.1:2323 (port 0: any free\n"
    "                      port; the first line of output names it)\n"
    "  --door PATH         the door (default: vistorg beside sysx)\n"
    "  --nodes-from-tree   serve every node but 1 that has a CONFIG.<n> (the default)\n"
    "  --nodes N           serve nodes 1 to N only\n"
    "  --nodes A-B         serve nodes A to B only\n"
    "  --baud B            the line speed written to the drop file, 110 to 115200\n"
    "                      (default 115200; 0: the port's own); the call log\n"
    "                      shows it in 5 characters, 115200 as 115k\n"
    "  --time SECONDS      each caller's time (default 3600)\n"
    "  --login-timeout SECONDS\n"
    "                      a caller who has not given a name this long after\n"
    "                      connecting is let go (default 60)\n"
    "  --max-callers N     callers at once, on nodes or being told the board is\n"
    "                      busy; beyond it a caller is told so at once (default:\n"
    "                      twice the nodes, at least 32)\n"
    "  --max-per-address N callers at once from one address (default 4)\n"
    "  --charset C         the characters of callers' terminals: cp437, utf8, or\n"
    "                      auto (the default): UTF-8 for the xterm, screen, tmux,\n"
    "                      linux and vt terminal types and for a client whose\n"
    "                      LANG or LC_ALL names UTF-8; code page 437 for ANSI,\n"
    "                      SyncTERM and the like, and when the client says nothing\n";

// Set from signal handlers, read by the loops.
volatile std::sig_atomic_t gStop = 0;
int gWakeWrite = -1;

void OnStopSignal(int) {
  gStop = 1;
  if (gWakeWrite >= 0) {
    int saved = errno;
    [[maybe_unused]] ssize_t r = ::write(gWakeWrite, "s", 1);
    errno = saved;
  }
}

void OnChildSignal(int) {
  if (gWakeWrite >= 0) {
    int saved = errno;
    [[maybe_unused]] ssize_t r = ::write(gWakeWrite, "c", 1);
    errno = saved;
  }
}

int gWakeRead = -1;

// A fresh wake pipe for this process; the handlers write to it.
void MakeWakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure(std::string("pipe: ") + std::strerror(errno));
  gWakeRead = p[0];
  gWakeWrite = p[1];
}

void Handle(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked call returns so the flag is seen
  ::sigaction(sig, &sa, nullptr);
}

std::string Stamp(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string Duration(std::time_t seconds) {
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%ldh%02ldm%02lds", long(seconds / 3600), long(seconds / 60 % 60),
                  long(seconds % 60));
  else
    std::snprintf(buf, sizeof buf, "%ldm%02lds", long(seconds / 60), long(seconds % 60));
  return buf;
}

// Whole lines to standard output through the log's writer (serve_log.h),
// so that lines of callers ending at once do not mix and a log that cannot
// be written holds nobody up.
void LogLine(const std::string& text) { ServeLog(Stamp(std::time(nullptr)) + " " + text); }

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

int Listen(const std::string& where, std::string& bound) {
  size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size())
    throw UsageFailure("--listen " + where + ": give HOST:PORT, e.g. 127.0.0.1:2323");
  std::string host = where.substr(0, colon), port = where.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The resolver wraps numbers above 65535 (99999 would serve on 34463);
  // 0 is kept, for "any free port".
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
    throw UsageFailure("--listen " + where + ": the port must be a number from 1 to 65535 (or 0 for any free port)");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) throw Failure("--listen " + where + ": " + ::gai_strerror(rc));
  std::string lastError = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A long queue: callers who come faster than processes start wait in it
    // rather than have their connection attempts dropped for a second.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      bound = PeerText(ss);
      ::freeaddrinfo(res);
      return fd;
    }
    lastError = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  throw Failure("cannot listen on " + where + ": " + lastError);
}

// A node's configuration as serve needs it, checked before any caller is
// put on the node.
struct NodeSetup {
  int node = 0;
  int comPort = 0;
  std::string dropFile;
};

// The BBS's names are written for the door: sysx finds them as the door
// does, through the same mapping of DOS names, from the door's working
// directory.
std::string HostName(const std::string& dosName, const std::string& doorsDir, const std::string& what) {
  pc::DosPlaces places{doorsDir, [](char drive) {
                         const char* mapped = std::getenv(pc::DriveVariable(drive).c_str());
                         return std::string(mapped ? mapped : "");
                       }};
  std::string host;
  int err = pc::MapDosPath(*pc::host::HostFileSystem(), places, dosName, true, host);
  if (err == 0) return host;
  if (dosName.size() >= 2 && dosName[1] == ':' && places.driveRoot(char(dosName[0] & ~0x20)).empty()) {
    char drive = char(dosName[0] & ~0x20);
    throw Failure("drive " + std::string(1, drive) + ": is not mapped (" + pc::DriveVariable(drive) + ")");
  }
  throw Failure(what + " " + dosName + ": no such directory");
}

NodeSetup LoadNode(const std::string& dir, int node) {
  std::string cfgPath = dir + "/CONFIG." + std::to_string(node);
  std::vector<uint8_t> cfg = ReadWholeFile(cfgPath);
  if (cfg.size() < door::kConfigSize)
    throw Failure(cfgPath + " is " + std::to_string(cfg.size()) + " bytes, shorter than a configuration (" +
                  std::to_string(door::kConfigSize) + ")");
  door::BbsConfigRecord rec;
  std::copy_n(cfg.begin(), door::kConfigSize, rec.raw.begin());
  door::DecodeConfig(rec);
  if (rec.comPort < 1 || rec.comPort > 8)
    throw Failure(cfgPath + ": comPort is " + std::to_string(rec.comPort) + "; a telnet line needs COM1 to COM8");
  NodeSetup s;
  s.node = node;
  s.comPort = rec.comPort;
  s.dropFile = HostName(rec.dropFileDir + "\\SXDOOR." + std::to_string(node), dir + "/DOORS",
                        cfgPath + ": the drop file");
  // A name from DOORS (..\NODE2) reads as the place it is in the log.
  s.dropFile = std::filesystem::path(s.dropFile).lexically_normal().string();
  return s;
}

struct ServeSettings {
  std::string dir;
  std::string door;
  std::string system;  // the SYSTEM value the door gets
  int32_t baud = 115200;
  int32_t seconds = 3600;
  int32_t loginSeconds = 60;
  int32_t maxCallers = 32;
  int32_t maxPerAddress = 4;
  CharsetChoice charset = CharsetChoice::Auto;
  bool consoles = false;  // DIR/CONSOLE is ready for the doors' console sockets
};

// The caller's drop file: the node's own file as the BBS left it, with this
// caller's name, time, speed and terminal, so bytes the door does not read
// keep what the sysop put there.
std::vector<uint8_t> CallerDropFile(const NodeSetup& n, const ServeSettings& s, const std::string& name,
                                    const std::string& peer, bool ansi) {
  std::vector<uint8_t> rec;
  if (PathExists(n.dropFile)) {
    try {
      rec = ReadWholeFile(n.dropFile);
    } catch (const Failure&) {
      rec.clear();
    }
  }
  rec.resize(door::kDropFileSize, 0);
  const door::RecordLayout& l = door::DropFileLayout();
  auto set = [&](const char* field, const std::string& v) { AssignField(rec.data(), *FindField(l, field), v); };
  set("callerName", name);
  set("callerInfo", ("Telnet from " + peer).substr(0, 170));
  set("secondsLeft", std::to_string(s.seconds));
  set("baudRate", std::to_string(s.baud));
  set("termType", ansi ? "ANS" : "ASC");
  set("localLogin", "0");
  set("carrierDropped", "0");
  set("sysopChatted", "0");
  set("wantsChat", "0");
  return rec;
}

// A door that was killed leaves its console socket behind; once nothing
// answers on it, it goes, so DIR/CONSOLE holds only the doors that run.
void RemoveStaleConsole(const NodeSetup& n, const ServeSettings& s) {
  if (!s.consoles) return;
  std::string path = ConsoleSocket(s.dir, n.node);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  int fd = pc::host::console::ConnectUnix(path);
  if (fd >= 0) {
    ::close(fd);  // a door answers there: not ours to remove
    return;
  }
  if (errno == ECONNREFUSED) ::unlink(path.c_str());
}

// DIR/CONSOLE, made or kept as a directory only this user may enter (the
// door refuses to serve its console anywhere else). False, said on err,
// when it cannot be: the doors then run without consoles.
bool PrepareConsoleDir(const std::string& dir, std::ostream& err) {
  std::string path = ConsoleDir(dir);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    err << "sysx: cannot make " << path << ": " << std::strerror(errno) << "; the doors run without consoles\n";
    return false;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)) {
    err << "sysx: " << path << " is not a directory of this user's alone; the doors run without consoles\n";
    return false;
  }
  return true;
}

// The nodes callers may get: --nodes N (1 to N) or A-B, else every node
// of the tree but node 1, which is the sysop's local login.
std::vector<int> WantedNodes(const CommandLine& cl, const std::string& dir) {
  std::vector<int> wanted;
  if (cl.Has("--nodes")) {
    std::string t = cl.Value("--nodes");
    size_t dash = t.find('-');
    int first = 1, last;
    auto number = [&](const std::string& part) {
      if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 3 ||
          std::stoi(part) < 1 || std::stoi(part) > kMaxNodes)
        throw UsageFailure("--nodes " + t + ": give N (nodes 1 to N) or A-B, node numbers 1 to " +
                           std::to_string(kMaxNodes));
      return std::stoi(part);
    };
    if (dash == std::string::npos) {
      last = number(t);
    } else {
      first = number(t.substr(0, dash));
      last = number(t.substr(dash + 1));
      if (last < first) throw UsageFailure("--nodes " + t + ": the first node comes before the last");
    }
    for (int i = first; i <= last; ++i) wanted.push_back(i);
    return wanted;
  }
  for (int n : NodesInTree(dir))
    if (n != 1) wanted.push_back(n);
  if (wanted.empty())
    throw Failure(dir + " has no node for callers: node 1 is the sysop's local login (make more nodes with "
                  "sysx init DIR --nodes N, or give --nodes 1 to let callers have it)");
  return wanted;
}

// The door's standard error, read while it runs and put into the log line
// by line under its node, so a door never waits on the sysop's terminal.
class DoorErrors {
 public:
  static constexpr size_t kLineLimit = 300;
  explicit DoorErrors(int node) : node_(node) {}
  // Reads what is there; false at the end.
  bool Read(int fd) {
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
      Flush();
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') Flush();
      else if (partial_.size() < kLineLimit) partial_ += buf[i];
    }
    return true;
  }
  void Flush() {
    if (!partial_.empty()) LogLine("node " + std::to_string(node_) + " door: " + EscapeBytes(partial_));
    partial_.clear();
  }

 private:
  int node_;
  std::string partial_;
};

// The door starts with standard input and output on /dev/null, standard
// error on errFd and the caller's socket as descriptor 3; nothing else of
// the board (listening socket, other callers, the log) reaches it, nor any
// descriptor serve itself was started with.
constexpr int kDoorLineFd = 3;

[[noreturn]] void ExecDoor(const NodeSetup& n, int fd, int errFd, const std::string& doorPath,
                           const std::string& doorsDir, char* const argv[], char* const envp[]) {
  int sock = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (sock < 0 || null < 0) ::_exit(127);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
  ::dup2(sock, kDoorLineFd);
  if (::close_range(kDoorLineFd + 1, ~0U, 0) != 0)  // a kernel before 5.9
    for (long d = kDoorLineFd + 1, end = ::sysconf(_SC_OPEN_MAX); d < end && d < 65536; ++d) ::close(int(d));
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGCHLD, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(doorsDir.c_str()) != 0) {
    std::fprintf(stderr, "sysx: node %d: cannot enter %s: %s\n", n.node, doorsDir.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  ::execve(doorPath.c_str(), argv, envp);
  std::fprintf(stderr, "sysx: node %d: cannot run %s: %s\n", n.node, doorPath.c_str(), std::strerror(errno));
  ::_exit(127);
}

// The door's line options after fd:N: telnet always, and utf8 for a caller
// whose terminal speaks UTF-8.
std::string DoorLineOptions(Charset c) { return c == Charset::Utf8 ? ",telnet,utf8" : ",telnet"; }

// Runs the door for the caller on fd and returns its wait status.
int RunDoor(const NodeSetup& n, const ServeSettings& s, int fd, Charset charset, std::string& problem) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("SYSTEM=", 0) == 0) continue;
    // The door's console is the tree's, for sysx attach and sysx nodes; a
    // console setting from serve's own environment is not passed on.
    if (v.rfind("VISTORG_CONSOLE=", 0) == 0) continue;
    if (v.rfind("VISTORG_COM", 0) == 0 && v.size() > 12 && v[11] >= '1' && v[11] <= '8' && v[12] == '=') continue;
    env.push_back(v);
  }
  if (s.consoles) env.push_back("VISTORG_CONSOLE=" + ConsoleSocket(s.dir, n.node));
  env.push_back("SYSTEM=" + s.system);
  env.push_back("VISTORG_COM" + std::to_string(n.comPort) + "=fd:" + std::to_string(kDoorLineFd) +
                DoorLineOptions(charset));
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string nodeArg = std::to_string(n.node);
  std::string doorPath = s.door;
  std::string doorsDir = s.dir + "/DOORS";
  char* argv[] = {doorPath.data(), nodeArg.data(), nullptr};

  int errPipe[2] = {-1, -1};
  if (::pipe2(errPipe, O_CLOEXEC | O_NONBLOCK) != 0) errPipe[0] = errPipe[1] = -1;
  std::cout.flush();
  pid_t pid = ::fork();
  if (pid < 0) {
    problem = std::string("cannot start the door: ") + std::strerror(errno);
    if (errPipe[0] >= 0) ::close(errPipe[0]), ::close(errPipe[1]);
    return -1;
  }
  if (pid == 0) {
    if (errPipe[1] >= 0) ::fcntl(errPipe[1], F_SETFL, 0);  // the door's own writes may wait for us
    ExecDoor(n, fd, errPipe[1], doorPath, doorsDir, argv, envp.data());
  }
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  int errRead = errPipe[0];
  DoorErrors errors(n.node);

  // Wait for it. When the board closes the door gets SIGTERM (its sysop's
  // Alt-X) and half a minute to shut down before it is killed. The signal
  // handlers write to the wake pipe, so the wait cannot miss either event.
  bool termSent = false, killSent = false;
  long long killAt = 0;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      problem = std::string("lost the door: ") + std::strerror(errno);
      return -1;
    }
    if (gStop && !termSent) {
      ::kill(pid, SIGTERM);
      termSent = true;
      killAt = MonotonicNowMs() + 30000;
    }
    if (termSent && !killSent && MonotonicNowMs() >= killAt) {
      ::kill(pid, SIGKILL);
      killSent = true;
    }
    pollfd p[2] = {{gWakeRead, POLLIN, 0}, {errRead, POLLIN, 0}};
    int timeout = termSent && !killSent ? int(std::max<long long>(0, killAt - MonotonicNowMs())) : -1;
    if (::poll(p, errRead >= 0 ? 2 : 1, timeout) > 0) {
      char drain[64];
      if (p[0].revents & POLLIN)
        while (::read(gWakeRead, drain, sizeof drain) > 0) {
        }
      if (errRead >= 0 && (p[1].revents & (POLLIN | POLLHUP)) && !errors.Read(errRead)) {
        ::close(errRead);
        errRead = -1;
      }
    }
  }
  // What the door wrote last; a descendant still holding the pipe is not
  // waited for.
  while (errRead >= 0 && errors.Read(errRead)) {
    pollfd p{errRead, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
  errors.Flush();
  if (errRead >= 0) ::close(errRead);
  return status;
}

std::string StatusText(int status) {
  if (status < 0) return "not run";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The login time-out runs from the connection, not from the last byte, so
// a caller who sends a byte now and then cannot hold a node for ever.
void LoginTimedOut(TelnetCaller& caller, int node, const std::string& peer, int seconds) {
  caller.SetDeadline(0);
  caller.Send("\r\nTime is up: no name within " + std::to_string(seconds) + " seconds. Goodbye.\r\n");
  caller.Hangup();
  LogLine("node " + std::to_string(node) + " " + peer + ": login time-out, no name after " + std::to_string(seconds) +
          " s");
}

// The drop file as the door left it. Read only after the door ran: before
// that the file is the last caller's (or one serve could not replace), and
// its flags, a lost carrier say, are not this call's.
bool ReadBackDropFile(const std::string& path, door::DropFileRecord& rec) {
  try {
    std::vector<uint8_t> back = ReadWholeFile(path);
    if (back.size() < door::kDropFileSize) return false;
    std::copy_n(back.begin(), door::kDropFileSize, rec.raw.begin());
    door::DecodeDropFile(rec);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// What a caller hears when the door did not run; the log has the details.
std::string DoorNotStartedText(bool dropNotWritten) {
  if (dropNotWritten)
    return "\r\nSorry, the door could not be started: the board cannot write this node's files.\r\n"
           "The sysop will find why in the board's log.\r\n";
  return "\r\nSorry, the door could not be started.\r\n";
}

// The caller's characters: asked of the client where serve chooses per
// caller, then used for the name prompt and given to the door.
Charset SettleCharset(TelnetCaller& caller, const std::string& terminalType, const ServeSettings& s) {
  ClientEnvironment environment;
  if (s.charset == CharsetChoice::Auto) environment = caller.WaitEnvironment(500);
  Charset charset = ChooseCharset(s.charset, terminalType, environment);
  caller.UseCharset(charset);
  return charset;
}

const char* CharsetText(Charset c) {
  return c == Charset::Utf8 ? ", characters in UTF-8" : ", characters in code page 437";
}

// One caller, start to end, in the caller's own process.
int ServeCaller(int fd, int node, const std::string& peer, const ServeSettings& s) {
  std::time_t start = std::time(nullptr);
  TelnetCaller caller(fd, &gStop, gWakeRead);
  caller.SetDeadline(MonotonicNowMs() + s.loginSeconds * 1000LL);
  caller.Negotiate();
  caller.Send("\r\nSystem/X stand-in (sysx), node " + std::to_string(node) + ".\r\n");

  NodeSetup setup;
  try {
    setup = LoadNode(s.dir, node);
  } catch (const Failure& f) {
    caller.Send("This node is out of order, sorry. Please call again later.\r\n");
    caller.Hangup();
    LogLine("node " + std::to_string(node) + " " + peer + ": node out of order: " + f.what());
    return 1;
  }

  std::string type = caller.WaitTerminalType(1500);
  bool ansi = IsAnsiTerminal(type);
  Charset charset = SettleCharset(caller, type, s);
  caller.Send("Terminal: " + (type.empty() ? std::string("not given") : type) +
              (ansi ? ", ANSI colour on" : ", plain text") + CharsetText(charset) + ".\r\n\r\n");

  // The name goes into the log that every later caller's bulletin shows, and
  // the bulletin reads "@" as the start of a colour code: it is kept out.
  std::string name;
  for (int tries = 0; tries < 3 && name.empty(); ++tries) {
    caller.Send("What is your name? ");
    std::string line;
    if (!caller.ReadLine(line, 30, 120000, "@")) break;
    size_t a = line.find_first_not_of(' '), b = line.find_last_not_of(' ');
    if (a != std::string::npos) name = line.substr(a, b - a + 1);
  }
  if (name.empty() && caller.PastDeadline()) {
    LoginTimedOut(caller, node, peer, s.loginSeconds);
    return 0;
  }
  caller.SetDeadline(0);
  if (name.empty()) {
    if (gStop) caller.Send("\r\nThe board is closing. Please call again later.\r\n");
    else if (caller.Connected()) caller.Send("\r\nNo name, no entry. Goodbye.\r\n");
    caller.Hangup();
    LogLine("node " + std::to_string(node) + " " + peer + ": left before giving a name, " +
            Duration(std::time(nullptr) - start));
    return 0;
  }
  caller.SendCp437("Welcome, " + name + "! Starting the door...\r\n");
  caller.Settle(150);

  std::string problem;
  int status = -1;
  bool dropNotWritten = false;
  try {
    WriteFileAtomically(setup.dropFile, CallerDropFile(setup, s, name, peer, ansi));
  } catch (const Failure& f) {
    problem = f.what();
    dropNotWritten = true;
  }
  if (problem.empty() && caller.Connected() && !gStop) status = RunDoor(setup, s, fd, charset, problem);
  RemoveStaleConsole(setup, s);

  door::DropFileRecord after;
  bool haveAfter = status >= 0 && ReadBackDropFile(setup.dropFile, after);

  std::time_t end = std::time(nullptr);
  CallEntry call;
  call.name = name;
  call.group = "Telnet";
  call.timeOn = ClockText(start);
  call.timeOff = ClockText(end);
  call.baud = SpeedText(s.baud);
  if (haveAfter) {
    call.lostCarrier = after.carrierDropped != 0;
    call.chatSysop = after.sysopChatted != 0;
  }
  if (status >= 0) {
    try {
      AppendCall(s.dir, call);
    } catch (const Failure& f) {
      problem += (problem.empty() ? "" : "; ") + std::string("call not logged: ") + f.what();
    }
  }

  // Still there? Then a goodbye; a caller whose carrier the door saw drop
  // is not written to.
  bool gone = haveAfter && after.carrierDropped != 0;
  if (!gone && caller.Connected()) {
    char probe;
    ssize_t r = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    gone = (r == 0) || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  if (!gone) {
    if (!problem.empty() && status < 0) caller.Send(DoorNotStartedText(dropNotWritten));
    caller.Send(gStop ? "\r\nThe board is closing. Thanks for calling!\r\n" : "\r\nThanks for calling!\r\n");
  }
  caller.Hangup();
  LogLine("node " + std::to_string(node) + " \"" + ShownCp437(name) + "\" " + peer + " " + CharsetName(charset) + " " +
          Duration(end - start) +
          " door " + StatusText(status) + (call.lostCarrier ? ", carrier lost" : "") +
          (problem.empty() ? "" : " (" + problem + ")"));
  return 0;
}

// What a caller is told when serve has no place for them.
const char kBusyText[] = "\r\nAll nodes are busy, please call again later.\r\n";

void TurnAway(int fd, const std::string& peer) {
  TelnetCaller caller(fd, &gStop, gWakeRead);
  caller.Send(kBusyText);
  caller.Hangup();
  LogLine("busy: " + peer + " turned away, every node is taken");
}

// Caps on callers at once, whatever they are doing: in total (which also
// caps serve's processes) and from one address. A caller beyond them is
// told the board is busy at once, by the main process, without a process
// of its own.
class CallerCaps {
 public:
  CallerCaps(int total, int perAddress) : total_(total), perAddress_(perAddress) {}
  // "" when the caller may come in; else why not, for the log.
  std::string Refusal(const std::string& host) const {
    if (int(hosts_.size()) >= total_) return Callers(total_) + " at once in total";
    int same = 0;
    for (const auto& [pid, h] : hosts_) same += h == host;
    if (same >= perAddress_) return Callers(perAddress_) + " at once from " + host;
    return "";
  }
  void Add(pid_t pid, const std::string& host) { hosts_[pid] = host; }
  void Remove(pid_t pid) { hosts_.erase(pid); }

 private:
  static std::string Callers(int n) { return std::to_string(n) + (n == 1 ? " caller" : " callers"); }
  int total_, perAddress_;
  std::map<pid_t, std::string> hosts_;
};

// The address of a caller's PeerText, without the port.
std::string PeerHost(const std::string& peer) {
  size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// The busy message without waiting: one send that goes into the socket's
// empty buffer or not at all, what the caller already sent read away so
// the close is not a reset that could drop the message, and the close.
void TurnAwayAtOnce(int fd, const std::string& peer, const std::string& why) {
  [[maybe_unused]] ssize_t n = ::send(fd, kBusyText, sizeof kBusyText - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buf[512];
  for (int i = 0; i < 8 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
  LogLine("busy: " + peer + " turned away, " + why);
}

int32_t ParseNumberOption(const CommandLine& cl, const std::string& opt, int32_t def, int32_t lo, int32_t hi) {
  if (!cl.Has(opt)) return def;
  std::string t = cl.Value(opt);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (t.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
    throw UsageFailure(opt + " " + t + ": give a whole number from " + std::to_string(lo) + " to " +
                       std::to_string(hi));
  return int32_t(v);
}

// The door hands the drop file's speed to the serial driver, which sets 110
// to 115200 bps and takes 0 as "keep the speed the port has"; any other
// value it refuses without a word, and the caller's line runs at whatever
// speed the port had.
int32_t ParseLineSpeed(const CommandLine& cl) {
  int32_t baud = ParseNumberOption(cl, "--baud", 115200, 0, INT32_MAX);
  if (baud != 0 && (baud < 110 || baud > 115200))
    throw UsageFailure("--baud " + cl.Value("--baud") +
                       ": the door's serial driver sets 110 to 115200 bps (0 keeps the port's speed)");
  return baud;
}

std::string DefaultDoor() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "vistorg";
  std::string self(buf, size_t(n));
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/vistorg";
}

}  // namespace

// The bulletin's speed column is 5 characters wide: a speed that fits is
// written whole; 115200, the speed a telnet caller gets by default, would
// show as "11520", so it is written in thousands, "115k". 0 (the port's own
// speed) says what the caller came by.
std::string SpeedText(int32_t baud) {
  if (baud == 0) return "TCP";
  std::string digits = std::to_string(baud);
  if (digits.size() <= kBulletinSpeedWidth) return digits;
  return std::to_string(baud / 1000) + "k";
}

int CmdServe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandLine cl = ParseCommandLine(
      args,
      {"--listen", "--door", "--nodes", "--baud", "--time", "--login-timeout", "--max-callers", "--max-per-address",
       "--charset"},
      {"--nodes-from-tree"});
  if (cl.help) {
    out << kServeHelp;
    return kExitOk;
  }
  if (cl.positional.size() != 1) throw UsageFailure("serve takes one BBS directory (sysx serve --help)");
  if (!cl.Has("--listen")) throw UsageFailure("serve needs --listen HOST:PORT (sysx serve --help)");
  if (cl.Has("--nodes") && cl.Has("--nodes-from-tree"))
    throw UsageFailure("give --nodes N or --nodes-from-tree, not both");

  ServeSettings s;
  s.dir = AbsolutePath(cl.positional[0]);
  if (!IsDirectory(s.dir)) throw Failure("no BBS directory at " + s.dir + " (make one with sysx init)");
  if (!IsDirectory(s.dir + "/DOORS")) throw Failure("no " + s.dir + "/DOORS, the door's working directory");
  s.door = cl.Has("--door") ? AbsolutePath(cl.Value("--door")) : DefaultDoor();
  if (::access(s.door.c_str(), X_OK) != 0)
    throw Failure("cannot run the door " + s.door + ": " + std::strerror(errno) + " (give --door PATH)");
  s.baud = ParseLineSpeed(cl);
  s.seconds = ParseNumberOption(cl, "--time", 3600, 1, INT32_MAX);
  s.loginSeconds = ParseNumberOption(cl, "--login-timeout", 60, 1, 24 * 3600);
  s.maxPerAddress = ParseNumberOption(cl, "--max-per-address", 4, 1, 100000);
  if (cl.Has("--charset")) s.charset = ParseCharsetChoice(cl.Value("--charset"));
  // The door keeps at most 80 characters of SYSTEM; from DIR/DOORS the
  // parent directory names the same tree in three.
  s.system = s.dir + "/";
  if (s.system.size() > 80) s.system = "../";

  std::vector<int> wanted = WantedNodes(cl, s.dir);
  std::vector<int> nodes;
  for (int n : wanted) {
    try {
      LoadNode(s.dir, n);
      nodes.push_back(n);
    } catch (const Failure& f) {
      err << "sysx: node " << n << " is not served: " << f.what() << "\n";
    }
  }
  if (nodes.empty()) throw Failure("no node of " + s.dir + " can take callers");
  s.maxCallers = ParseNumberOption(cl, "--max-callers", std::max(32, 2 * int(nodes.size())), 1, 100000);

  std::string bound;
  int listenFd = Listen(cl.Value("--listen"), bound);
  s.consoles = PrepareConsoleDir(s.dir, err);

  MakeWakePipe();
  gStop = 0;
  Handle(SIGINT, OnStopSignal);
  Handle(SIGTERM, OnStopSignal);
  Handle(SIGCHLD, OnChildSignal);
  ::signal(SIGPIPE, SIG_IGN);

  std::string nodeList;
  for (int n : nodes) nodeList += (nodeList.empty() ? "" : ",") + std::to_string(n);
  // The log's writer first: whoever waits for "serving" (a supervisor, a
  // script counting serve's descriptors) finds serve as it will stay.
  StartServeLog(STDOUT_FILENO);
  // Stamped as every later line is, so the output reads as one log.
  out << Stamp(std::time(nullptr)) << " serving " << s.dir << " on " << bound << ", nodes " << nodeList << ", door " << s.door << "\n";
  out.flush();
  std::cout.flush();

  std::map<pid_t, int> busy;  // caller process -> node (0: turning a caller away)
  CallerCaps caps(s.maxCallers, s.maxPerAddress);
  bool stopping = false;
  auto reap = [&] {
    for (;;) {
      int st;
      pid_t pid = ::waitpid(-1, &st, WNOHANG);
      if (pid <= 0) break;
      busy.erase(pid);
      caps.Remove(pid);
    }
  };
  for (;;) {
    reap();
    if (gStop && !stopping) {
      stopping = true;
      ::close(listenFd);
      listenFd = -1;
      size_t calls = 0;
      for (auto& [pid, node] : busy)
        if (node != 0) {
          ::kill(pid, SIGTERM);
          ++calls;
        }
      LogLine("closing: no new callers; waiting for " + std::to_string(calls) + (calls == 1 ? " call" : " calls") +
              " to end");
    }
    if (stopping && busy.empty()) break;

    pollfd p[2] = {{gWakeRead, POLLIN, 0}, {listenFd, POLLIN, 0}};
    int r = ::poll(p, listenFd >= 0 ? 2 : 1, -1);
    if (r < 0) continue;
    if (p[0].revents & POLLIN) {
      char buf[64];
      while (::read(gWakeRead, buf, sizeof buf) > 0) {
      }
    }
    if (listenFd < 0 || !(p[1].revents & POLLIN) || gStop) continue;

    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string peer = PeerText(ss);
    std::string host = PeerHost(peer);
    // A caller who left as this one came woke the same poll: reaped now, so
    // that caller's node and place count as free.
    reap();
    if (std::string why = caps.Refusal(host); !why.empty()) {
      TurnAwayAtOnce(fd, peer, why);
      continue;
    }
    int node = 0;
    for (int n : nodes) {
      bool taken = false;
      for (auto& [pid, nd] : busy) taken = taken || nd == n;
      if (!taken) {
        node = n;
        break;
      }
    }
    std::cout.flush();
    pid_t pid = ::fork();
    if (pid < 0) {
      TurnAwayAtOnce(fd, peer, std::string("cannot start a process: ") + std::strerror(errno));
      continue;
    }
    if (pid == 0) {
      // The caller's process: its own process group, so a Ctrl-C at the
      // sysop's terminal reaches only the main process, which then closes
      // the board in order.
      ::setpgid(0, 0);
      CloseServeLogReader();
      ::close(listenFd);
      ::close(gWakeRead);
      ::close(gWakeWrite);
      MakeWakePipe();
      Handle(SIGTERM, OnStopSignal);
      Handle(SIGCHLD, OnChildSignal);
      ::signal(SIGINT, SIG_IGN);
      int code = 0;
      if (node == 0) {
        TurnAway(fd, peer);
      } else {
        try {
          code = ServeCaller(fd, node, peer, s);
        } catch (const std::exception& e) {
          LogLine("node " + std::to_string(node) + " " + peer + ": " + e.what());
          code = 1;
        }
      }
      ::_exit(code);
    }
    ::setpgid(pid, pid);
    ::close(fd);
    busy[pid] = node;
    caps.Add(pid, host);
  }
  ::close(gWakeRead);
  ::close(gWakeWrite);
  gWakeWrite = gWakeRead = -1;
  LogLine("closed");
  StopServeLog(2000);
  return kExitOk;
}

}  // namespace sysx
