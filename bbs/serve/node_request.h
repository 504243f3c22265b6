// A caller's process whose way in learns who is calling only from its
// opening (an rlogin board's tag) asks the main process for a node then,
// before it answers the opening: the main process alone knows every node
// and how many callers each board has. The two talk over a socket pair
// made at the fork, one message each way.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "edges/unique_fd.h"

namespace sysx {

// In the caller's process.
// One packet of a SOCK_SEQPACKET pair, sent without waiting, with up to
// kPassedLimit descriptors passed along (the sender keeps its own).
constexpr size_t kPassedLimit = 2;
bool SendPacket(int fd, const std::string& text, const std::vector<int>& passFds = {});
// One packet of at most limit bytes, without waiting, and the descriptors
// that came with it (close-on-exec); false, nothing kept, for none or a
// longer one.
bool ReceivePacket(int fd, std::string& text, std::vector<pc::host::UniqueFd>& passed, size_t limit);

class NodeAsker {
 public:
  // fd: this process's end of the socket pair, the asker's from now on.
  explicit NodeAsker(pc::host::UniqueFd fd) : fd_(std::move(fd)) {}
  // Asks for a node for a caller of board ("" for a caller of no board)
  // and waits for the answer until deadlineMs (MonotonicNowMs). True with
  // node() and lockFd() (the node's lock, now this process's); false with
  // why (the board is busy for this caller, or the main process is gone).
  // peer: the caller's address where the opening read one of its own (a
  // web proxy's X-Forwarded-For), for the caps, the bans and the lists.
  bool Ask(const std::string& board, long long deadlineMs, std::string& why, const std::string& peer = "");
  // A caller who did not prove a board (an unknown tag, a wrong password):
  // the main process counts it against the address.
  void TellFailedLogin();
  // The sysop came in on the way in's own proof (an SSH key): no node, but
  // no longer a stranger in the opening either.
  void TellSysop();
  // A web page's connection that took up a call another caller's process
  // holds: it carries that call, on no node.
  void TellCarrying();
  int node() const { return node_; }
  bool asked() const { return asked_; }
  int lockFd() const { return lockFd_.Get(); }
  // Lets go of the node's lock where another process holds it now.
  void DropLock() { lockFd_.Reset(); }
  // After a false Ask: the caller is let go without a word (banned,
  // denied), not told the board is busy.
  bool refused() const { return refused_; }
  // What another process of this caller was told (the opening's).
  void Took(int node, pc::host::UniqueFd lock, bool asked, bool refused) {
    node_ = node;
    lockFd_ = std::move(lock);
    asked_ = asked;
    refused_ = refused;
  }

 private:
  pc::host::UniqueFd fd_;
  int node_ = 0;
  pc::host::UniqueFd lockFd_;
  bool refused_ = false;
  bool asked_ = false;
};

// In the main process: one message of a caller's process.
struct NodeQuestion {
  bool failedLogin = false;  // TellFailedLogin; else a node is asked for
  bool sysop = false;        // TellSysop
  bool carrying = false;     // TellCarrying
  std::string board;
  std::string peer;  // "" when the opening read no address of its own
};
// False when the caller's process has closed its end, or sent no question.
bool ReadNodeQuestion(int fd, NodeQuestion& question);
// The node and its lock (passed on; the caller keeps its own copy).
void AnswerNode(int fd, int node, int lockFd);
// No node: why, which the caller is told and the log shows.
void AnswerBusy(int fd, const std::string& why);
// Let go without a word: why is for the log.
void AnswerRefused(int fd, const std::string& why);

}  // namespace sysx
