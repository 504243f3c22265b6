// The built `sysx serve` with its SSH and rlogin ways in on loopback, for
// the benchmarks, and callers for it: a libssh client that logs in as a
// terminal program does, and an rlogin opening on a plain socket. Every
// wait is bounded.
#pragma once

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/door_process.h"

extern char** environ;

namespace bench {

inline std::string SysxProgram() { return std::string(VISTORG_BINARY_DIR) + "/sysx"; }

// Serve's cores and the callers': serve and the doors it starts run on the
// first `cores` of this process's cores (at most, and for 0, all but one), the callers
// on the rest, so that a caller's side neither takes serve's cores nor
// stamps what it reads late for want of one. With one core, all share it.
struct CoreSplit {
  cpu_set_t every{}, serve{}, rest{};
  explicit CoreSplit(int cores) {
    sched_getaffinity(0, sizeof every, &every);
    int most = std::max(1, CPU_COUNT(&every) - 1);
    cores = cores <= 0 ? most : std::min(cores, most);
    CPU_ZERO(&serve);
    CPU_ZERO(&rest);
    for (int c = 0, taken = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &every)) continue;
      CPU_SET(c, taken++ < cores ? &serve : &rest);
    }
    if (CPU_COUNT(&rest) == 0) rest = every;
  }
  int ServeCores() const { return CPU_COUNT(&serve); }
  // Whatever this process starts from now on (serve) inherits it.
  void ForServe() { sched_setaffinity(0, sizeof serve, &serve); }
  void ForCallers() { sched_setaffinity(0, sizeof rest, &rest); }
};

// serve on loopback, any free ports; its log read as it comes.
struct ServeRun {
  pid_t pid = -1;
  int out = -1;
  std::string log;
  int telnetPort = 0, sshPort = 0, rloginPort = 0;

  ServeRun(const BbsTree& tree, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {SysxProgram(), "serve", tree.root, "--listen", "127.0.0.1:0",
                                     "--ssh", "127.0.0.1:0", "--rlogin", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out = p[0];
    if (!WaitFor("serving", 20)) return;
    telnetPort = PortAfter(" on 127.0.0.1:");
    sshPort = PortAfter(" ssh on 127.0.0.1:");
    rloginPort = PortAfter(" rlogin on 127.0.0.1:");
  }
  ~ServeRun() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (double end = Now() + 30; Now() < end && ::waitpid(pid, nullptr, WNOHANG) == 0;) ReadLog(50);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  bool Ready() const { return sshPort > 0 && rloginPort > 0; }

  void ReadLog(int ms) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n > 0) log.append(buf, size_t(n));
  }
  bool WaitFor(const std::string& text, double seconds) {
    for (double end = Now() + seconds; log.find(text) == std::string::npos;) {
      if (Now() >= end) return false;
      ReadLog(50);
    }
    return true;
  }
  int PortAfter(const std::string& text) const {
    size_t at = log.find(text);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + text.size());
  }
};

// A tree whose nodes 2 to nodes+1 take callers.
inline BbsTree MakeServeTree(const std::string& root, int callers) {
  return MakeBbsTree(root, false, 115200, callers + 1);
}

// What one caller saw, stamped: the connection, the door's first byte (the
// first after serve's "Starting the door" line), and the pause prompt.
struct CallTimes {
  double connect = 0, doorFirst = 0, prompt = 0;
  size_t doorStart = 0;   // offset of the door's first byte in `got`
  size_t doorFirstBytes = 0;  // the door's bytes in the read that brought its first
  size_t promptEnd = 0;   // offset just past the prompt
  bool direct = false;    // the door alone on the line, no board's dialog first
  std::string got, error;
  // Each arrival up to the prompt's: when it came, and got.size() after it.
  std::vector<double> arrivals;
  std::vector<size_t> arrivalEnds;
};

// Takes arrivals into t.got, stamping the door's first byte and the prompt.
inline bool TakeArrival(CallTimes& t, const char* data, size_t n, double now) {
  t.got.append(data, n);
  t.arrivals.push_back(now);
  t.arrivalEnds.push_back(t.got.size());
  // "Starting the door...", or "Starting the door, node 2..." for a caller
  // who came in at the name (telnet).
  static const std::string kStarting = "Starting the door", kEnd = "...\r\n";
  if (t.doorFirst == 0 && t.direct && !t.got.empty()) {
    t.doorFirst = now;
    t.doorFirstBytes = t.got.size();
  }
  if (t.doorFirst == 0) {
    size_t at = t.got.find(kStarting);
    size_t end = at == std::string::npos ? at : t.got.find(kEnd, at);
    if (end != std::string::npos && t.got.size() > end + kEnd.size()) {
      t.doorFirst = now;
      t.doorStart = end + kEnd.size();
      t.doorFirstBytes = t.got.size() - t.doorStart;
    }
  }
  if (t.doorFirst != 0) {
    size_t at = t.got.find(kPausePrompt, t.doorStart);
    if (at != std::string::npos) {
      t.prompt = now;
      t.promptEnd = at + std::string(kPausePrompt).size();
      return true;
    }
  }
  return false;
}

