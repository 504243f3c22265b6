#include "bbs/serve/door_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "edges/console_protocol.h"
#include "edges/node_lock.h"
#include "edges/signal_wake.h"
#include "edges/unique_fd.h"
#include "bbs/serve/serve_log.h"
#include "bbs/basics.h"
#include "bbs/console/console_paths.h"
#include "bbs/ways_in/transport_pump.h"

extern char** environ;

namespace sysx {

namespace {

const char kEventPrefix[] = "vistorg: event: ";

// A sysop's console coming or going, or the chat, as the log says it.
std::string EventText(const std::string& words) {
  auto process = [&](size_t at) { return at < words.size() ? ", process " + words.substr(at) : std::string(); };
  if (words.rfind("attach keyboard", 0) == 0) return "sysop attached with the keyboard" + process(16);
  if (words.rfind("attach watch", 0) == 0) return "sysop attached to watch" + process(13);
  if (words.rfind("detach keyboard", 0) == 0) return "sysop detached (keyboard" + process(16) + ")";
  if (words.rfind("detach watch", 0) == 0) return "sysop detached (watching" + process(13) + ")";
  if (words == "chat begin") return "sysop breaks in to chat";
  if (words == "chat end") return "chat ended";
  return "";
}

// The door's standard error, read while it runs and put into the log line
// by line under its node, so a door never waits on the sysop's terminal.
// Its event lines become lines of their own.
class DoorErrors {
 public:
  static constexpr size_t kLineLimit = 300;
  DoorErrors(int node, DoorReport& report) : node_(node), report_(report) {}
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
    if (!partial_.empty()) Line(partial_);
    partial_.clear();
  }
  // A line said for the door, as if it had written it.
  void Take(const std::string& line) { Line(line); }

 private:
  void Line(const std::string& line) {
    std::string who = report_.caller.empty() ? "node " + std::to_string(node_) : report_.caller;
    if (line.rfind(kEventPrefix, 0) == 0) {
      std::string words = line.substr(sizeof kEventPrefix - 1);
      if (words.rfind("end ", 0) == 0) {
        report_.ends.push_back(words.substr(4));
        return;
      }
      if (std::string text = EventText(words); !text.empty()) {
        LogLine(who + ": " + text);
        return;
      }
    }
    LogLine("node " + std::to_string(node_) + " door: " + LogText(line));
  }

  int node_;
  DoorReport& report_;
  std::string partial_;
};

// Where the door's start failed in its child, sent to the parent over the
// start pipe (closed on exec: nothing arrives when the door runs).
struct StartFailure {
  int stage = 0;  // kCannotEnter, kCannotRun, kCannotSetUp
  int error = 0;
};
constexpr int kCannotEnter = 1, kCannotRun = 2, kCannotSetUp = 3;

[[noreturn]] void FailStart(int startFd, int stage) {
  StartFailure f{stage, errno};
  [[maybe_unused]] ssize_t n = ::write(startFd, &f, sizeof f);
  ::_exit(127);
}

// The door starts with standard input and output on /dev/null, standard
// error on errFd, the caller's line as descriptor 3 and the node's lock as
// descriptor 4 when there is one; nothing else of the board (listening
// socket, other callers, the log) reaches it, nor any descriptor serve
// itself was started with. Standard streams the caller's DoorStreams keep
// are left as they are. This runs in the child of a fork of a process that
// may have other threads (a library's): it calls only what is safe there, and
// tells a failure to the parent through startFd, which says it.
[[noreturn]] void ExecDoor(const NodeSetup& n, int fd, int errFd, int startFd, int maxFd, bool inheritInOut,
                           const char* doorPath, const char* doorsDir, char* const argv[], char* const envp[]) {
  int sock = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 10) : -1;
  int lock = n.lockFd >= 0 ? ::fcntl(n.lockFd, F_DUPFD_CLOEXEC, 10) : -1;
  if ((fd >= 0 && sock < 0) || (n.lockFd >= 0 && lock < 0)) FailStart(startFd, kCannotSetUp);
  // The start pipe goes on to the exec above everything that is kept.
  int start = ::fcntl(startFd, F_DUPFD_CLOEXEC, 10);
  if (start < 0) FailStart(startFd, kCannotSetUp);
  if (!inheritInOut) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) FailStart(start, kCannotSetUp);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
  }
  if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
  int firstClosed = kDoorLineFd;
  if (sock >= 0) {
    ::dup2(sock, kDoorLineFd);
    firstClosed = kDoorLineFd + 1;
  }
  // The plain closes below are the child's, between fork and exec, where
  // only async-signal-safe calls may run: no owner's destructor ever runs
  // here, and what was inherited is closed by number.
  if (lock >= 0) {
    if (sock < 0) ::close(kDoorLineFd);
    ::dup2(lock, kDoorLockFd);
    firstClosed = kDoorLockFd + 1;
  }
  // Everything above what is kept, but the start pipe, which closes on exec.
  for (int d = firstClosed; d < start; ++d) ::close(d);
  if (::close_range(unsigned(start) + 1, ~0U, 0) != 0)  // a kernel before 5.9
    for (int d = start + 1; d < maxFd; ++d) ::close(d);
  ResetBoardSignals();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(doorsDir) != 0) FailStart(start, kCannotEnter);
  ::execve(doorPath, argv, envp);
  FailStart(start, kCannotRun);
}

