// The built door as a BBS runs it, for the benchmarks: `build/vistorg NODE`
// in a tree, its COM1 a line to a stand-in caller in this process (a socket
// pair, the same with telnet framing, or a pseudo-terminal), and what the
// process costs read from /proc.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_tree.h"

namespace bench {

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Packets: fd: on a socket pair that keeps each send a packet of its own,
// so the caller counts the door's system calls for its output.
enum class LineKind { Fd, Telnet, Tty, Packets };

inline const char* KindName(LineKind k) {
  switch (k) {
    case LineKind::Fd: return "fd:";
    case LineKind::Telnet: return "fd:,telnet";
    case LineKind::Tty: return "tty:";
    case LineKind::Packets: return "fd: (packets)";
  }
  return "?";
}

inline std::string DoorProgram() { return std::string(VISTORG_BINARY_DIR) + "/vistorg"; }

struct DoorProcess {
  pid_t pid = -1;
  int caller = -1;  // our end of the line, non-blocking
  std::string received;
  int exitStatus = -1;

  DoorProcess() = default;
  DoorProcess(const DoorProcess&) = delete;
  DoorProcess& operator=(const DoorProcess&) = delete;
  DoorProcess(DoorProcess&& o) noexcept { *this = std::move(o); }
  DoorProcess& operator=(DoorProcess&& o) noexcept {
    pid = o.pid;
    caller = o.caller;
    received = std::move(o.received);
    exitStatus = o.exitStatus;
    o.pid = -1;
    o.caller = -1;
    return *this;
  }
  ~DoorProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (caller >= 0) ::close(caller);
  }

  // Reads what is there without waiting; false once the line has ended.
  bool ReadSome() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(caller, buf, sizeof buf);
      if (n > 0) {
        received.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;
    }
  }

  // Waits until `text` has come (true) or `seconds` passed or the line ended.
  bool WaitFor(const std::string& text, double seconds) {
    double end = Now() + seconds;
    while (received.find(text) == std::string::npos) {
      double left = end - Now();
      if (left <= 0) return false;
      pollfd p{caller, POLLIN, 0};
      ::poll(&p, 1, int(left * 1000) + 1);
      if (!ReadSome() && received.find(text) == std::string::npos) return false;
    }
    return true;
  }

  // Writes all of bytes, waiting for room (and reading what comes meanwhile).
  void WriteAll(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::write(caller, data, size);
      if (n > 0) {
        data += n;
        size -= size_t(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd p{caller, POLLOUT, 0};
      ::poll(&p, 1, 10);
      ReadSome();
    }
  }

  // Ends the line from our side and waits for the door to end.
  int Finish(double seconds) {
    if (caller >= 0) ::close(caller);
    caller = -1;
    double end = Now() + seconds;
    int status = 0;
    while (pid > 0) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (Now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        break;
      }
      ::usleep(2000);
    }
    return exitStatus;
  }
};

// Starts the door on `node` of the tree with its caller on COM1.
inline bool StartDoor(const BbsTree& tree, int node, LineKind kind, DoorProcess& door, std::string& error) {
  int ours = -1, theirs = -1;
  std::string setting;
  if (kind == LineKind::Tty) {
    ours = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ours < 0 || ::grantpt(ours) != 0 || ::unlockpt(ours) != 0) {
      error = "no pseudo-terminal";
      return false;
    }
    setting = std::string("tty:") + ::ptsname(ours);
  } else {
    int sv[2];
    int type = kind == LineKind::Packets ? SOCK_SEQPACKET : SOCK_STREAM;
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) {
      error = "no socket pair";
      return false;
    }
    ours = sv[0];
    theirs = sv[1];
    setting = "fd:3";
    if (kind == LineKind::Telnet) setting += ",telnet";
  }
  ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
  std::string program = DoorProgram();
  std::vector<std::string> env = {"SYSTEM=" + tree.root, "VISTORG_COM1=" + setting, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string nodeText = std::to_string(node);
  char* argv[] = {program.data(), nodeText.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, tree.doorsDir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (theirs >= 0) posix_spawn_file_actions_adddup2(&fa, theirs, 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (theirs >= 0) ::close(theirs);
  if (rc != 0) {
    ::close(ours);
    error = "cannot start " + program;
    return false;
  }
  door.pid = pid;
  door.caller = ours;
  return true;
}

// Doors on nodes 1 to nodes, each with a socket-pair caller; says which
// one could not start.
inline bool StartDoors(const BbsTree& tree, int nodes, std::vector<std::unique_ptr<DoorProcess>>& doors) {
  for (int n = 1; n <= nodes; ++n) {
    auto d = std::make_unique<DoorProcess>();
    std::string error;
    if (!StartDoor(tree, n, LineKind::Fd, *d, error)) {
      std::printf("node %d: %s\n", n, error.c_str());
      return false;
    }
    doors.push_back(std::move(d));
  }
  return true;
}

// The time a process has run on a processor so far, in seconds: from the
// scheduler's own count (/proc/PID/schedstat, nanoseconds), which sees the
// microseconds of a wake-up that the tick-sampled user and system times in
// /proc/PID/stat mostly miss; those when there is no schedstat.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long onCpuNs = 0;
  if (sched >> onCpuNs) return double(onCpuNs) / 1e9;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The peak resident set of a live process, in KiB (VmHWM).
inline long PeakRssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

constexpr const char* kPausePrompt = "Space to Resume";

}  // namespace bench