// The bulletin's rate as a share of a 115200 line: its bytes after the first
// read, over the time from that read to the prompt's.
inline double LineShare(const CallTimes& t) {
  if (t.prompt <= t.doorFirst || t.promptEnd <= t.doorStart + t.doorFirstBytes) return 0;
  return 100.0 * double(t.promptEnd - t.doorStart - t.doorFirstBytes) / (t.prompt - t.doorFirst) / 11520.0;
}

// The share of a line of bitsPerSecond at which the caller received the
// door's bytes from offset `from` of what he got to the end of the pause
// prompt: the least-squares slope of the bytes he had against the time each
// arrival came, from the arrival that took him past `from` to the prompt's.
// A rate from those two arrivals alone depends on where each fell in the
// line's bursts (a FIFO fed by the interrupt is looked at a few
// milliseconds after it runs empty, and what fell due meanwhile leaves
// together): up to 4 ms at either end, about 2% of a 0.25 s bulletin. The
// slope weighs every arrival alike, so a caller held up anywhere between
// still shows it, and a burst at either end does not decide the figure.
inline double ReceivedShare(const CallTimes& t, size_t from, double bitsPerSecond) {
  if (t.prompt == 0) return 0;
  size_t first = 0;
  while (first < t.arrivals.size() && t.arrivalEnds[first] < from) ++first;
  size_t count = t.arrivals.size() - first;
  if (count < 2) return 0;
  double meanT = 0, meanB = 0;
  for (size_t k = first; k < t.arrivals.size(); ++k) {
    meanT += t.arrivals[k] - t.arrivals[first];
    meanB += double(std::min(t.arrivalEnds[k], t.promptEnd));
  }
  meanT /= double(count);
  meanB /= double(count);
  double covariance = 0, variance = 0;
  for (size_t k = first; k < t.arrivals.size(); ++k) {
    double dt = t.arrivals[k] - t.arrivals[first] - meanT;
    covariance += dt * (double(std::min(t.arrivalEnds[k], t.promptEnd)) - meanB);
    variance += dt * dt;
  }
  if (variance <= 0) return 0;
  return 100.0 * covariance / variance / (bitsPerSecond / 10.0);
}

// The same share from the two arrivals alone, as the figure stood before
// (shown beside the slope, for comparison).
inline double TwoArrivalShare(const CallTimes& t, size_t from, double bitsPerSecond) {
  size_t first = 0;
  while (first < t.arrivals.size() && t.arrivalEnds[first] < from) ++first;
  if (t.prompt == 0 || first >= t.arrivals.size() || t.prompt <= t.arrivals[first] ||
      t.promptEnd <= t.arrivalEnds[first])
    return 0;
  return 100.0 * double(t.promptEnd - t.arrivalEnds[first]) / (t.prompt - t.arrivals[first]) / (bitsPerSecond / 10.0);
}

// One SSH caller as a terminal program: the guest login as `user` (or a
// login by the key in keyFile), a pty of type ansi, a shell; reads until
// the prompt, then presses Space and reads to the end.
inline CallTimes SshCall(int port, const std::string& user, double limitSeconds = 60, const std::string& keyFile = "",
                         bool direct = false) {
  CallTimes t;
  t.direct = direct;
  ssh_key key = nullptr;
  if (!keyFile.empty() && ssh_pki_import_privkey_file(keyFile.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    t.error = "cannot read " + keyFile;
    return t;
  }
  ssh_session s = ssh_new();
  int no = 0;
  long timeout = long(limitSeconds);
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  t.connect = Now();
  ssh_channel c = nullptr;
  if (ssh_connect(s) != SSH_OK ||
      (key ? ssh_userauth_publickey(s, nullptr, key) : ssh_userauth_none(s, nullptr)) != SSH_AUTH_SUCCESS ||
      (c = ssh_channel_new(s)) == nullptr || ssh_channel_open_session(c) != SSH_OK ||
      ssh_channel_request_pty_size(c, "ansi", 80, 25) != SSH_OK || ssh_channel_request_shell(c) != SSH_OK) {
    t.error = ssh_get_error(s);
  } else {
    char buf[16384];
    bool prompted = false;
    for (double end = Now() + limitSeconds; Now() < end;) {
      int n = ssh_channel_read_timeout(c, buf, sizeof buf, 0, 100);
      double now = Now();
      if (n < 0 || (n == 0 && ssh_channel_is_eof(c))) break;
      if (n > 0 && !prompted && TakeArrival(t, buf, size_t(n), now)) {
        prompted = true;
        ssh_channel_write(c, " ", 1);
      }
    }
    if (!prompted) t.error = "no pause prompt";
  }
  if (c != nullptr) ssh_channel_free(c);
  ssh_disconnect(s);
  ssh_free(s);
  if (key) ssh_key_free(key);
  return t;
}

// Reads a plain socket until the pause prompt, pressing Space there, for
// at most limitSeconds; `answer` sees each read first and may write back
// (a telnet client's replies, its name at the prompt).
template <class Answer>
inline void ReadToPrompt(int fd, CallTimes& t, double limitSeconds, Answer answer) {
  char buf[16384];
  bool prompted = false;
  for (double end = Now() + limitSeconds; Now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    double now = Now();
    if (n <= 0) break;
    std::string data = answer(buf, size_t(n));
    if (!prompted && TakeArrival(t, data.data(), data.size(), now)) {
      prompted = true;
      [[maybe_unused]] ssize_t w = ::write(fd, " ", 1);
    }
  }
  if (!prompted) t.error = "no pause prompt";
}

inline int ConnectLoopback(int port, CallTimes& t) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as telnet clients do
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  t.connect = Now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    t.error = "cannot connect";
    ::close(fd);
    return -1;
  }
  return fd;
}