// After the fork: what the child's start pipe says, "" when the door runs.
std::string StartProblem(int startRead, const NodeSetup& n, const std::string& doorPath,
                         const std::string& doorsDir) {
  StartFailure f;
  ssize_t got;
  do got = ::read(startRead, &f, sizeof f);
  while (got < 0 && errno == EINTR);
  if (got != ssize_t(sizeof f)) return "";
  std::string head = "sysx: node " + std::to_string(n.node) + ": ";
  std::string why = std::strerror(f.error);
  if (f.stage == kCannotEnter) return head + "cannot enter " + doorsDir + ": " + why;
  if (f.stage == kCannotRun) return head + "cannot run " + doorPath + ": " + why;
  return head + "cannot give the door its descriptors: " + why;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kIgnoredSignals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,   SIGVTALRM, SIGPROF,
                                   SIGIO,   SIGPWR,  SIGXCPU, SIGXFSZ, SIGSTKFLT};

bool Stopping(const StopSignal& stop) { return stop.flag != nullptr && *stop.flag != 0; }

}  // namespace

void HandleBoardSignals(void (*onStop)(int)) {
  // No restart: a blocked call returns so the flag is seen.
  for (int sig : kStopSignals) pc::host::CatchSignal(sig, onStop, false);
  for (int sig : kIgnoredSignals) ::signal(sig, SIG_IGN);
}

void ResetBoardSignals() {
  for (int sig : kStopSignals) ::signal(sig, SIG_DFL);
  for (int sig : kIgnoredSignals) ::signal(sig, SIG_DFL);
  ::signal(SIGCHLD, SIG_DFL);
}

