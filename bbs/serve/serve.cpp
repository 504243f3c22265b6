// sysx serve: the BBS's front end. The main process listens on every way
// in and hands out nodes; each caller gets a process of its own, in which
// the way in opens the caller's stream and the dialog takes the caller
// from the name prompt through the door to the goodbye.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bbs/serve/board_shares.h"
#include "bbs/serve/boards.h"
#include "bbs/serve/node_lock.h"
#include "bbs/serve/node_request.h"
#include "bbs/serve/opening.h"
#include "bbs/serve/serve_caps.h"
#include "bbs/serve/serve_dialog.h"
#include "bbs/serve/serve_gate.h"
#include "bbs/serve/serve_log.h"
#include "bbs/serve/serve_nodes.h"
#include "bbs/serve/serve_options.h"
#include "bbs/serve/sysop_console.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/console/console_paths.h"
#include "bbs/tree/call_log.h"
#include "bbs/tree/records.h"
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

// A board with a tree of its own: its callers' nodes, drop files, log and
// bulletin are that tree's.
ServeSettings BoardTreeSettings(const ServeSettings& s, const std::string& tree) {
  ServeSettings t = s;
  t.dir = tree;
  t.system = tree + "/";
  if (t.system.size() > 80) t.system = "../";
  try {
    MakeConsoleDir(tree);
  } catch (const Failure&) {
    t.consoles = false;
  }
  return t;
}