// One board sending a caller over rlogin: the opening, then the same.
inline CallTimes RloginCall(int port, const std::string& user, double limitSeconds = 60) {
  CallTimes t;
  int fd = ConnectLoopback(port, t);
  if (fd < 0) return t;
  std::string opening = std::string(1, '\0') + "board" + '\0' + user + '\0' + "ansi/115200" + '\0';
  [[maybe_unused]] ssize_t w = ::write(fd, opening.data(), opening.size());
  ReadToPrompt(fd, t, limitSeconds, [](const char* p, size_t n) { return std::string(p, n); });
  ::close(fd);
  return t;
}

// A caller on a plain TCP connection to a door that speaks first, as
// socat hands the connection to `sysx door --stdio`.
inline CallTimes PlainCall(int port, double limitSeconds = 60) {
  CallTimes t;
  t.direct = true;
  int fd = ConnectLoopback(port, t);
  if (fd < 0) return t;
  ReadToPrompt(fd, t, limitSeconds, [](const char* p, size_t n) { return std::string(p, n); });
  ::close(fd);
  return t;
}

// A telnet client as a terminal program is one: it agrees to the echo,
// go-ahead suppression and binary offered, tells its terminal type
// ("ansi"), keeps its environment to itself, and types its name when
// asked. Take returns the data with the commands taken out and adds its
// answers to reply.
struct TelnetClient {
  explicit TelnetClient(std::string n) : name(std::move(n)) {}
  std::string name;
  bool named = false;
  std::string seen;  // data so far, for the name prompt
  int state = 0;     // 0 data, 1 after IAC, 2 option of verb, 3 in SB, 4 IAC in SB
  unsigned char verb = 0;
  std::string sub;

  std::string Take(const char* p, size_t n, std::string& reply) {
    std::string data;
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      switch (state) {
        case 0:
          if (c == 255) state = 1;
          else data += char(c);
          break;
        case 1:
          if (c >= 251 && c <= 254) {
            verb = c;
            state = 2;
          } else if (c == 250) {
            sub.clear();
            state = 3;
          } else {
            if (c == 255) data += char(c);
            state = 0;
          }
          break;
        case 2: {
          // binary, echo (theirs only), go-ahead suppression, terminal type
          bool agree = c == 0 || c == 1 || c == 3 || c == 24;
          if (verb == 251) reply += std::string("\xff") + char(agree ? 253 : 254) + char(c);
          if (verb == 253) reply += std::string("\xff") + char(agree && c != 1 ? 251 : 252) + char(c);
          state = 0;
          break;
        }
        case 3:
          if (c == 255) state = 4;
          else sub += char(c);
          break;
        case 4:
          if (c == 240) {
            if (sub.size() >= 2 && sub[0] == 24 && sub[1] == 1)
              reply += std::string("\xff\xfa\x18\x00" "ansi\xff\xf0", 10);
            state = 0;
          } else {
            sub += char(c);
            state = 3;
          }
          break;
      }
    }
    seen += data;
    if (!named && seen.find("What is your name? ") != std::string::npos) {
      named = true;
      reply += name + "\r\n";
    }
    return data;
  }
};

inline CallTimes TelnetCall(int port, const std::string& user, double limitSeconds = 60) {
  CallTimes t;
  int fd = ConnectLoopback(port, t);
  if (fd < 0) return t;
  TelnetClient client(user);
  ReadToPrompt(fd, t, limitSeconds, [&](const char* p, size_t n) {
    std::string reply, data = client.Take(p, n, reply);
    if (!reply.empty()) [[maybe_unused]] ssize_t w = ::write(fd, reply.data(), reply.size());
    return data;
  });
  ::close(fd);
  return t;
}

}  // namespace bench
