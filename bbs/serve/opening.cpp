#include "bbs/serve/opening.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "bbs/basics.h"
#include "bbs/serve/node_request.h"
#include "bbs/ways_in/opening_sandbox.h"

namespace sysx {

namespace {

// The opening's answer: one packet, "S" (a stream) or "N" (none), then
// "TELNET NODE LOCK ASKED REFUSED WHYLENGTH\n", the why, and the hints' bytes; the
// stream's descriptor and the node's lock come with it.
constexpr size_t kAnswerLimit = 256 * 1024;
// Beyond the login's time, how long the caller's process gives the opening
// to say it is over before it ends it.
constexpr long long kAnswerSlackMs = 5000;

// The caller's side of a stream the opening's process pumps: the
// descriptor and the hints are the caller's; the pump stays there, and is
// let go when this stream goes.
class HandedStream : public CallerStream {
 public:
  HandedStream(pc::host::UniqueFd fd, bool telnet, CallerHints hints, pc::host::UniqueFd control, pid_t opening)
      : CallerStream(std::move(fd)), telnet_(telnet), hints_(std::move(hints)), control_(std::move(control)),
        opening_(opening) {}
  ~HandedStream() override {
    control_.Reset();  // the pump sends what is left and ends
    while (::waitpid(opening_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  bool Telnet() const override { return telnet_; }
  const CallerHints& Hints() const override { return hints_; }
  void TurningAway() override { SendPacket(control_.Get(), "B"); }

 private:
  bool telnet_;
  CallerHints hints_;
  pc::host::UniqueFd control_;
  pid_t opening_;
};

// In the opening's process, from the fork on; never returns.
[[noreturn]] void Opening(Transport& way, pc::host::UniqueFd fd, const std::string& peer, long long deadlineMs,
                          NodeAsker* asker, pc::host::UniqueFd control) {
  std::string why;
  std::unique_ptr<CallerStream> stream;
  // The opening ends with the caller's process (the board's close ends that
  // at once while it waits here).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) ::_exit(0);
  if (EnterOpeningSandbox(why)) {
    stream = way.Open(std::move(fd), peer, deadlineMs, why);
  } else {
    fd.Reset();
    why = "cannot sandbox the opening: " + why;
  }
  int node = asker ? asker->node() : 0, lock = asker ? asker->lockFd() : -1;
  bool asked = asker && asker->asked(), refused = asker && asker->refused();
  std::ostringstream head;
  head << (stream ? "S" : "N") << (stream && stream->Telnet() ? 1 : 0) << " " << node << " " << (lock >= 0 ? 1 : 0)
       << " " << asked << " " << refused << " " << why.size() << "\n"
       << why;
  std::vector<int> fds;
  if (stream) fds.push_back(stream->Fd());
  if (lock >= 0) fds.push_back(lock);
  SendPacket(control.Get(), head.str() + (stream ? HintsBytes(stream->Hints()) : ""), fds);
  if (asker) asker->DropLock();  // the caller's process holds them now
  if (!stream) ::_exit(0);
  stream->Hangup();
  // Pumps until the caller's process lets go; meanwhile it may say the
  // caller is being turned away.
  for (;;) {
    pollfd p{control.Get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
    std::string said;
    std::vector<pc::host::UniqueFd> passed;  // none is asked for: any that come are closed
    if (!ReceivePacket(control.Get(), said, passed, 16)) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    if (said == "B") stream->TurningAway();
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
  pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("cannot start the opening: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    control.Reset();
    Opening(way, std::move(fd), peer, deadlineMs, asker, std::move(theirs));
  }
  theirs.Reset();
  fd.Reset();  // the opening's now
  auto end = [&](const std::string& text) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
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
    if (ReceivePacket(control.Get(), answer, fds, kAnswerLimit)) break;
    if (errno != EAGAIN && errno != EINTR) return end("the opening ended without a word");
  }
  // The opening's process is the stranger's side: its answer is read with care.
  std::istringstream in(answer);
  char kind = 0;
  int telnet = 0, node = 0, withLock = 0, asked = 0, refused = 0;
  size_t whyLength = 0;
  in >> kind >> telnet >> node >> withLock >> asked >> refused >> whyLength;
  size_t at = size_t(in.tellg()) + 1;
  bool well = in && (kind == 'S' || kind == 'N') && at + whyLength <= answer.size();
  size_t wanted = size_t(kind == 'S') + size_t(withLock == 1);
  CallerHints hints;
  if (well && kind == 'S') well = HintsFromBytes(answer.substr(at + whyLength), hints);
  if (!well || fds.size() != wanted) {
    fds.clear();
    return end("the opening's answer was not one");
  }
  why = answer.substr(at, whyLength);
  if (asker) asker->Took(node, withLock ? std::move(fds.back()) : pc::host::UniqueFd(), asked == 1, refused == 1);
  if (kind == 'N') {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    control.Reset();
    return nullptr;
  }
  return std::make_unique<HandedStream>(std::move(fds[0]), telnet == 1, std::move(hints), std::move(control), pid);
}

}  // namespace sysx