// The caller's process, after the fork: its own process group, so a Ctrl-C
// at the sysop's terminal reaches only the main process, which then closes
// the board in order. The way in opens the stream; only then is a node
// asked for over asking (a way in that learns from its opening whose
// caller it has asks in Open, telnet at the name). Until the opening is
// done SIGTERM ends the process at once: it holds nothing of the board's
// yet, and the board's close waits for no key exchange.
[[noreturn]] void CallerProcess(const std::vector<std::unique_ptr<Transport>>& ways, Transport& way,
                                pc::host::UniqueFd fd, const std::string& peer, pc::host::UniqueFd asking,
                                const ServeSettings& s) {
  ::setpgid(0, 0);
  ::signal(SIGTERM, SIG_DFL);
  CloseServeLogReader();
  for (const auto& w : ways) w->StopListening();
  MakeWakePipe();  // the board's pipe closed, this process's own opened
  pc::host::CatchSignal(SIGCHLD, OnChildSignal, false);
  ::signal(SIGINT, SIG_IGN);
  // The main process forked with every signal held, so that a SIGTERM sent
  // at once (the board closing) is not taken by the main process's handler
  // in this process: it comes now, and ends the opening.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  long long deadline = MonotonicNowMs() + s.loginSeconds * 1000LL;
  int code = 0;
  NodeAsker asker(std::move(asking));
  way.SetNodeAsker(&asker);
  try {
    std::string why;
    std::unique_ptr<CallerStream> stream = way.OpensInSandbox()
                                               ? OpenInSandbox(way, std::move(fd), peer, deadline, &asker, Stop(), why)
                                               : way.Open(std::move(fd), peer, deadline, why);
    pc::host::CatchSignal(SIGTERM, OnStopSignal, false);
    // The address the opening read, where it differs (behind a web proxy).
    auto told = [&] { return stream->Hints().peer == peer ? std::string() : stream->Hints().peer; };
    // A board with a tree of its own: its callers' nodes, files and log are
    // that tree's.
    auto Settings = [&] {
      return stream->Hints().boardTree.empty() ? s : BoardTreeSettings(s, stream->Hints().boardTree);
    };
    NodeTaker take = [&] {
      NodeGrant grant;
      std::string busy;
      if (asker.Ask(stream->Hints().board, deadline, busy, told())) {
        grant.node = asker.node();
        grant.lockFd = asker.lockFd();
      } else {
        grant.refused = asker.refused() || gStop;
        grant.busy = busy;
      }
      return grant;
    };
    if (!stream) {
      // No why: the connection only fetched a file of the web page.
      if (!why.empty()) LogLine(CallerTag(0, way.Way(), peer) + ": " + why);
    } else if (stream->Hints().sysop) {
      // The sysop's console needs no node.
      asker.TellSysop();
      code = RunSysopConsole(*stream, s, Stop());
    } else if (stream->Rejoined()) {
      // A web page come back to a call another caller's process holds:
      // no node, only the carrying, until that call ends.
      asker.TellCarrying();
      stream->Carry(&gStop);
    } else if (asker.asked()) {
      // Asked in the opening, once it knew whose caller it had (rlogin).
      if (asker.node() > 0) code = ServeCaller(*stream, asker.node(), Settings(), deadline, Stop(), asker.lockFd());
      else TurnAway(*stream, "every node is taken", Stop());
    } else if (way.OpensToTheName()) {
      code = ServeCallerToANode(*stream, take, s, deadline, Stop());
    } else if (NodeGrant grant = take(); grant.refused) {
      stream->Hangup();
    } else if (grant.node == 0) {
      TurnAway(*stream, grant.busy, Stop());
    } else {
      code = ServeCaller(*stream, grant.node, Settings(), deadline, Stop(), grant.lockFd);
    }
  } catch (const std::exception& e) {
    LogLine(CallerTag(0, way.Way(), peer) + ": " + e.what());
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

// The node table's marks for a caller on no node of the served tree: the
// sysop's console over SSH (in, on none), and a caller on a node of a
// board's own tree.
constexpr int kSysopOnNoNode = -1;
constexpr int kOtherTree = -2;

// How long serve stops taking connections when it has run out of
// descriptors (or memory for one more): from the first pause, doubled at
// each failure in a row up to the longest, as the door's console does.
constexpr long long kFirstPauseMs = 50;
constexpr long long kLongestPauseMs = 1000;

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The main process's front door: the listening sockets, the openings, the
// callers who came in and the gate they all pass.
class FrontDoor {
 public:
  FrontDoor(const std::vector<std::unique_ptr<Transport>>& ways, const std::vector<int>& nodes,
            const ServeSettings& s, const GateSettings& g)
      : ways_(ways),
        s_(s),
        g_(g),
        table_(nodes),
        caps_(s.maxCallers, s.maxPerAddress),
        boards_(s.dir),
        openings_(g.maxOpenings, g.maxOpeningsPerAddress),
        bans_(g.banRule),
        deny_(DenyListPath(s.dir)),
        allow_(AllowListPath(s.dir)) {
    std::time_t now = std::time(nullptr);
    try {
      std::vector<uint8_t> saved = ReadWholeFile(BansPath(s.dir));
      bans_.Load(std::string(saved.begin(), saved.end()), now);
    } catch (const Failure&) {
    }
    if (std::string kept = bans_.Text(); !kept.empty()) LogLine("bans kept from the last run: " + OneLine(kept));
    SaveBans();
    LookAtFiles(true);
  }

  void Run();

 private:
  void Reap();
  void Close();
  void Accept(size_t way);
  // Accept's steps: a connection refused before anything is read (closed,
  // with its log line), one turned away busy at once (no process), the
  // oldest openings dropped to make room, and the caller's process.
  // The first two close fd when they say true.
  bool Refuses(Transport& way, const sockaddr_storage& ss, pc::host::UniqueFd& fd, const std::string& host,
               const std::string& tag, bool viaProxy, bool trusted);
  bool TurnsAwayBusy(Transport& way, const sockaddr_storage& ss, pc::host::UniqueFd& fd, const std::string& host,
                     const std::string& tag, bool viaProxy);
  void DropOldestOpenings(const std::string& host, bool bounded);
  void StartOpening(size_t way, pc::host::UniqueFd fd, const std::string& peer, const std::string& host,
                    const std::string& tag, bool viaProxy);
  void Asked(pid_t pid);
  // now: when the connection that started it was counted.
  void BanStarted(const std::string& host, const std::string& last, std::time_t now);
  void Tick();
  void LookAtFiles(bool now);
  void SaveBans();
  // Serve cannot take the connection for want of descriptors (err): a
  // pause, logged at the first failure in a row.
  void Pause(const std::string& what, int err);
  void Refused(const std::string& host, const std::string& tag, const std::string& why);
  // "" when host may come in past the gate; else why not. Counts the
  // connection towards a ban.
  // count false: the connection does not count towards a ban (a board's,
  // from an address --rlogin-allow trusts).
  std::string Gate(const sockaddr_storage* ss, const std::string& host, const std::string& tag, bool count = true);
  bool NeverBanned(const std::string& host) const;
  // The nodes of a tree a board has of its own, each tree's callers on
  // them; such a caller is in table_ too, at node kOtherTree.
  NodeTable& TreeTable(const std::string& tree) {
    auto it = treeTables_.find(tree);
    if (it != treeTables_.end()) return it->second;
    std::vector<int> nodes;
    for (int n : NodesInTree(tree))
      if (n != 1) nodes.push_back(n);
    return treeTables_.emplace(tree, NodeTable(nodes)).first->second;
  }
  bool MayBeABoards(const Transport& way, const sockaddr_storage& ss);
  bool Trusted(const Transport& way, const sockaddr_storage& ss);
  static AddressList FromList(const std::string& from);
  static std::string OneLine(std::string text) {
    for (char& c : text) c = c == '\n' ? ';' : c;
    return text;
  }

  const std::vector<std::unique_ptr<Transport>>& ways_;
  const ServeSettings& s_;
  const GateSettings& g_;
  NodeTable table_;
  CallerCaps caps_;
  BoardShares shares_;
  BoardBook boards_;
  std::map<std::string, NodeTable> treeTables_;
  OpeningTable openings_;
  BanTable bans_;
  AddressFile deny_, allow_;
  EpisodeLog busy_;     // callers beyond the caps, by address
  EpisodeLog refused_;  // denied or not allowed on the way in, by address
  bool stopping_ = false;
  // For the closing's totals.
  const std::time_t started_ = std::time(nullptr);
  long long connections_ = 0, turnedAwayCount_ = 0, refusedCount_ = 0;
  long long pauseMs_ = 0, acceptAgainMs_ = 0;
  long long pausedSinceMs_ = 0;
  int pauseFailures_ = 0;
  bool pollFailing_ = false;
  long long filesLookedMs_ = 0;
};

// A connection that may carry a board's caller: every one on a way in that
// admits only the boards it lists (rlogin), and over SSH one from where a
// board with a key of its own may log in. Its address's cap waits for the
// opening, which tells whose caller it is.
bool FrontDoor::MayBeABoards(const Transport& way, const sockaddr_storage& ss) {
  if (!way.TakesNodeAfterOpening()) return false;
  if (way.AdmitsOnlyListedPeers()) return true;
  for (const Board& b : boards_.Current())
    if (!b.sshKey.empty() && (b.from.empty() || FromList(b.from).Allows(ss))) return true;
  return false;
}

// An address the sysop trusts with many connections at once: rlogin's
// boards, the allow list, and the addresses a board with an SSH key names
// as its own.
bool FrontDoor::Trusted(const Transport& way, const sockaddr_storage& ss) {
  if (way.AdmitsOnlyListedPeers() || allow_.Has(ss)) return true;
  if (!way.TakesNodeAfterOpening()) return false;
  for (const Board& b : boards_.Current())
    if (!b.sshKey.empty() && !b.from.empty() && FromList(b.from).Allows(ss)) return true;
  return false;
}

AddressList FrontDoor::FromList(const std::string& from) {
  try {
    return AddressList::Parse(from, "--from");
  } catch (const Failure&) {
    return AddressList();
  }
}

bool FrontDoor::NeverBanned(const std::string& host) const {
  // The board's own machine (the sysop's tools, a proxy in front) and the
  // web proxy.
  if (host == "127.0.0.1" || host == "[::1]") return true;
  if (!g_.proxy.empty() && (host == g_.proxy || host == "[" + g_.proxy + "]")) return true;
  return allow_.HasHost(host);
}

std::string FrontDoor::Gate(const sockaddr_storage* ss, const std::string& host, const std::string& tag,
                            bool count) {
  bool denied = ss != nullptr ? deny_.Has(*ss) : deny_.HasHost(host);
  if (denied && !NeverBanned(host)) return "on the deny list " + deny_.path();
  std::time_t now = std::time(nullptr);
  if (bans_.Banned(host, now)) return "banned";
  if (!count || NeverBanned(host)) return "";
  if (bans_.Count(host, now)) {
    BanStarted(host, tag, now);
    return "banned";
  }
  return "";
}

void FrontDoor::BanStarted(const std::string& host, const std::string& last, std::time_t now) {
  int strikes = bans_.Strikes(host);
  LogLine("ban: " + host + " banned for " + Duration(bans_.Until(host) - now) + " after " +
          std::to_string(g_.banRule.connections) + " connections in " + std::to_string(g_.banRule.seconds) + " s" +
          (strikes > 1 ? " (ban " + std::to_string(strikes) + ")" : "") + ", last " + last);
  SaveBans();
}

void FrontDoor::SaveBans() {
  try {
    std::string text = bans_.Text();
    // No bans, no file: a tree that never had one is left as it was.
    if (text.empty()) {
      if (::unlink(BansPath(s_.dir).c_str()) != 0 && errno != ENOENT)
        LogLine("bans not cleared: " + BansPath(s_.dir) + ": " + std::strerror(errno));
      return;
    }
    WriteFileAtomically(BansPath(s_.dir), std::vector<uint8_t>(text.begin(), text.end()));
  } catch (const Failure& f) {
    LogLine(std::string("bans not kept: ") + f.what());
  }
}

// The deny and allow lists, and the sysop's requests to lift a ban, looked
// at once a second at most.
void FrontDoor::LookAtFiles(bool now) {
  long long ms = MonotonicNowMs();
  if (!now && ms - filesLookedMs_ < 1000) return;
  filesLookedMs_ = ms;
  std::vector<std::string> notes;
  deny_.Refresh(notes);
  allow_.Refresh(notes);
  for (const std::string& n : notes) LogLine(n);
  // A list that changed may let in whom it refused: their next refusal is
  // logged again.
  if (!notes.empty())
    refused_.EndWhere([](const std::string&) { return true; }, [](const std::string&, long) {});

  // The requests are taken by a rename, so that one `sysx bans` writes as
  // serve reads goes into a new file, for the next look.
  std::string lifts = LiftsPath(s_.dir), taken = lifts + ".TAKEN";
  if (::rename(lifts.c_str(), taken.c_str()) != 0) return;
  std::vector<uint8_t> asked;
  try {
    asked = ReadWholeFile(taken);
  } catch (const Failure&) {
  }
  ::unlink(taken.c_str());
  std::string text(asked.begin(), asked.end());
  bool changed = false;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string host = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (host.empty()) continue;
    if (bans_.Lift(host)) {
      LogLine("ban: " + host + " lifted by the sysop (sysx bans)");
      changed = true;
    } else {
      LogLine("ban: " + LogText(host) + " was not banned (sysx bans asked to lift it)");
    }
  }
  if (changed) SaveBans();
}

void FrontDoor::Tick() {
  LookAtFiles(false);
  std::time_t now = std::time(nullptr);
  std::vector<std::string> ended = bans_.Expire(now);
  for (const std::string& host : ended) LogLine("ban: " + host + " ended; it may call again");
  if (!ended.empty()) SaveBans();
  busy_.EndWhere([&](const std::string& host) { return caps_.Refusal(host).empty(); },
                 [&](const std::string& host, long more) {
                   if (more > 0)
                     LogLine("busy: " + host + " let in again; " + std::to_string(more) +
                             " more connections from it were turned away");
                 });
}

void FrontDoor::Refused(const std::string& host, const std::string& tag, const std::string& why) {
  ++refusedCount_;
  if (refused_.Begin(host)) LogLine("refused: " + tag + ", " + why + "; more from " + host + " are not logged");
}

void FrontDoor::Pause(const std::string& what, int err) {
  long long now = MonotonicNowMs();
  if (pauseFailures_++ == 0) {
    pausedSinceMs_ = now;
    LogLine("cannot take connections: " + what + std::strerror(err) + "; pausing, and trying again as descriptors free");
  }
  pauseMs_ = pauseMs_ == 0 ? kFirstPauseMs : std::min(2 * pauseMs_, kLongestPauseMs);
  acceptAgainMs_ = now + pauseMs_;
}

void FrontDoor::Reap() {
  for (;;) {
    int st;
    pid_t pid = ::waitpid(-1, &st, WNOHANG);
    if (pid <= 0) break;
    if (openings_.Take(pid)) continue;  // its channel closed with it
    table_.Remove(pid);
    for (auto& [tree, t] : treeTables_) t.Remove(pid);
    caps_.Remove(pid);
    shares_.Remove(pid);
  }
}

// The board closing: no new connections; every opening ends now (it holds
// nothing), and the callers on nodes are asked to end.
void FrontDoor::Close() {
  stopping_ = true;
  for (const auto& w : ways_) w->StopListening();
  for (const Opening& o : openings_.All()) {
    ::kill(o.pid, SIGTERM);
    LogLine(CallerTag(0, ways_[o.way]->Way(), o.peer) + ": opening ended, the board is closing");
  }
  std::vector<pid_t> calls = table_.OnNodes();
  for (pid_t pid : calls) ::kill(pid, SIGTERM);
  LogLine(calls.empty() ? std::string("closing: no new callers, no calls to wait for")
                        : "closing: no new callers; waiting for " + std::to_string(calls.size()) +
                              (calls.size() == 1 ? " call" : " calls") + " to end");
  auto count = [](long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  LogLine("closing: since the start " + Duration(std::time(nullptr) - started_) + " ago: " +
          count(connections_, "connection", "connections") + " taken, " + std::to_string(turnedAwayCount_) +
          " of them turned away busy; " + std::to_string(refusedCount_) + " refused");
}

void FrontDoor::Accept(size_t i) {
  Transport& way = *ways_[i];
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  pc::host::UniqueFd fd(::accept4(way.ListenFd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
  if (!fd) {
    if (OutOfDescriptors(errno)) Pause("", errno);
    return;
  }
  std::string peer = PeerText(ss);
  std::string host = PeerHost(peer);
  std::string tag = CallerTag(0, way.Way(), peer);
  // Behind the web proxy the caller's address comes with the opening: the
  // gate looks at it then.
  bool viaProxy = &way.Entry() == &kWebWay && !g_.proxy.empty() &&
                  (host == g_.proxy || host == "[" + g_.proxy + "]");
  // A board sends many callers from one address: from one the sysop
  // trusts, its connections count towards no ban (a failed board login
  // does) and are not bounded as one address's openings.
  const bool trusted = Trusted(way, ss);
  if (Refuses(way, ss, fd, host, tag, viaProxy, trusted)) return;
  ++connections_;
  // A caller who left as this one came woke the same poll: reaped now, so
  // that caller's node and place count as free.
  Reap();
  if (TurnsAwayBusy(way, ss, fd, host, tag, viaProxy)) return;
  DropOldestOpenings(host, !viaProxy && !trusted);
  StartOpening(i, std::move(fd), peer, host, tag, viaProxy);
}

bool FrontDoor::Refuses(Transport& way, const sockaddr_storage& ss, pc::host::UniqueFd& fd,
                        const std::string& host, const std::string& tag, bool viaProxy, bool trusted) {
  if (std::string why = way.PeerRefusal(ss); !why.empty()) {
    fd.Reset();
    Refused(host, tag, why);
    return true;
  }
  if (std::string why = viaProxy ? "" : Gate(&ss, host, tag, !trusted); !why.empty()) {
    // Closed before a byte is read; the ban's own line said why.
    fd.Reset();
    if (why != "banned") Refused(host, tag, why);
    else ++refusedCount_;
    return true;
  }
  refused_.EndWhere([&](const std::string& h) { return h == host; },
                    [&](const std::string& h, long more) {
                      if (more > 0)
                        LogLine("refused: " + h + " let in again; " + std::to_string(more) +
                                " more connections from it were refused");
                    });
  return false;
}

bool FrontDoor::TurnsAwayBusy(Transport& way, const sockaddr_storage& ss, pc::host::UniqueFd& fd,
                              const std::string& host, const std::string& tag, bool viaProxy) {
  // A way in whose caller may be a board's is held to the total here, and
  // to its board's cap or the address's once its opening tells.
  const bool board = MayBeABoards(way, ss);
  std::string why = viaProxy ? "" : board ? caps_.TotalRefusal() : caps_.Refusal(host);
  // Told at once when every node is taken, where the way in can say so
  // without its opening; a board's caller waits for its board's share.
  if (why.empty() && !way.TellsBusyInOwnProcess() && !board) {
    NodeLock probe;
    if (TakeFreeNode(table_, s_.dir, probe) == 0) why = "every node is taken";
  }
  if (why.empty()) return false;
  way.TurnAwayAtOnce(std::move(fd), kBusyText);
  ++turnedAwayCount_;
  if (busy_.Begin(host))
    LogLine("busy: " + tag + " turned away, " + why + "; more from " + host + " are not logged until it is let in");
  return true;
}

void FrontDoor::DropOldestOpenings(const std::string& host, bool bounded) {
  std::string dropWhy;
  // Dropped at once from the table too: it is reaped like any process.
  for (pid_t pid : openings_.ToDrop(host, bounded, dropWhy)) {
    std::optional<Opening> o = openings_.Take(pid);
    ::kill(pid, SIGKILL);
    o->channel.Reset();
    LogLine(CallerTag(0, ways_[o->way]->Way(), o->peer) + ": opening dropped, the oldest of " + dropWhy);
  }
}

void FrontDoor::StartOpening(size_t i, pc::host::UniqueFd fd, const std::string& peer, const std::string& host,
                             const std::string& tag, bool viaProxy) {
  Transport& way = *ways_[i];
  // The channel: serve's end, and the caller's process's.
  pc::host::UniqueFd channel, asking;
  if (!pc::host::SocketPair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, channel, asking)) {
    int err = errno;
    way.TurnAwayAtOnce(std::move(fd), kBusyText);
    ++turnedAwayCount_;
    if (OutOfDescriptors(err)) Pause("", err);
    else LogLine("busy: " + tag + " turned away, cannot take the connection: " + std::strerror(err));
    return;
  }
  if (pauseFailures_ > 0) {
    LogLine("taking connections again after " + std::to_string((MonotonicNowMs() - pausedSinceMs_) / 1000) + " s (" +
            std::to_string(pauseFailures_) + (pauseFailures_ == 1 ? " try" : " tries") + " failed)");
    pauseFailures_ = 0;
  }
  pauseMs_ = 0;
  std::cout.flush();
  // Signals held over the fork: the caller's process takes its own handlers
  // before any signal reaches it.
  sigset_t all, old;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid != 0) ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    int err = errno;
    channel.Reset();
    asking.Reset();
    way.TurnAwayAtOnce(std::move(fd), kBusyText);
    ++turnedAwayCount_;
    LogLine("busy: " + tag + " turned away, cannot start a process: " + std::strerror(err));
    return;
  }
  if (pid == 0) {
    // The main process's ends of every opening's channel, this one's among
    // them, are not the caller's process's to hold.
    channel.Reset();
    openings_.Clear();
    CallerProcess(ways_, way, std::move(fd), peer, std::move(asking), s_);
  }
  ::setpgid(pid, pid);
  fd.Reset();
  asking.Reset();
  Opening o;
  o.pid = pid;
  o.way = i;
  o.peer = peer;
  o.host = host;
  o.channel = std::move(channel);
  o.viaProxy = viaProxy;
  openings_.Add(std::move(o));
}

// A caller's process asks for a node: its opening is done (or, for a
// board's rlogin caller, it tells a failed login, which counts towards a
// ban as a connection does).
void FrontDoor::Asked(pid_t pid) {
  Opening* o = openings_.Find(pid);
  NodeQuestion q;
  if (!ReadNodeQuestion(o->channel.Get(), q)) {
    if (errno == EAGAIN) return;
    // Gone before it asked: nothing to keep for it, its channel closed.
    openings_.Take(pid);
    return;
  }
  if (q.sysop || q.carrying) {
    // In, on no node (the sysop's console, or a web page's connection
    // carrying a call another process holds); asked to end as a caller on
    // one is when the board closes.
    openings_.Take(pid);
    table_.Add(pid, kSysopOnNoNode);
    return;
  }
  if (q.failedLogin) {
    std::time_t now = std::time(nullptr);
    if (!NeverBanned(o->host) && bans_.Count(o->host, now))
      BanStarted(o->host, CallerTag(0, ways_[o->way]->Way(), o->peer) + ", a failed board login", now);
    return;
  }
  Opening done = *openings_.Take(pid);
  // Behind the web proxy, the address the opening read is the caller's.
  std::string peer = done.viaProxy && !q.peer.empty() ? q.peer : done.peer;
  std::string host = PeerHost(peer);
  std::string tag = CallerTag(0, ways_[done.way]->Way(), peer);
  auto keep = [&](int node, const std::string& capHost) {
    done.channel.Reset();
    table_.Add(done.pid, node);
    caps_.Add(done.pid, capHost);
  };
  if (done.viaProxy) {
    if (std::string why = Gate(nullptr, host, tag); !why.empty()) {
      AnswerRefused(done.channel.Get(), why);
      if (why != "banned") Refused(host, tag, why);
      keep(0, host);
      return;
    }
  }
  Reap();
  // A board's caller is held to the board's cap and share, any other to
  // the address's.
  const Board* board = nullptr;
  NodeTable* nodes = &table_;
  std::string dir = s_.dir;
  std::string why = caps_.TotalRefusal();
  if (why.empty() && !q.board.empty()) {
    board = FindBoard(boards_.Current(), q.board);
    if (board && !board->tree.empty()) {
      // Alone on its own tree's nodes: its cap is all there is to share.
      nodes = &TreeTable(board->tree);
      dir = board->tree;
      why = shares_.Refusal(board->tag, board->max, board->max);
    } else {
      why = board ? shares_.Refusal(board->tag, board->max, int(table_.nodes().size()))
                  : "board " + q.board + " is no longer served here";
    }
  } else if (why.empty()) {
    why = caps_.AddressRefusal(host);
  }
  NodeLock lock;
  int node = why.empty() ? TakeFreeNode(*nodes, dir, lock) : 0;
  if (node == 0 && why.empty()) why = "every node is taken";
  if (node != 0) {
    AnswerNode(done.channel.Get(), node, lock.fd());
  } else {
    AnswerBusy(done.channel.Get(), why);
    ++turnedAwayCount_;
  }
  if (board && node != 0) shares_.Add(done.pid, board->tag);
  if (nodes != &table_ && node != 0) nodes->Add(done.pid, node);
  keep(nodes != &table_ && node != 0 ? kOtherTree : node, board ? "" : host);
}

void FrontDoor::Run() {
  for (;;) {
    Reap();
    if (gStop && !stopping_) Close();
    if (stopping_ && table_.Empty() && openings_.Empty()) break;
    if (!stopping_) Tick();

    long long now = MonotonicNowMs();
    bool listening = !stopping_ && now >= acceptAgainMs_;
    std::vector<pollfd> p{{gWake.ReadFd(), POLLIN, 0}};
    if (listening)
      for (const auto& w : ways_) p.push_back({w->ListenFd(), POLLIN, 0});
    size_t firstOpening = p.size();
    std::vector<pid_t> asking;
    if (!stopping_)
      for (const Opening& o : openings_.All()) {
        p.push_back({o.channel.Get(), POLLIN, 0});
        asking.push_back(o.pid);
      }
    // Awake at least once a second for the lists, the bans' ends and a
    // pause's end.
    long long wait = 1000;
    if (!listening && !stopping_) wait = std::max(1LL, acceptAgainMs_ - now);
    int r = ::poll(p.data(), nfds_t(p.size()), int(wait));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (!pollFailing_) LogLine(std::string("cannot wait for connections: ") + std::strerror(errno) + "; pausing");
      pollFailing_ = true;
      ::poll(nullptr, 0, int(kLongestPauseMs));
      continue;
    }
    if (pollFailing_) LogLine("waiting for connections again");
    pollFailing_ = false;
    if (p[0].revents & POLLIN) gWake.Drain();
    if (stopping_ || gStop) continue;
    for (size_t k = 0; k < asking.size(); ++k)
      if (p[firstOpening + k].revents != 0 && openings_.Find(asking[k]) != nullptr) Asked(asking[k]);
    if (listening)
      for (size_t i = 0; i < ways_.size(); ++i)
        if (ways_[i]->ListenFd() >= 0 && (p[i + 1].revents & POLLIN) && !gStop && MonotonicNowMs() >= acceptAgainMs_)
          Accept(i);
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

// Each way in made from serve's options, one factory an entry of way_in.h:
// what it needs beside its address, its warnings at start (warnings) and the
// lines the log opens with (logLines).
struct WaySetup {
  ServeOptions& o;
  std::ostream& warnings;
  std::vector<std::string>& logLines;
};

std::unique_ptr<Transport> MakeTelnetWay(WaySetup& w) {
  return std::make_unique<TelnetTransport>(w.o.Address(kTelnetWay));
}

std::unique_ptr<Transport> MakeSshWay(WaySetup& w) {
  ServeOptions& o = w.o;
  std::vector<std::string>& hostKeyLines = w.logLines;
  bool own = o.sshHostKey.empty();
  SshHostKey key = LoadSshHostKey(own ? DefaultSshHostKeyPath(o.settings.dir) : o.sshHostKey, own);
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
  auto ssh = std::make_unique<SshTransport>(o.Address(kSshWay), std::move(key), o.sshGuestNames,
                                            ThisMachinesAccountNames(), sysopKeys);
  ssh->ServeBoards(o.settings.dir);
  if (o.sshLegacy) {
    ssh->AllowLegacy(std::move(rsa));
    w.warnings << "sysx: warning: --ssh-legacy: SSH callers may use CBC ciphers, SHA-1 key exchange and MAC and "
                  "ssh-rsa host keys, which an attacker on the path may break; give it only for callers whose "
                  "terminal programs offer nothing newer\n";
  }
  return ssh;
}

std::unique_ptr<Transport> MakeRloginWay(WaySetup& w) {
  return std::make_unique<RloginTransport>(w.o.Address(kRloginWay),
                                           AddressList::Parse(w.o.rloginAllow, "--rlogin-allow"), w.o.settings.dir);
}

std::unique_ptr<Transport> MakeWebWay(WaySetup& w) {
  ServeOptions& o = w.o;
  o.webOptions.resumeDir = ConsoleDir(o.settings.dir);
  auto web = std::make_unique<WebTransport>(o.Address(kWebWay), o.webOptions);
  if (std::string warning = web->Warning(); !warning.empty()) w.warnings << "sysx: warning: " << warning << "\n";
  if (!WebTerminalBuiltIn())
    w.warnings << "sysx: warning: this sysx was built without xterm.js: the page at --web " << web->Bound()
               << " can only tell callers that its terminal is missing (run scripts/install-deps.sh, then "
                  "build again)\n";
  return web;
}

struct WayFactory {
  const WayIn* way;
  std::unique_ptr<Transport> (*make)(WaySetup&);
};
constexpr WayFactory kWayFactories[] = {
    {&kTelnetWay, MakeTelnetWay}, {&kSshWay, MakeSshWay}, {&kRloginWay, MakeRloginWay}, {&kWebWay, MakeWebWay}};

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
  WaySetup setup{o, stamped.stream(), hostKeyLines};
  for (const WayFactory& f : kWayFactories)
    if (!o.Address(*f.way).empty()) ways.push_back(f.make(setup));

  MakeWakePipe();
  gStop = 0;
  HandleBoardSignals(OnStopSignal);
  pc::host::CatchSignal(SIGCHLD, OnChildSignal, false);

  std::string nodeList;
  for (int n : o.nodes) nodeList += (nodeList.empty() ? "" : ",") + std::to_string(n);
  // Telnet's address bare, as it always was; every other way in named.
  std::string bound;
  for (size_t i = 0; i < ways.size(); ++i) {
    bool bare = i == 0 && &ways[i]->Entry() == &kTelnetWay;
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

  FrontDoor(ways, o.nodes, s, o.gate).Run();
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
