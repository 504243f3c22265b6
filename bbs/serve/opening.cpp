#include "bbs/serve/opening.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bbs/basics.h"
#include "bbs/serve/node_request.h"
#include "bbs/ways_in/opening_sandbox.h"
#include "bbs/ways_in/transport_pump.h"

namespace sysx {

namespace {

// The opening's answer: one packet, "S" (a stream) or "N" (none), then
// "TELNET NODE LOCK ASKED REFUSED REJOINED WHYLENGTH\n", the why, and the
// hints' bytes; the stream's descriptor (none for a call carried for another
// process) and the node's lock come with it. Before it, the opening may ask
// for help: "?" and the request, answered by "A" and the answer with at most
// one descriptor. After it the caller's process may say "B" (the caller is
// turned away), answered by "b" once the stream knows, and "W" with the
// call's name in the log.
constexpr size_t kAnswerLimit = 256 * 1024;
constexpr size_t kSaidLimit = 1024;
// How long the caller's process waits for the opening to say it knows the
// caller is turned away, at most: its answer comes at once unless it is stuck.
constexpr long long kTurnAwayAnswerMs = 2000;
// Beyond the login's time, how long the caller's process gives the opening
// to say it is over before it ends it.
constexpr long long kAnswerSlackMs = 5000;

// The opening's process is gone: what the caller's process made in the
// tree for it goes too.
void Reaped(pid_t opening, const std::vector<std::string>& made) {
  while (::waitpid(opening, nullptr, 0) < 0 && errno == EINTR) {
  }
  for (const std::string& path : made) ::unlink(path.c_str());
}

// The caller's side of a stream the opening's process pumps: the
// descriptor and the hints are the caller's; the pump stays there, and is
// let go when this stream goes.
class HandedStream : public CallerStream {
 public:
  HandedStream(pc::host::UniqueFd fd, bool telnet, bool rejoined, CallerHints hints, pc::host::UniqueFd control,
               pid_t opening, std::vector<std::string> made)
      : CallerStream(std::move(fd)),
        telnet_(telnet),
        rejoined_(rejoined),
        hints_(std::move(hints)),
        control_(std::move(control)),
        opening_(opening),
        made_(std::move(made)) {}
  ~HandedStream() override {
    control_.Reset();  // the pump sends what is left and ends
    Reaped(opening_, made_);
  }
  bool Telnet() const override { return telnet_; }
  const CallerHints& Hints() const override { return hints_; }
  // The line closes next: the pump, on another thread of the opening's
  // process, must know before it sees the close, or it tells the caller
  // the board hung up instead of that it is busy.
  void TurningAway() override {
    if (!SendPacket(control_.Get(), "B")) return;
    for (long long end = MonotonicNowMs() + kTurnAwayAnswerMs;;) {
      long long left = end - MonotonicNowMs();
      pollfd p{control_.Get(), POLLIN, 0};
      if (left <= 0 || (::poll(&p, 1, int(left)) < 0 && errno != EINTR)) return;
      std::string said;
      std::vector<pc::host::UniqueFd> passed;
      if (ReceivePacket(control_.Get(), said, passed, kSaidLimit) || (errno != EAGAIN && errno != EINTR)) return;
    }
  }
  void LogAs(const std::string& who) override { SendPacket(control_.Get(), "W" + who.substr(0, kSaidLimit - 1)); }
  bool Rejoined() const override { return rejoined_; }
  // The opening's process carries the call and ends with it.
  void Carry(const volatile std::sig_atomic_t* stop) override {
    pollfd p{control_.Get(), POLLIN, 0};
    while (!*stop && ::poll(&p, 1, 200) <= 0) {
    }
  }