namespace {

// The door's environment: serve's own, less what names another door's line,
// console or lock, with this node's.
std::vector<std::string> DoorEnvironment(const NodeSetup& n, const DoorSettings& s, int fd,
                                         const std::string& lineOptions, const DoorStreams& streams) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("SYSTEM=", 0) == 0) continue;
    // The door's console is the tree's, for sysx attach and sysx nodes; a
    // console setting from serve's own environment is not passed on.
    if (v.rfind("VISTORG_CONSOLE=", 0) == 0) continue;
    if (v.rfind("VISTORG_EVENTS=", 0) == 0) continue;
    if (v.rfind("VISTORG_COM", 0) == 0 && v.size() > 12 && v[11] >= '1' && v[11] <= '8' && v[12] == '=') continue;
    if (v.rfind(std::string(pc::host::kNodeLockVariable) + "=", 0) == 0) continue;
    env.push_back(v);
  }
  if (n.lockFd >= 0) env.push_back(std::string(pc::host::kNodeLockVariable) + "=fd:" + std::to_string(kDoorLockFd));
  if (s.consoles) env.push_back("VISTORG_CONSOLE=" + ConsoleSocket(s.dir, n.node));
  env.push_back("SYSTEM=" + s.system);
  // The door's event lines on its standard error say what happened in it,
  // where serve reads that into its log.
  if (!streams.inheritErr) env.push_back("VISTORG_EVENTS=1");
  std::string line = fd >= 0 ? "fd:" + std::to_string(kDoorLineFd) + lineOptions : streams.lineSetting;
  if (!line.empty()) env.push_back("VISTORG_COM" + std::to_string(n.comPort) + "=" + line);
  return env;
}

