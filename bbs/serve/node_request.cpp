/*
 * Carries the exchange in which a caller's process gets a node from the main process, as single
 * tagged packets with the node's lock descriptor passed along. Ask sends the question and waits on
 * the same socket; ReadNodeQuestion parses it at the other end, and one of the Answer functions
 * replies. Sending and receiving a packet never block, so the waiting is left to the poll in Ask.
 */
#include "bbs/serve/node_request.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bbs/basics.h"
#include "bbs/ways_in/transport_pump.h"

namespace sysx {

namespace {

// The messages: "N" and the board's tag (then, after a NUL, the caller's
// address where the opening read one), "F", "S"; "N" is answered by "Y" and the node
// number with the lock's descriptor, "B" and why, or "R" and why. Each is one packet of
// the SOCK_SEQPACKET pair.
constexpr size_t kMessageLimit = 512;

}  // namespace

bool SendPacket(int fd, const std::string& text, const std::vector<int>& passFds) {
  iovec io{const_cast<char*>(text.data()), text.size()};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(kPassedLimit * sizeof(int))] = {};
  if (!passFds.empty() && passFds.size() <= kPassedLimit) {
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(passFds.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(passFds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), passFds.data(), passFds.size() * sizeof(int));
  }
  ssize_t n;
  do n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n == ssize_t(text.size());
}

bool ReceivePacket(int fd, std::string& text, std::vector<pc::host::UniqueFd>& passed, size_t limit) {
  std::string buf(limit, '\0');
  iovec io{buf.data(), buf.size()};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  // Zeroed because a failed recvmsg leaves msg_controllen at the full size: the loop below then
  // finds no SCM_RIGHTS header instead of reading stray bytes as descriptors.
  alignas(cmsghdr) char control[CMSG_SPACE(kPassedLimit * sizeof(int))] = {};
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  passed.clear();
  // Descriptors that arrive are already open in this process, so each gets an owner before the
  // packet is judged; clearing passed then closes those of a rejected packet.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int one;
      std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      passed.emplace_back(one);
    }
  }
  if (n <= 0 || (m.msg_flags & MSG_TRUNC)) {
    passed.clear();
    // The other end closed: no EAGAIN left over from before may say "try
    // again" to a caller that looks at errno.
    if (n == 0) errno = 0;
    return false;
  }
  text.assign(buf.data(), size_t(n));
  return true;
}

bool NodeAsker::Ask(const std::string& board, long long deadlineMs, std::string& why, const std::string& peer) {
  asked_ = true;
  refused_ = false;
  if (!SendPacket(fd_.Get(), "N" + board + (peer.empty() ? std::string() : std::string(1, '\0') + peer))) {
    why = "the board is closing";
    return false;
  }
  for (;;) {
    // Worked out anew on each turn, so signals and wake-ups without a packet cannot stretch the
    // wait past the deadline.
    long long left = deadlineMs - MonotonicNowMs();
    pollfd p{fd_.Get(), POLLIN, 0};
    int r = left > 0 ? PollWithPump(&p, 1, int(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    std::string answer;
    std::vector<pc::host::UniqueFd> fds;
    if (r <= 0 || !ReceivePacket(fd_.Get(), answer, fds, kMessageLimit)) {
      if (r > 0 && errno == EAGAIN) continue;
      why = r <= 0 ? "no node in time" : "the board is closing";
      return false;
    }
    // "Y12" with a descriptor gives node 12 and makes its lock this process's; a "Y" that brings
    // no lock is not taken as a node.
    if (answer[0] == 'Y' && !fds.empty()) {
      node_ = std::atoi(answer.c_str() + 1);
      lockFd_ = std::move(fds[0]);
      return true;
    }
    refused_ = answer[0] == 'R';
    why = answer.substr(1);
    return false;
  }
}

void NodeAsker::TellFailedLogin() { SendPacket(fd_.Get(), "F"); }

void NodeAsker::TellSysop() { SendPacket(fd_.Get(), "S"); }

void NodeAsker::TellCarrying() { SendPacket(fd_.Get(), "C"); }

bool ReadNodeQuestion(int fd, NodeQuestion& question) {
  std::string text;
  std::vector<pc::host::UniqueFd> passed;  // a question brings none: any that came are closed
  if (!ReceivePacket(fd, text, passed, kMessageLimit)) return false;
  question = NodeQuestion{};
  if (text == "F") {
    question.failedLogin = true;
    return true;
  }
  if (text == "S" || text == "C") {
    (text == "S" ? question.sysop : question.carrying) = true;
    return true;
  }
  if (text[0] != 'N') return false;
  size_t nul = text.find('\0');
  // The NUL parts the board from the address: in "Nmain", NUL, "peer" it stands at 5, so the board
  // is the 4 characters from 1, "main". Without a NUL the rest is all board, and peer stays empty.
  question.board = text.substr(1, nul == std::string::npos ? std::string::npos : nul - 1);
  if (nul != std::string::npos) question.peer = text.substr(nul + 1);
  return true;
}

void AnswerNode(int fd, int node, int lockFd) { SendPacket(fd, "Y" + std::to_string(node), {lockFd}); }

// The tag takes one byte, so why is cut to 511: a packet over the 512 that Ask accepts would be
// dropped whole, reason and all.
void AnswerBusy(int fd, const std::string& why) { SendPacket(fd, "B" + why.substr(0, kMessageLimit - 1)); }

void AnswerRefused(int fd, const std::string& why) { SendPacket(fd, "R" + why.substr(0, kMessageLimit - 1)); }

}  // namespace sysx
