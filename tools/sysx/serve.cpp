// sysx serve: the BBS's front end. The main process listens on every way
// in and hands out nodes; each caller gets a process of its own, in which
// the way in opens the caller's stream and the dialog takes the caller
// from the name prompt through the door to the goodbye.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

#include "tools/sysx/node_lock.h"
#include "tools/sysx/serve_caps.h"
#include "tools/sysx/serve_dialog.h"
#include "tools/sysx/serve_log.h"
#include "tools/sysx/serve_nodes.h"
#include "tools/sysx/serve_options.h"
#include "tools/sysx/sysx.h"
#include "tools/sysx/transport.h"
#include "tools/sysx/transport_rlogin.h"
#include "tools/sysx/transport_ssh.h"
#include "tools/sysx/transport_telnet.h"
#include "tools/sysx/transport_web.h"

namespace sysx {

namespace {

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

StopSignal Stop() { return StopSignal{&gStop, gWakeRead}; }

// The caller's process, after the fork: its own process group, so a Ctrl-C
// at the sysop's terminal reaches only the main process, which then closes
// the board in order. The way in opens the stream; node 0 is a caller who
// is only told the board is busy (turnedAway says why).
[[noreturn]] void CallerProcess(const std::vector<std::unique_ptr<Transport>>& ways, Transport& way, int fd,
                                const std::string& peer, int node, int lockFd, const std::string& turnedAway,
                                const ServeSettings& s) {
  ::setpgid(0, 0);
  CloseServeLogReader();
  for (const auto& w : ways) w->StopListening();
  ::close(gWakeRead);
  ::close(gWakeWrite);
  MakeWakePipe();
  Handle(SIGTERM, OnStopSignal);
  Handle(SIGCHLD, OnChildSignal);
  ::signal(SIGINT, SIG_IGN);
  long long deadline = MonotonicNowMs() + s.loginSeconds * 1000LL;
  int code = 0;
  try {
    std::string why;
    std::unique_ptr<CallerStream> stream = way.Open(fd, peer, deadline, why);
    if (!stream) {
      // No why: the connection only fetched a file of the web page.
      if (!why.empty()) LogLine(CallerTag(node, way.Way(), peer) + ": " + why);
    } else if (node == 0) {
      TurnAway(*stream, turnedAway, Stop());
    } else {
      code = ServeCaller(*stream, node, s, deadline, Stop(), lockFd);
    }
  } catch (const std::exception& e) {
    LogLine(CallerTag(node, way.Way(), peer) + ": " + e.what());
    code = 1;
  }
  ::_exit(code);
}

// The first free node whose lock this serve takes, the lock held in lock; 0
// when none is left. A node whose lock another holds (a door started by
// hand, or one left running by a serve that was killed) is skipped, and
// the log says so.
int TakeFreeNode(const NodeTable& table, const std::string& dir, NodeLock& lock) {
  std::vector<int> skipped;
  for (int node; (node = table.FreeNode(skipped)) != 0; skipped.push_back(node)) {
    bool busy = false;
    std::string why;
    lock = TryLockNode(dir, node, busy, why);
    if (lock.held()) return node;
    LogLine("node " + std::to_string(node) + " skipped: " + why);
  }
  return 0;
}

// Takes callers on every way in until the board is closed by a signal,
// then waits for the calls on the nodes to end.
void TakeCallers(const std::vector<std::unique_ptr<Transport>>& ways, const std::vector<int>& nodes,
                 const ServeSettings& s) {
  NodeTable table(nodes);
  CallerCaps caps(s.maxCallers, s.maxPerAddress);
  bool stopping = false;
  auto reap = [&] {
    for (;;) {
      int st;
      pid_t pid = ::waitpid(-1, &st, WNOHANG);
      if (pid <= 0) break;
      table.Remove(pid);
      caps.Remove(pid);
    }
  };
  for (;;) {
    reap();
    if (gStop && !stopping) {
      stopping = true;
      for (const auto& w : ways) w->StopListening();
      std::vector<pid_t> calls = table.OnNodes();
      for (pid_t pid : calls) ::kill(pid, SIGTERM);
      LogLine(calls.empty() ? std::string("closing: no new callers, no calls to wait for")
                            : "closing: no new callers; waiting for " + std::to_string(calls.size()) +
                                  (calls.size() == 1 ? " call" : " calls") + " to end");
    }
    if (stopping && table.Empty()) break;

    std::vector<pollfd> p{{gWakeRead, POLLIN, 0}};
    for (const auto& w : ways) p.push_back({w->ListenFd(), POLLIN, 0});
    int r = ::poll(p.data(), stopping ? 1 : nfds_t(p.size()), -1);
    if (r < 0) continue;
    if (p[0].revents & POLLIN) {
      char buf[64];
      while (::read(gWakeRead, buf, sizeof buf) > 0) {
      }
    }
    if (stopping || gStop) continue;
    for (size_t i = 0; i < ways.size(); ++i) {
      Transport& way = *ways[i];
      if (way.ListenFd() < 0 || !(p[i + 1].revents & POLLIN) || gStop) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(way.ListenFd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string peer = PeerText(ss);
      if (std::string why = way.PeerRefusal(ss); !why.empty()) {
        ::close(fd);
        LogLine("refused: " + CallerTag(0, way.Way(), peer) + ", " + why);
        continue;
      }
      std::string host = PeerHost(peer);
      // A caller who left as this one came woke the same poll: reaped now, so
      // that caller's node and place count as free.
      reap();
      std::string why = caps.Refusal(host);
      if (!why.empty() && !way.TellsBusyInOwnProcess()) {
        way.TurnAwayAtOnce(fd, kBusyText);
        LogLine("busy: " + CallerTag(0, way.Way(), peer) + " turned away, " + why);
        continue;
      }
      NodeLock lock;
      int node = why.empty() ? TakeFreeNode(table, s.dir, lock) : 0;
      if (node == 0 && why.empty()) why = "every node is taken";
      std::cout.flush();
      pid_t pid = ::fork();
      if (pid < 0) {
        way.TurnAwayAtOnce(fd, kBusyText);
        LogLine("busy: " + CallerTag(0, way.Way(), peer) + " turned away, cannot start a process: " +
                std::strerror(errno));
        continue;
      }
      if (pid == 0) CallerProcess(ways, way, fd, peer, node, lock.fd(), why, s);
      ::setpgid(pid, pid);
      ::close(fd);
      table.Add(pid, node);
      caps.Add(pid, host);
    }
  }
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
  // What serve says on standard error while it serves is stamped as its
  // log is.
  StampedLines stamped(err);
  ServeOptions o = ParseServeOptions(args, stamped.stream());
  if (o.help) {
    out << kServeHelp;
    return kExitOk;
  }
  ServeSettings& s = o.settings;
  // The ways in, each with its listening socket; the first one's address
  // leads the "serving" line.
  std::vector<std::unique_ptr<Transport>> ways;
  CheckServedTree(s.dir, o.nodes);
  s.consoles = true;
  std::string hostKeyLine;
  if (!o.listen.empty()) ways.push_back(std::make_unique<TelnetTransport>(o.listen));
  if (!o.ssh.empty()) {
    bool own = o.sshHostKey.empty();
    SshHostKey key = LoadSshHostKey(own ? DefaultSshHostKeyPath(s.dir) : o.sshHostKey, own);
    hostKeyLine = std::string("ssh host key ") + key.path + (key.made ? " (made now)" : "") + ": " + key.fingerprint;
    ways.push_back(std::make_unique<SshTransport>(o.ssh, std::move(key), o.sshGuestNames));
  }
  if (!o.rlogin.empty())
    ways.push_back(std::make_unique<RloginTransport>(o.rlogin, AddressList::Parse(o.rloginAllow, "--rlogin-allow")));
  if (!o.web.empty()) {
    auto web = std::make_unique<WebTransport>(o.web, o.webOptions);
    if (std::string warning = web->Warning(); !warning.empty()) err << "sysx: warning: " << warning << "\n";
    if (!WebTerminalBuiltIn())
      err << "sysx: warning: this sysx was built without xterm.js: the page at --web " << web->Bound()
          << " can only tell callers that its terminal is missing (run scripts/install-deps.sh, then build again)\n";
    ways.push_back(std::move(web));
  }

  MakeWakePipe();
  gStop = 0;
  HandleBoardSignals(OnStopSignal);
  Handle(SIGCHLD, OnChildSignal);

  std::string nodeList;
  for (int n : o.nodes) nodeList += (nodeList.empty() ? "" : ",") + std::to_string(n);
  // Telnet's address bare, as it always was; every other way in named.
  std::string bound;
  for (size_t i = 0; i < ways.size(); ++i) {
    bool bare = i == 0 && std::string(ways[i]->Way()) == "telnet";
    bound += (bare ? std::string(" on ") : ", " + std::string(ways[i]->Way()) + " on ") + ways[i]->Bound();
  }
  // The log's writer first: whoever waits for "serving" (a supervisor, a
  // script counting serve's descriptors) finds serve as it will stay.
  StartServeLog(STDOUT_FILENO);
  // Stamped as every later line is, so the output reads as one log.
  out << Stamp(std::time(nullptr)) << " serving " << s.dir << bound << ", nodes " << nodeList << ", door " << s.door
      << "\n";
  out.flush();
  std::cout.flush();
  // What an SSH client shows a caller at the first call, for the sysop to
  // compare (ssh-keygen -l -f KEY shows the same).
  if (!hostKeyLine.empty()) LogLine(hostKeyLine);

  TakeCallers(ways, o.nodes, s);
  ::close(gWakeRead);
  ::close(gWakeWrite);
  gWakeWrite = gWakeRead = -1;
  LogLine("closed");
  StopServeLog(2000);
  return kExitOk;
}

}  // namespace sysx