 private:
  bool telnet_, rejoined_;
  CallerHints hints_;
  pc::host::UniqueFd control_;
  pid_t opening_;
  std::vector<std::string> made_;
};

// The opening's side of the help: one request at a time, the caller's
// process waiting for it in OpenInSandbox.
class HelpThroughControl : public OpeningHelp {
 public:
  HelpThroughControl(int control, pid_t caller) : control_(control), caller_(caller) {}
  void LineEnded() override {
    if (CallerEnding()) ::_exit(0);
  }
  bool Ask(const std::string& request, std::string& answer, pc::host::UniqueFd& fd) override {
    fd.Reset();
    if (!SendPacket(control_, "?" + request)) return false;
    for (;;) {
      pollfd p{control_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      std::vector<pc::host::UniqueFd> passed;
      if (!ReceivePacket(control_, answer, passed, kSaidLimit)) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      if (answer.empty() || answer[0] != 'A' || passed.size() > 1) return false;
      answer.erase(0, 1);
      if (!passed.empty()) fd = std::move(passed[0]);
      return true;
    }
  }

 private:
  // The kernel closes a dying process's descriptors before it tells its
  // children, so a line can end before the parent-death signal comes. A
  // process that is going shows the exiting flag (or is a zombie, or gone).
  bool CallerEnding() const {
    if (::getppid() != caller_) return true;
    std::ifstream in("/proc/" + std::to_string(caller_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return true;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    std::string skip;
    unsigned long flags = 0;
    fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    return !fields || state == 'Z' || state == 'X' || (flags & kExiting) != 0;
  }

  int control_;
  pid_t caller_;
};

// In the opening's process, from the fork on; never returns.
[[noreturn]] void Opening(Transport& way, pc::host::UniqueFd fd, const std::string& peer, long long deadlineMs,
                          NodeAsker* asker, pc::host::UniqueFd control, pid_t caller) {
  std::string why;
  std::unique_ptr<CallerStream> stream;
  // The opening and its pump end with the caller's process (the board's
  // close ends that at once while it waits here). The signal comes when the
  // thread that forked ends: the caller's process forks on the thread that
  // runs it to its end.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != caller) ::_exit(0);
  HelpThroughControl help(control.Get(), caller);
  way.SetOpeningHelp(&help);
  if (EnterOpeningSandbox(why)) {
    stream = way.Open(std::move(fd), peer, deadlineMs, why);
  } else {
    fd.Reset();
    why = "cannot sandbox the opening: " + why;
  }
  int node = asker ? asker->node() : 0, lock = asker ? asker->lockFd() : -1;
  bool asked = asker && asker->asked(), refused = asker && asker->refused();
  bool rejoined = stream && stream->Rejoined();
  std::ostringstream head;
  head << (stream ? "S" : "N") << (stream && stream->Telnet() ? 1 : 0) << " " << node << " " << (lock >= 0 ? 1 : 0)
       << " " << asked << " " << refused << " " << rejoined << " " << why.size() << "\n"
       << why;
  std::vector<int> fds;
  if (stream && !rejoined) fds.push_back(stream->Fd());
  if (lock >= 0) fds.push_back(lock);
  SendPacket(control.Get(), head.str() + (stream ? HintsBytes(stream->Hints()) : ""), fds);
  if (asker) asker->DropLock();  // the caller's process holds them now
  if (!stream) ::_exit(0);
  stream->Hangup();  // the caller's process holds the stream's socket now
  // Pumps until the caller's process lets go, or a carried call ends, the
  // pump's steps taken in this one wait; meanwhile the caller's process may
  // say the caller is being turned away, and what the call is called in
  // the log.
  for (;;) {
    pollfd p{control.Get(), POLLIN, 0};
    int r = stream->EndsWithItsPump() ? PollUntilPumpEnds(&p, 1, -1) : PollWithPump(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) break;
    std::string said;
    std::vector<pc::host::UniqueFd> passed;  // none is asked for: any that come are closed
    if (!ReceivePacket(control.Get(), said, passed, kSaidLimit)) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    if (said == "B") {
      stream->TurningAway();
      SendPacket(control.Get(), "b");
    }
    if (!said.empty() && said[0] == 'W') stream->LogAs(said.substr(1));
  }
  stream.reset();
  ::_exit(0);
}

}  // namespace

std::unique_ptr<CallerStream> OpenInSandbox(Transport& way, pc::host::UniqueFd fd, const std::string& peer,
                                            long long deadlineMs, NodeAsker* asker, const StopSignal& stop,
                                            std::string& why) {
  pc::host::UniqueFd control, theirs;
  if (!pc::host::SocketPair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, control, theirs)) {
    why = std::string("cannot start the opening: ") + std::strerror(errno);
    return nullptr;
  }
  pid_t caller = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("cannot start the opening: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    control.Reset();
    Opening(way, std::move(fd), peer, deadlineMs, asker, std::move(theirs), caller);
  }
  theirs.Reset();
  fd.Reset();  // the opening's now
  std::vector<std::string> made;  // in the tree, for the opening
  auto end = [&](const std::string& text) {
    ::kill(pid, SIGKILL);
    Reaped(pid, made);
    control.Reset();
    why = text;
    return nullptr;
  };
  std::string answer;
  std::vector<pc::host::UniqueFd> fds;
  for (;;) {
    if (stop.flag && *stop.flag) return end("the board closing during the opening");
    long long left = deadlineMs + kAnswerSlackMs - MonotonicNowMs();
    if (left <= 0) return end("no end of the opening in time");
    pollfd p[2] = {{control.Get(), POLLIN, 0}, {stop.wakeFd, POLLIN, 0}};
    int r = ::poll(p, stop.wakeFd >= 0 ? 2 : 1, int(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return end(std::string("cannot wait for the opening: ") + std::strerror(errno));
    if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (!ReceivePacket(control.Get(), answer, fds, kAnswerLimit)) {
      if (errno != EAGAIN && errno != EINTR) return end("the opening ended without a word");
      continue;
    }
    if (answer.empty() || answer[0] != '?') break;
    // A request for help, which this process does outside the sandbox.
    fds.clear();
    pc::host::UniqueFd help;  // passed on, and closed here once sent
    std::vector<std::string> madeNow;
    std::string helped = way.HelpOpening(answer.substr(1), pid, help, madeNow);
    made.insert(made.end(), madeNow.begin(), madeNow.end());
    if (!SendPacket(control.Get(), "A" + helped, help ? std::vector<int>{help.Get()} : std::vector<int>{}))
      return end("cannot answer the opening");
  }
  // The opening's process is the stranger's side: its answer is read with care.
  std::istringstream in(answer);
  char kind = 0;
  int telnet = 0, node = 0, withLock = 0, asked = 0, refused = 0, rejoined = 0;
  size_t whyLength = 0;
  in >> kind >> telnet >> node >> withLock >> asked >> refused >> rejoined >> whyLength;
  size_t at = size_t(in.tellg()) + 1;
  bool well = in && (kind == 'S' || kind == 'N') && at + whyLength <= answer.size();
  size_t wanted = size_t(kind == 'S' && rejoined != 1) + size_t(withLock == 1);
  CallerHints hints;
  if (well && kind == 'S') well = HintsFromBytes(answer.substr(at + whyLength), hints);
  if (!well || fds.size() != wanted) {
    fds.clear();
    return end("the opening's answer was not one");
  }
  why = answer.substr(at, whyLength);
  if (asker) asker->Took(node, withLock ? std::move(fds.back()) : pc::host::UniqueFd(), asked == 1, refused == 1);
  if (kind == 'N') {
    Reaped(pid, made);
    control.Reset();
    return nullptr;
  }
  return std::make_unique<HandedStream>(rejoined == 1 ? pc::host::UniqueFd() : std::move(fds[0]), telnet == 1,
                                        rejoined == 1, std::move(hints), std::move(control), pid, std::move(made));
}

}  // namespace sysx
