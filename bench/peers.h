// What a sysop would otherwise put in front of the door, for the
// benchmarks to measure serve against, each on loopback and ended with
// the benchmark: socat handing every TCP connection to
// `sysx door --stdio`, Debian's sshd running the same by ForceCommand,
// and websockify in front of serve's telnet port. A program that is not
// installed, or does not come up, is left out with the reason.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ssh_serve.h"

namespace bench {

// A port free on loopback just now.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline bool Installed(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A program started in a process group of its own, its output into log;
// the group is ended with it.
struct PeerProcess {
  pid_t pid = -1;
  explicit PeerProcess(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    if (::posix_spawn(&pid, argv[0], &fa, &at, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    for (double end = Now() + 5; Now() < end && ::waitpid(pid, nullptr, WNOHANG) == 0;) ::usleep(10000);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool Running() { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

// Runs a program to its end: true when it exited 0.
inline bool RunToEnd(const std::vector<std::string>& args, const std::string& log) {
  PeerProcess p(args, log);
  if (p.pid <= 0) return false;
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  p.pid = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Peers {
 public:
  int socatPort = 0, sshdPort = 0, websockifyPort = 0;
  std::string sshUser, sshKey;
  std::vector<std::string> missing;

  // dir is made for the peers' files; telnetPort is serve's, for websockify.
  Peers(const std::string& dir, int telnetPort) : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::string drop = dir + "/DOOR32.SYS";
    std::ofstream(drop) << "0\r\n0\r\n115200\r\nBench Board\r\n1\r\nBench Caller\r\nBench Caller\r\n50\r\n30\r\n1\r\n1\r\n";
    std::string door = SysxProgram() + " door --drop " + drop + " --tree " + dir + "/tree --stdio";
    log_ = dir + "/peers.log";
    if (!Installed("/usr/bin/socat")) {
      missing.push_back("socat is not installed (scripts/install-deps.sh bench)");
    } else {
      int port = FreeLoopbackPort();
      socat_ = std::make_unique<PeerProcess>(
          std::vector<std::string>{"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                   "EXEC:" + door},
          log_);
      if (Up(*socat_, port)) socatPort = port;
      else missing.push_back("socat did not come up (" + log_ + ")");
    }
    StartSshd(door);
    if (!Installed("/usr/bin/websockify")) {
      missing.push_back("websockify is not installed (scripts/install-deps.sh bench)");
    } else {
      int port = FreeLoopbackPort();
      websockify_ = std::make_unique<PeerProcess>(
          std::vector<std::string>{"/usr/bin/websockify", "127.0.0.1:" + std::to_string(port),
                                   "127.0.0.1:" + std::to_string(telnetPort)},
          log_);
      if (Up(*websockify_, port)) websockifyPort = port;
      else missing.push_back("websockify did not come up (" + log_ + ")");
    }
  }
  ~Peers() {
    socat_.reset();
    sshd_.reset();
    websockify_.reset();
    if (madeSshdDir_) ::rmdir("/run/sshd");
  }

 private:
  // Started when it answers a connection (20 s at most).
  static bool Up(PeerProcess& p, int port) {
    for (double end = Now() + 20; Now() < end; ::usleep(20000)) {
      if (!p.Running()) return false;
      if (Accepts(port)) return true;
    }
    return false;
  }

  void StartSshd(const std::string& door) {
    if (!Installed("/usr/sbin/sshd") || !Installed("/usr/bin/ssh-keygen")) {
      missing.push_back("sshd (openssh-server) is not installed (scripts/install-deps.sh bench)");
      return;
    }
    std::string hostKey = dir_ + "/host_key";
    sshKey = dir_ + "/caller_key";
    if (!RunToEnd({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey}, log_) ||
        !RunToEnd({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", sshKey}, log_)) {
      missing.push_back("ssh-keygen failed (" + log_ + ")");
      return;
    }
    std::filesystem::copy_file(sshKey + ".pub", dir_ + "/authorized_keys");
    const passwd* pw = ::getpwuid(::getuid());
    sshUser = pw ? pw->pw_name : "root";
    // As root sshd separates privileges into a directory the system's
    // own service would have made.
    if (::getuid() == 0 && ::mkdir("/run/sshd", 0755) == 0) madeSshdDir_ = true;
    int port = FreeLoopbackPort();
    std::string config = dir_ + "/sshd_config";
    std::ofstream(config) << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << hostKey
                          << "\nPidFile " << dir_ << "/sshd.pid\nAuthorizedKeysFile " << dir_
                          << "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nPrintMotd no\n"
                             "PrintLastLog no\nForceCommand exec "
                          << door << "\n";
    sshd_ = std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config}, log_);
    if (Up(*sshd_, port)) sshdPort = port;
    else missing.push_back("sshd did not come up (" + log_ + ")");
  }

  std::string dir_, log_;
  std::unique_ptr<PeerProcess> socat_, sshd_, websockify_;
  bool madeSshdDir_ = false;
};

}  // namespace bench