// The door's process, started: its pid, or -1 with problem said. errRead
// is our end of its standard error (none when it inherits ours); a door that
// could not start says why there, or on our standard error.
pid_t StartDoor(const NodeSetup& n, const DoorSettings& s, int fd, std::vector<std::string>& env,
                const DoorStreams& streams, pc::host::UniqueFd& errRead, DoorErrors& errors, std::string& problem) {
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string nodeArg = std::to_string(n.node);
  std::string doorPath = s.door;
  std::string doorsDir = s.dir + "/DOORS";
  char* argv[] = {doorPath.data(), nodeArg.data(), nullptr};

  // The door's standard error: our end reads without waiting, the door's
  // own writes may wait for us.
  pc::host::UniqueFd errWrite;
  if (!streams.inheritErr && pc::host::Pipe(O_CLOEXEC, errRead, errWrite))
    ::fcntl(errRead.Get(), F_SETFL, O_NONBLOCK);
  pc::host::UniqueFd startRead, startWrite;
  if (!pc::host::Pipe(O_CLOEXEC, startRead, startWrite)) {
    problem = std::string("cannot start the door: ") + std::strerror(errno);
    return -1;
  }
  rlimit files{};
  int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536;
  std::cout.flush();
  pid_t pid = ::fork();
  if (pid < 0) {
    problem = std::string("cannot start the door: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0)
    ExecDoor(n, fd, errWrite.Get(), startWrite.Get(), maxFd, streams.inheritInOut, doorPath.c_str(),
             doorsDir.c_str(), argv, envp.data());
  errWrite.Reset();
  startWrite.Reset();
  if (std::string why = StartProblem(startRead.Get(), n, doorPath, doorsDir); !why.empty()) {
    if (errRead) errors.Take(why);
    else std::cerr << why << std::endl;
  }
  return pid;
}

// Waits for the door, reading its standard error meanwhile. When the board
// closes the door gets SIGTERM (its sysop's Alt-X) and half a minute to shut
// down before it is killed. The signal handlers write to the wake pipe, and
// the door's end makes its pidfd readable, so the wait cannot miss either
// event. It is the process's one poll: a way in's pump carries the door's
// line in its steps meanwhile. The door's status, or -1 with problem.
int WaitForDoor(pid_t pid, const StopSignal& stop, pc::host::UniqueFd& errRead, DoorErrors& errors,
                DoorReport& report, std::string& problem) {
  // A kernel before 5.3 has no pidfd: the wake pipe's SIGCHLD still tells.
  pc::host::UniqueFd door(int(::syscall(SYS_pidfd_open, pid, 0)));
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
    if (Stopping(stop) && !termSent) {
      ::kill(pid, SIGTERM);
      termSent = true;
      report.stopSent = true;
      killAt = MonotonicNowMs() + 30000;
    }
    if (termSent && !killSent && MonotonicNowMs() >= killAt) {
      ::kill(pid, SIGKILL);
      killSent = true;
    }
    pollfd p[3] = {{stop.wakeFd, POLLIN, 0}, {errRead.Get(), POLLIN, 0}, {door.Get(), POLLIN, 0}};
    int timeout = termSent && !killSent ? int(std::max<long long>(0, killAt - MonotonicNowMs())) : -1;
    // Without a wake pipe a signal cannot be told from silence: look again
    // every tenth of a second.
    if (stop.wakeFd < 0 && (timeout < 0 || timeout > 100)) timeout = 100;
    if (PollWithPump(p, 3, timeout) > 0) {
      char drain[64];
      if (p[0].revents & POLLIN)
        while (::read(stop.wakeFd, drain, sizeof drain) > 0) {
        }
      if (errRead && (p[1].revents & (POLLIN | POLLHUP)) && !errors.Read(errRead.Get())) errRead.Reset();
    }
  }
  // What the door wrote last; a descendant still holding the pipe is not
  // waited for.
  while (errRead && errors.Read(errRead.Get())) {
    pollfd p{errRead.Get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
  errors.Flush();
  errRead.Reset();
  return status;
}

}  // namespace

int RunDoor(const NodeSetup& n, const DoorSettings& s, int fd, const std::string& lineOptions,
            const StopSignal& stop, std::string& problem, const DoorStreams& streams, DoorReport* report) {
  DoorReport ownReport;
  if (!report) report = &ownReport;
  std::vector<std::string> env = DoorEnvironment(n, s, fd, lineOptions, streams);
  pc::host::UniqueFd errRead;
  DoorErrors errors(n.node, *report);
  pid_t pid = StartDoor(n, s, fd, env, streams, errRead, errors, problem);
  if (pid < 0) return -1;
  int status = WaitForDoor(pid, stop, errRead, errors, *report, problem);
  if (status < 0) return -1;
  // Without a report to keep them, the ends are said here.
  if (report == &ownReport && !ownReport.ends.empty())
    LogLine("node " + std::to_string(n.node) + ": the door ended: " + EndReasonText(ownReport));
  return status;
}

std::string EndReasonText(const DoorReport& report) {
  std::string text;
  for (const std::string& end : report.ends) {
    std::string why;
    auto after = [&](size_t n) { return LogText(end.substr(n)); };
    if (end == "key caller") why = "the caller's key at the prompt";
    else if (end == "key sysop") why = "the sysop's key at the prompt";
    else if (end == "chat") why = "the sysop's chat at the prompt";
    else if (end == "macro") why = "the sysop's macro at the prompt";
    else if (end == "carrier") why = "carrier lost";
    else if (end == "time") why = "time used up";
    else if (end == "idle") why = "idle time-out";
    else if (end == "alt-h") why = "the sysop's Alt-H";
    else if (end == "alt-x") why = "the sysop's Alt-X";
    else if (end.rfind("signal ", 0) == 0)
      why = report.stopSent && end == "signal SIGTERM" ? "the board closing (SIGTERM)" : after(0);
    else if (end.rfind("error ", 0) == 0) why = after(6);  // "Runtime error 3 (path not found) at ..."
    else if (end.rfind("start ", 0) == 0) why = "start-up error: " + after(6);
    else why = after(0);
    text += (text.empty() ? "" : ", then ") + why;
  }
  return text;
}

std::string StatusText(int status) {
  if (status < 0) return "not run";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

void RemoveStaleConsole(const NodeSetup& n, const DoorSettings& s) {
  if (!s.consoles) return;
  std::string path = ConsoleSocket(s.dir, n.node);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  // A door holds the lock beside its socket from before it binds until it
  // ends: while it is held, the socket is a door's, listening or not yet.
  pc::host::UniqueFd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) return;
  // A door that answers there is not ours to remove.
  pc::host::UniqueFd door = pc::host::console::ConnectUnix(path);
  if (!door && errno == ECONNREFUSED) ::unlink(path.c_str());
}

std::string DefaultDoor() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "vistorg";
  std::string self(buf, size_t(n));
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/vistorg";
}

}  // namespace sysx
