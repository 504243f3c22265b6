// A way in to sysx serve: telnet, a web page, SSH, rlogin. Each listens on
// a socket of its own; the main process accepts a connection there and
// forks the caller's process, in which the way in does its opening (a
// handshake, a key exchange, an rlogin opening) and hands the rest of serve
// one connected byte stream and what the caller's terminal told. Only then
// does the caller's process ask the main process for a node. From there
// on every caller is alike: the node table, the caps, the name prompt, the
// charset, the door runner and the log do not know how the caller came.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bbs/serve/charset.h"
#include "bbs/ways_in/way_in.h"
#include "edges/unique_fd.h"

namespace sysx {

class NodeAsker;

// What a caller's way in told before the dialog begins. Empty fields were
// not told; the dialog asks what it needs of the rest (over telnet the
// terminal type and environment come from the negotiation). The opening's
// process hands them on by HintsBytes: a field added here is added there.
struct CallerHints {
  std::string way;           // the log's word for the way in: "telnet", "web", "ssh", "rlogin"
  std::string peer;          // the caller's address and port, as PeerText writes it
  std::string nameHint;      // a name given on the way in (SSH user, rlogin server-user): no prompt
  std::string tag;           // a board's tag for the caller ("[TAG]name" over rlogin), for the log
  std::string board;         // the tag of the board that proved itself (a door server's caller), else ""
  std::string boardName;     // that board's name, as the bulletin shows it beside the caller
  std::string boardTree;     // the board's own BBS tree, "" for the served one
  std::string terminalType;  // "" when the way in did not say
  ClientEnvironment environment;
  int columns = 80, rows = 25;  // the caller's window; 80x25 when not told or out of reason
  int32_t baud = 0;             // the caller's speed where the way in told it (300-115200), else 0
  // The sysop, proved by a key of --ssh-sysop-keys: the console, not the
  // door. sysopKey is the key's fingerprint, for the log.
  bool sysop = false;
  std::string sysopKey;
  // How the connection was made, for the log ("" when the way in has
  // nothing to tell): an SSH client's version and the algorithms chosen.
  std::string connection;
};

// A caller connected through a way in. fd is a stream socket: the dialog
// reads and writes it, and the door gets it as its line. Where the way in
// speaks a protocol of its own (WebSocket, SSH), fd is one end of a socket
// pair and a pump owned by the stream carries bytes between it and the
// caller; the pump ends the caller's connection when fd's last holder
// closes it, and closes fd's far end when the caller goes, which the door
// sees as a lost carrier. Destroying the stream ends the pump.
class CallerStream {
 public:
  virtual ~CallerStream() = default;
  // The stream's socket, the stream's own: it closes it when it goes,
  // unless the socket was given away.
  int Fd() const { return fd_.Get(); }
  // Gives the socket away, the one way to: its taker closes it (the
  // dialog, when it lets the caller go, after the door or at once for a
  // caller turned away). Fd() is -1 from then on.
  [[nodiscard]] pc::host::UniqueFd ReleaseFd() { return std::move(fd_); }
  // Closes the socket now, if it is still the stream's: the caller goes.
  void Hangup() { fd_.Reset(); }
  // True when the stream carries telnet: the dialog negotiates on it and
  // the door's line is fd:N,telnet. False for a plain byte stream.
  virtual bool Telnet() const = 0;
  virtual const CallerHints& Hints() const = 0;
  // The caller is being turned away, the board busy: a way in whose
  // client can be told more than text says so when it hangs up (the web
  // page's WebSocket closes saying "busy", not "hangup").
  virtual void TurningAway() {}
  // The call's name in the log ("node 2 web 127.0.0.1:40312"), for what
  // the stream itself has to say of it (a web page that drops and comes
  // back).
  virtual void LogAs(const std::string& who) { (void)who; }
  // True when the connection took up a call another caller's process holds
  // (a web page come back within its grace period): there is no line to
  // dialog on (Fd() is -1), and this process only carries the call, in
  // Carry, which returns when that call ends, or soon after stop is set.
  virtual bool Rejoined() const { return false; }
  virtual void Carry(const volatile std::sig_atomic_t* stop) { (void)stop; }
  // True when the process that pumps the stream lives only as long as its
  // pump (a web call, carried for the caller's process or for another
  // one): its wait ends when the pump ends by itself.
  virtual bool EndsWithItsPump() const { return false; }

