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
#include <map>
#include <memory>
#include <vector>

#include "bbs/serve/board_shares.h"
#include "bbs/serve/boards.h"
#include "bbs/serve/node_lock.h"
#include "bbs/serve/node_request.h"
#include "bbs/serve/opening.h"
#include "bbs/serve/serve_caps.h"
#include "bbs/serve/serve_dialog.h"
#include "bbs/serve/serve_log.h"
#include "bbs/serve/serve_nodes.h"
#include "bbs/serve/serve_options.h"
#include "bbs/serve/sysop_console.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/tree/call_log.h"
#include "bbs/ways_in/transport.h"
#include "bbs/ways_in/transport_rlogin.h"
#include "bbs/ways_in/transport_ssh.h"
#include "bbs/ways_in/transport_telnet.h"
#include "bbs/ways_in/transport_web.h"
#include "edges/signal_wake.h"

namespace sysx {

namespace {

// Set from signal handlers, read by the loops; the handlers wake the loop
// through gWake.
volatile std::sig_atomic_t gStop = 0;
pc::host::SignalWake gWake;
int gWakeWrite = -1;

void OnStopSignal(int) {
  gStop = 1;
  pc::host::SignalWake::Notify(gWakeWrite);
}

void OnChildSignal(int) { pc::host::SignalWake::Notify(gWakeWrite); }

// A fresh wake pipe for this process; the handlers write to it.
void MakeWakePipe() {
  gWakeWrite = -1;
  if (!gWake.Open()) throw Failure(std::string("pipe: ") + std::strerror(errno));
  gWakeWrite = gWake.WriteFd();
}

StopSignal Stop() { return StopSignal{&gStop, gWake.ReadFd()}; }

// The caller's process, after the fork: its own process group, so a Ctrl-C
// at the sysop's terminal reaches only the main process, which then closes
// the board in order. The way in opens the stream; node 0 is a caller who
// is only told the board is busy (turnedAway says why); node -1 a caller
// whose way in asks for its node over asking once it knows who calls.
[[noreturn]] void CallerProcess(const std::vector<std::unique_ptr<Transport>>& ways, Transport& way, int fd,
                                const std::string& peer, int node, int lockFd, const std::string& turnedAway,
                                const ServeSettings& s, int asking) {
  ::setpgid(0, 0);
  CloseServeLogReader();
  for (const auto& w : ways) w->StopListening();
  MakeWakePipe();  // the board's pipe closed, this process's own opened
  pc::host::CatchSignal(SIGTERM, OnStopSignal, false);
  pc::host::CatchSignal(SIGCHLD, OnChildSignal, false);
  ::signal(SIGINT, SIG_IGN);
  long long deadline = MonotonicNowMs() + s.loginSeconds * 1000LL;
  int code = 0;
  NodeAsker asker(asking);
  if (asking >= 0) way.SetNodeAsker(&asker);
  try {
    std::string why;
    std::unique_ptr<CallerStream> stream =
        OpenInSandbox(way, fd, peer, deadline, asking >= 0 ? &asker : nullptr, Stop(), why);
    if (asking >= 0) {
      node = asker.node();
      lockFd = asker.lockFd();
      ::close(asking);
    }
    if (!stream) {
      // No why: the connection only fetched a file of the web page.
      if (!why.empty()) LogLine(CallerTag(node, way.Way(), peer) + ": " + why);
    } else if (stream->Hints().sysop) {
      // The sysop's console needs no node: the one taken for the call is
      // let go at once, so a door started by hand may have it.
      if (lockFd >= 0) ::close(lockFd);
      code = RunSysopConsole(*stream, s, Stop());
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

// A board's unknown tag or wrong password, from host: the place where it
// counts toward host's ban, as a connection does at the front door. Until
// serve keeps bans, the caller's process's log line is all there is of it.
void NoteFailedLogin(const std::string& host) { (void)host; }

// Takes callers on every way in until the board is closed by a signal,
// then waits for the calls on the nodes to end.
void TakeCallers(const std::vector<std::unique_ptr<Transport>>& ways, const std::vector<int>& nodes,
                 const ServeSettings& s) {
  NodeTable table(nodes);
  CallerCaps caps(s.maxCallers, s.maxPerAddress);
  BoardShares shares;
  BoardBook boards(s.dir);
  // The callers' processes that will ask for their node: the main end of
  // each one's socket pair.
  struct Asking {
    pid_t pid;
    std::string host;
  };
  std::map<int, Asking> asking;
  auto stopAsking = [&](int fd) {
    ::close(fd);
    asking.erase(fd);
  };
  bool stopping = false;
  auto reap = [&] {
    for (;;) {
      int st;
      pid_t pid = ::waitpid(-1, &st, WNOHANG);
      if (pid <= 0) break;
      table.Remove(pid);
      caps.Remove(pid);
      shares.Remove(pid);
      for (const auto& [fd, a] : asking)
        if (a.pid == pid) {
          stopAsking(fd);
          break;
        }
    }
  };
  // A caller's process knows whose caller it has: a node, or why not.
  auto answer = [&](int fd, const Asking& a) {
    NodeQuestion q;
    if (!ReadNodeQuestion(fd, q)) {
      stopAsking(fd);
      return;
    }
    if (q.failedLogin) {
      // Where the front door counts an address's failed logins toward a
      // ban: a board's unknown tag or wrong password is one.
      NoteFailedLogin(a.host);
      return;
    }
    std::string why;
    const Board* board = nullptr;
    if (!q.board.empty()) {
      board = FindBoard(boards.Current(), q.board);
      why = board ? shares.Refusal(board->tag, board->max, int(table.nodes().size()))
                  : "board " + q.board + " is no longer served here";
    } else {
      why = caps.AddressRefusal(a.host);
    }
    NodeLock lock;
    int node = why.empty() ? TakeFreeNode(table, s.dir, lock) : 0;
    if (node == 0) {
      AnswerBusy(fd, why.empty() ? "every node is taken" : why);
      return;
    }
    AnswerNode(fd, node, lock.fd());
    table.Add(a.pid, node);
    if (board) shares.Add(a.pid, board->tag);
    else caps.Add(a.pid, a.host);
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

    std::vector<pollfd> p{{gWake.ReadFd(), POLLIN, 0}};
    for (const auto& w : ways) p.push_back({w->ListenFd(), POLLIN, 0});
    size_t firstAsking = p.size();
    for (const auto& [fd, a] : asking) p.push_back({fd, POLLIN, 0});
    int r = ::poll(p.data(), stopping ? 1 : nfds_t(p.size()), -1);
    if (r < 0) continue;
    if (p[0].revents & POLLIN) gWake.Drain();
    if (stopping || gStop) continue;
    for (size_t i = firstAsking; i < p.size(); ++i) {
      auto it = asking.find(p[i].fd);
      if (it != asking.end() && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) answer(it->first, it->second);
    }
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
      // A way in whose caller may be a board's is held to the total here,
      // and to its board's cap or the address's once its opening tells.
      bool later = way.TakesNodeAfterOpening();
      std::string why = later ? caps.TotalRefusal() : caps.Refusal(host);
      if (!why.empty() && !way.TellsBusyInOwnProcess()) {
        way.TurnAwayAtOnce(fd, kBusyText);
        LogLine("busy: " + CallerTag(0, way.Way(), peer) + " turned away, " + why);
        continue;
      }
      NodeLock lock;
      int node = -1, pair[2] = {-1, -1};
      if (!later) {
        node = why.empty() ? TakeFreeNode(table, s.dir, lock) : 0;
        if (node == 0 && why.empty()) why = "every node is taken";
      } else if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        way.TurnAwayAtOnce(fd, kBusyText);
        LogLine("busy: " + CallerTag(0, way.Way(), peer) + " turned away, " + std::strerror(errno));
        continue;
      }
      std::cout.flush();
      pid_t pid = ::fork();
      if (pid < 0) {
        way.TurnAwayAtOnce(fd, kBusyText);
        LogLine("busy: " + CallerTag(0, way.Way(), peer) + " turned away, cannot start a process: " +
                std::strerror(errno));
        if (later) ::close(pair[0]), ::close(pair[1]);
        continue;
      }
      if (pid == 0) {
        if (later) ::close(pair[0]);
        CallerProcess(ways, way, fd, peer, node, lock.fd(), why, s, pair[1]);
      }
      ::setpgid(pid, pid);
      ::close(fd);
      table.Add(pid, node);
      caps.Add(pid, later ? "" : host);
      if (later) {
        ::close(pair[1]);
        asking[pair[0]] = Asking{pid, host};
      }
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

namespace {

int Serve(const std::vector<std::string>& args, std::ostream& out, StampedLines& stamped) {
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
  std::vector<std::string> hostKeyLines;
  if (!o.listen.empty()) ways.push_back(std::make_unique<TelnetTransport>(o.listen));
  if (!o.ssh.empty()) {
    bool own = o.sshHostKey.empty();
    SshHostKey key = LoadSshHostKey(own ? DefaultSshHostKeyPath(s.dir) : o.sshHostKey, own);
    auto keyLine = [](const SshHostKey& k) {
      return std::string("ssh host key ") + k.path + (k.made ? " (made now)" : "") + ": " + k.fingerprint;
    };
    hostKeyLines.push_back(keyLine(key));
    SshHostKey rsa;
    // An RSA host key of the sysop's own serves ssh-rsa as it is; beside a
    // key of the sysop's own, the RSA key is the sysop's to put there.
    if (o.sshLegacy && !IsRsaKey(key)) {
      try {
        rsa = LoadSshHostKey(LegacyRsaKeyPath(key.path), own, true);
      } catch (const Failure& f) {
        throw Failure(std::string(f.what()) + "; --ssh-legacy needs an RSA host key there, or an RSA key as "
                      "--ssh-host-key");
      }
      hostKeyLines.push_back(keyLine(rsa));
    }
    SshSysopKeys sysopKeys;
    if (!o.sshSysopKeys.empty()) sysopKeys = LoadSshSysopKeys(o.sshSysopKeys);
    if (!sysopKeys.keys.empty())
      hostKeyLines.front() += "; the sysop's console for " + std::to_string(sysopKeys.keys.size()) +
                             (sysopKeys.keys.size() == 1 ? " key of " : " keys of ") + sysopKeys.path;
    auto ssh = std::make_unique<SshTransport>(o.ssh, std::move(key), o.sshGuestNames, ThisMachinesAccountNames(),
                                              sysopKeys);
    if (o.sshLegacy) {
      ssh->AllowLegacy(std::move(rsa));
      stamped.stream() << "sysx: warning: --ssh-legacy: SSH callers may use CBC ciphers, SHA-1 key exchange and "
                          "MAC and ssh-rsa host keys, which an attacker on the path may break; give it only for "
                          "callers whose terminal programs offer nothing newer\n";
    }
    ways.push_back(std::move(ssh));
  }
  if (!o.rlogin.empty())
    ways.push_back(
        std::make_unique<RloginTransport>(o.rlogin, AddressList::Parse(o.rloginAllow, "--rlogin-allow"), s.dir));
  if (!o.web.empty()) {
    auto web = std::make_unique<WebTransport>(o.web, o.webOptions);
    if (std::string warning = web->Warning(); !warning.empty())
      stamped.stream() << "sysx: warning: " << warning << "\n";
    if (!WebTerminalBuiltIn())
      stamped.stream() << "sysx: warning: this sysx was built without xterm.js: the page at --web " << web->Bound()
                       << " can only tell callers that its terminal is missing (run scripts/install-deps.sh, then "
                          "build again)\n";
    ways.push_back(std::move(web));
  }

  MakeWakePipe();
  gStop = 0;
  HandleBoardSignals(OnStopSignal);
  pc::host::CatchSignal(SIGCHLD, OnChildSignal, false);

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
  for (const std::string& line : hostKeyLines) LogLine(line);
  // What the tree's settings gave, so that the log tells where serve's
  // options came from when the command line is short.
  std::string fromTree;
  for (const auto& [name, v] : o.given)
    if (v.from != "command line")
      fromTree += (fromTree.empty() ? "" : ", ") + name + " " + LogText(v.value) + " (line " +
                  v.from.substr(v.from.rfind(' ') + 1) + ")";
  if (!fromTree.empty()) LogLine("settings from " + TreeSettingsPath(s.dir) + ": " + fromTree);

  TakeCallers(ways, o.nodes, s);
  gWakeWrite = -1;
  gWake.Close();
  LogLine("closed");
  StopServeLog(2000);
  return kExitOk;
}

}  // namespace

int CmdServe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // What serve says on standard error while it serves is stamped as its
  // log is, down to the error that stops it.
  StampedLines stamped(err);
  try {
    return Serve(args, out, stamped);
  } catch (const Failure& f) {
    stamped.stream() << "sysx: " << f.what() << "\n";
    return f.code;
  }
}

}  // namespace sysx
