#include "bbs/serve/node_request.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bbs/basics.h"

namespace sysx {

namespace {

// The messages: "N" and the board's tag (then, after a NUL, the caller's
// address where the opening read one), "F", "S"; "N" is answered by "Y" and the node
// number with the lock's descriptor, "B" and why, or "R" and why. Each is one packet of
// the SOCK_SEQPACKET pair.
constexpr size_t kMessageLimit = 512;

bool SendPacket(int fd, const std::string& text, int passFd = -1) {
  iovec io{const_cast<char*>(text.data()), text.size()};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  ssize_t n;
  do n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n == ssize_t(text.size());
}

// One packet, and a descriptor that came with it (else -1).
bool ReceivePacket(int fd, std::string& text, int& passedFd) {
  char buf[kMessageLimit];
  iovec io{buf, sizeof buf};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  passedFd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&passedFd, CMSG_DATA(c), sizeof(int));
  if (n <= 0) {
    if (passedFd >= 0) ::close(passedFd);
    // The other end closed: no EAGAIN left over from before may say "try
    // again" to a caller that looks at errno.
    if (n == 0) errno = 0;
    return false;
  }
  text.assign(buf, size_t(n));
  return true;
}

}  // namespace

bool NodeAsker::Ask(const std::string& board, long long deadlineMs, std::string& why, const std::string& peer) {
  asked_ = true;
  refused_ = false;
  if (!SendPacket(fd_, "N" + board + (peer.empty() ? std::string() : std::string(1, '\0') + peer))) {
    why = "the board is closing";
    return false;
  }
  for (;;) {
    long long left = deadlineMs - MonotonicNowMs();
    pollfd p{fd_, POLLIN, 0};
    int r = left > 0 ? ::poll(&p, 1, int(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    std::string answer;
    int passed = -1;
    if (r <= 0 || !ReceivePacket(fd_, answer, passed)) {
      if (r > 0 && errno == EAGAIN) continue;
      why = r <= 0 ? "no node in time" : "the board is closing";
      return false;
    }
    if (answer[0] == 'Y' && passed >= 0) {
      node_ = std::atoi(answer.c_str() + 1);
      lockFd_ = passed;
      return true;
    }
    if (passed >= 0) ::close(passed);
    refused_ = answer[0] == 'R';
    why = answer.substr(1);
    return false;
  }
}

void NodeAsker::TellFailedLogin() { SendPacket(fd_, "F"); }

void NodeAsker::TellSysop() { SendPacket(fd_, "S"); }

void NodeAsker::TellCarrying() { SendPacket(fd_, "C"); }

bool ReadNodeQuestion(int fd, NodeQuestion& question) {
  std::string text;
  int passed = -1;
  if (!ReceivePacket(fd, text, passed)) return false;
  if (passed >= 0) ::close(passed);  // a question brings none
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
  question.board = text.substr(1, nul == std::string::npos ? std::string::npos : nul - 1);
  if (nul != std::string::npos) question.peer = text.substr(nul + 1);
  return true;
}

void AnswerNode(int fd, int node, int lockFd) { SendPacket(fd, "Y" + std::to_string(node), lockFd); }

void AnswerBusy(int fd, const std::string& why) { SendPacket(fd, "B" + why.substr(0, kMessageLimit - 1)); }

void AnswerRefused(int fd, const std::string& why) { SendPacket(fd, "R" + why.substr(0, kMessageLimit - 1)); }

}  // namespace sysx