 protected:
  explicit CallerStream(pc::host::UniqueFd fd = {}) : fd_(std::move(fd)) {}
  void TakeFd(pc::host::UniqueFd fd) { fd_ = std::move(fd); }

 private:
  pc::host::UniqueFd fd_;
};

// The hints as bytes, to go from the opening's process to the caller's,
// and back; false for bytes that are not such hints.
std::string HintsBytes(const CallerHints& hints);
bool HintsFromBytes(const std::string& bytes, CallerHints& hints);

// A stream that is the accepted connection itself (telnet, rlogin).
class SocketStream : public CallerStream {
 public:
  SocketStream(pc::host::UniqueFd fd, bool telnet, CallerHints hints)
      : CallerStream(std::move(fd)), telnet_(telnet), hints_(std::move(hints)) {}
  bool Telnet() const override { return telnet_; }
  const CallerHints& Hints() const override { return hints_; }

 private:
  bool telnet_;
  CallerHints hints_;
};

// What an opening in the sandbox may not do itself (make a socket in the
// tree, connect to one) it asks of the caller's process, which does it and
// hands back the descriptor.
class OpeningHelp {
 public:
  virtual ~OpeningHelp() = default;
  // The caller's process's answer to request, and fd (empty for none);
  // false when that process is gone or gave no answer.
  virtual bool Ask(const std::string& request, std::string& answer, pc::host::UniqueFd& fd) = 0;
  // The caller's line has ended. When that is the caller's process dying
  // (killed, its descriptors closed as it goes), the opening's process
  // ends at once, as a pump in that process would: the caller's connection
  // drops, it is not closed in order as for a hang-up. Returns when the
  // caller's process lives on.
  virtual void LineEnded() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // What names this way in (way_in.h), and from it the log's word.
  virtual const WayIn& Entry() const = 0;
  const char* Way() const { return Entry().word; }
  // The listening socket the main process polls and accepts on.
  virtual int ListenFd() const = 0;
  // Where it listens, for the "serving" line: "127.0.0.1:2323".
  virtual std::string Bound() const = 0;
  // Closes the listening socket, ListenFd() then -1: the board closing
  // takes no new callers, and a caller's process lets go of it at once.
  virtual void StopListening() = 0;
  // True when the opening runs sandboxed in a process of its own
  // (opening.h).
  virtual bool OpensInSandbox() const { return true; }
  // In the caller's process, for its sandboxed opening (the process
  // opening): does what the opening asked through the help, which the
  // sandbox forbids it, and answers; paths made in the tree for it go into
  // made, to be removed when the opening ends. The default helps with
  // nothing: "" and no descriptor.
  virtual std::string HelpOpening(const std::string& request, pid_t opening, pc::host::UniqueFd& fd,
                                  std::vector<std::string>& made) {
    (void)request, (void)opening, (void)made;
    fd.Reset();
    return "";
  }
  // The help a sandboxed opening asks through; nullptr outside one, where
  // the way in does what it needs itself (AskHelp).
  void SetOpeningHelp(OpeningHelp* help) { help_ = help; }
  // In the opening, once the caller's line has ended (OpeningHelp::LineEnded).
  void LineEnded() {
    if (help_ != nullptr) help_->LineEnded();
  }
  // In the main process, before anything is read or a process forked:
  // "" when this peer may call in at all, else why not (for the log).
  virtual std::string PeerRefusal(const sockaddr_storage& peer) const {
    (void)peer;
    return "";
  }
  // In the main process, for a caller beyond the caps: tell them the board
  // is busy without waiting on them, and close fd. It costs no process:
  // the default sends text once, without blocking, as a plain stream.
  virtual void TurnAwayAtOnce(pc::host::UniqueFd fd, const std::string& text);
  // True when telling a caller the board is busy in their terminal takes
  // the protocol's opening (the entry's busyAfterOpening): a caller who
  // comes while every node is taken is then opened as any other and told
  // after the opening, in the protocol.
  bool TellsBusyInOwnProcess() const { return Entry().busyAfterOpening; }
  // True when the way in's opening goes on to the caller's name (telnet,
  // where the caller has said nothing until then): the node is asked for
  // when the name is given, not when Open returns.
  virtual bool OpensToTheName() const { return false; }
  // True for a way in whose caller may be a board's, which only its opening
  // tells: Open asks for the node through the asker once it knows whose
  // caller it is, before it answers. Every other way in's node is asked
  // for after Open (or at the name).
  virtual bool TakesNodeAfterOpening() const { return false; }
  // True for a way in whose PeerRefusal lets in only the peers the sysop
  // listed (rlogin's boards): they may send many callers from one address.
  virtual bool AdmitsOnlyListedPeers() const { return false; }
  void SetNodeAsker(NodeAsker* asker) { asker_ = asker; }
  // In the caller's own process: the way in's opening on the accepted
  // connection, done by deadlineMs (MonotonicNowMs). Returns the stream,
  // or nullptr with `why` (for the log) when the caller went or was
  // refused; fd is then closed.
  virtual std::unique_ptr<CallerStream> Open(pc::host::UniqueFd accepted, const std::string& peer,
                                             long long deadlineMs, std::string& why) = 0;

  // In the opening: request answered by the caller's process through the
  // help, or without one by HelpOpening here, made then the paths it made.
  std::string AskHelp(const std::string& request, pc::host::UniqueFd& fd, std::vector<std::string>& made);

 protected:
  NodeAsker* asker_ = nullptr;
  OpeningHelp* help_ = nullptr;
};

// The way in as the board names it to people, in the call log's group and
// the drop file's caller information: "Telnet", "Web", "SSH", "rlogin" for
// the log's words "telnet", "web", "ssh", "rlogin" (and none); any other as
// it is.
std::string WayWord(const std::string& way);

// A caller's address and port: "127.0.0.1:40312", "[::1]:40312".
std::string PeerText(const sockaddr_storage& ss);
// The address of a PeerText, without the port: "127.0.0.1", "[::1]".
std::string PeerHost(const std::string& peer);

// A listening stream socket on where ("HOST:PORT"; port 0: any free one),
// close-on-exec; bound is where it listens, as PeerText writes it. option
// names the command line's option in the messages of a UsageFailure (a bad
// HOST:PORT) or a Failure (no such address, cannot listen).
pc::host::UniqueFd ListenOn(const std::string& where, const std::string& option, std::string& bound);

// A way in that listens on a TCP socket of its own: the socket and where it
// is, and letting go of it, alike for every way in.
class ListeningTransport : public Transport {
 public:
  ListeningTransport() = default;
  ~ListeningTransport() override { StopListening(); }
  ListeningTransport(const ListeningTransport&) = delete;
  ListeningTransport& operator=(const ListeningTransport&) = delete;

  int ListenFd() const override { return listenFd_.Get(); }
  std::string Bound() const override { return bound_; }
  void StopListening() override;

 protected:
  // Listens on where (HOST:PORT), the value of option (for its errors).
  void Listen(const std::string& where, const std::string& option) { listenFd_ = ListenOn(where, option, bound_); }

 private:
  pc::host::UniqueFd listenFd_;
  std::string bound_;
};

}  // namespace sysx
