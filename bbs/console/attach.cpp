// sysx attach: the sysop's client of a door's console. It draws the door's
// screen in the sysop's terminal with the door's own terminal drawing, and
// sends the sysop's keys, decoded the door's way, as BIOS keys. Ctrl-]
// detaches, as in telnet; the door goes on as it was.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "edges/console_protocol.h"
#include "edges/signal_wake.h"
#include "edges/host_clock.h"
#include "edges/terminal.h"
#include "bbs/serve/charset.h"
#include "bbs/command_line.h"
#include "bbs/serve/boards.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/console/console_paths.h"
#include "edges/unique_fd.h"

namespace sysx {

namespace {

namespace console = pc::host::console;
namespace msg = console::msg;

const char kAttachHelp[] =
    "Usage: sysx attach DIR NODE [--watch]\n"
    "       sysx attach --socket PATH [--watch]\n"
    "\n"
    "Shows the screen of the door running on NODE of the BBS tree in DIR (a door\n"
    "that sysx serve started), in this terminal and as the door's own terminal\n"
    "would show it: the caller's screen under the status bar. Your keys are the\n"
    "node's sysop keys (F1 chat, F10 status bar, PgUp/PgDn time, Alt-keys, the\n"
    "macros). Ctrl-] detaches; the door goes on as it was.\n"
    "\n"
    "One attacher at a time holds a node's keyboard; others may watch.\n"
    "\n"
    "  --watch         watch only: the screen, no keys\n"
    "  --socket PATH   the console of a door started with VISTORG_CONSOLE=PATH\n";

constexpr uint8_t kCtrlRightBracket = 0x1D;
constexpr int kAnswerWithinMs = 5000;

volatile std::sig_atomic_t gEndSignal = 0;
pc::host::SignalWake gSignalWake;
int gSignalWrite = -1;

void OnEndSignal(int sig) {
  gEndSignal = sig;
  pc::host::SignalWake::Notify(gSignalWrite);
}

// The door has gone when a send fails; the reading side says so.
void SendAll(int fd, const std::string& bytes) { WriteAll(fd, bytes.data(), bytes.size()); }

// Why an attach ended, for the line printed after the terminal is back.
struct Ending {
  std::string text;
  int code = kExitOk;
};

// The door's end of the attach: its text shown escaped (it comes from
// whatever program is at the socket), and the exit code its reason gives.
Ending EndOf(const std::string& label, console::EndReason why, const std::string& text) {
  return {label + ": " + ShownUtf8(text), why == console::EndReason::DoorEnded ? kExitOk : kExitFailed};
}

// How long poll may wait before the screen must be drawn again by itself.
int DrawWithinMs(const pc::host::TerminalScreen& screen) {
  uint64_t due = screen.RedrawDueNs();
  if (due == UINT64_MAX) return -1;
  uint64_t now = pc::host::HostMonotonicNs();
  return due <= now ? 0 : int(std::min<uint64_t>((due - now) / 1000000 + 1, 60000));
}

Ending RunAttached(int fd, console::MessageReader& in, const std::string& label, bool watch) {
  std::string error;
  std::unique_ptr<pc::host::TerminalScreen> screen = pc::host::OpenTerminalScreen(error);
  if (!screen) return {error, kExitFailed};
  screen->SetNote(label + (watch ? ": watching" : "") + ". Ctrl-] detaches.");

  pc::host::ScreenImage image;
  image.attrs.fill(0x07);
  image.chars.fill(' ');
  console::EndReason reason = console::EndReason::Unknown;
  for (;;) {
    // What has come from the door (the first frame may have come with the
    // door's hello).
    char type;
    std::string payload;
    while (in.Next(type, payload)) {
      if (type == msg::kFrame) {
        if (!console::ApplyFrame(payload, image)) return {label + ": the door sent a frame that does not fit", kExitFailed};
      } else if (type == msg::kReason) {
        reason = console::ParseReason(payload);
      } else if (type == msg::kEnd) {
        screen->Draw(image);
        return EndOf(label, reason, payload);
      }
    }
    screen->Draw(image);

    pollfd p[3] = {{screen->InputFd(), POLLIN, 0}, {fd, POLLIN, 0}, {gSignalWake.ReadFd(), POLLIN, 0}};
    int r = ::poll(p, 3, DrawWithinMs(*screen));
    if (gEndSignal) return {label + ": ended by signal " + std::to_string(gEndSignal) + "; the door goes on"};
    if (r < 0 && errno != EINTR) return {std::string("poll: ") + std::strerror(errno), kExitFailed};

    // The sysop's keys (a resize, too, is read as a key).
    std::vector<pc::BiosKey> keys;
    if (!screen->ReadKeys(keys)) return {label + ": the terminal has gone; the door goes on"};
    std::string out;
    for (const pc::BiosKey& k : keys) {
      if (k.ascii == kCtrlRightBracket) {
        SendAll(fd, out);
        return {"Detached from " + label + "; the door goes on."};
      }
      if (!watch) console::AppendMessage(out, msg::kKey, std::string{char(k.ascii), char(k.scan)});
    }
    SendAll(fd, out);

    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return {label + ": the console has closed", kExitFailed};
      if (n > 0) in.Feed(buf, size_t(n));
    }
  }
}

// Where to attach and what to call it in what is printed: a node of a BBS
// tree, or a console socket named outright.
struct AttachTarget {
  std::string path;
  std::string label;
};

AttachTarget TargetOf(const CommandLine& cl) {
  AttachTarget t;
  if (cl.Has("--socket")) {
    if (!cl.positional.empty()) throw UsageFailure("give DIR NODE or --socket PATH, not both (sysx attach --help)");
    t.path = cl.Value("--socket");
    t.label = "the door at " + t.path;
    return t;
  }
  if (cl.positional.size() != 2) throw UsageFailure("attach takes a BBS directory and a node (sysx attach --help)");
  int node = ParseNode(cl.positional[1]);
  std::string dir = AbsolutePath(cl.positional[0]);
  if (!IsDirectory(dir)) throw Failure("no BBS directory at " + dir);
  t.path = ConsoleSocket(dir, node);
  t.label = "node " + std::to_string(node);
  // A door server's node: whose board the caller came from.
  if (NodeBoard b = NodeBoardOf(dir, node); !b.tag.empty()) t.label += " (board " + b.tag + ", " + ShownUtf8(b.name) + ")";
  return t;
}

// The connection to the console, made only to a door of this user: any
// program of another could have made a socket at the path.
pc::host::UniqueFd ConnectToDoor(const AttachTarget& t) {
  pc::host::UniqueFd connection = console::ConnectUnix(t.path);
  if (!connection) {
    if (errno == ENOENT || errno == ECONNREFUSED)
      throw Failure(t.label + ": no door is running there (no console at " + t.path + ")");
    if (errno == EAGAIN)
      throw Failure(t.label + ": the door does not answer (stopped or hung?): its console at " + t.path +
                    " takes no connections");
    throw Failure(t.label + ": cannot reach the console at " + t.path + ": " + std::strerror(errno));
  }
  uid_t peerUid = 0;
  pid_t peerPid = 0;
  if (!console::PeerOf(connection.Get(), peerUid, peerPid))
    throw Failure(t.label + ": cannot tell who serves the console at " + t.path + ": " + std::strerror(errno));
  if (peerUid != ::geteuid())
    throw Failure(t.label + ": the console at " + t.path + " is served by uid " + std::to_string(peerUid) +
                  ", not by this user (uid " + std::to_string(::geteuid()) + "); not attaching");
  return connection;
}

// Says hello in the asked mode and waits for the door's hello; a door that
// ends the attach at once (its keyboard held, say) has its reason shown.
void GreetDoor(int fd, console::MessageReader& in, const AttachTarget& t, bool watch) {
  SendAll(fd, console::HelloMessage(watch ? console::Mode::Watch : console::Mode::Keyboard));
  char type;
  std::string payload;
  long long deadline = MonotonicNowMs() + kAnswerWithinMs;
  console::EndReason reason = console::EndReason::Unknown;
  do {
    if (!ReadConsoleMessage(fd, in, type, payload, deadline)) throw Failure(t.label + ": the console did not answer");
    if (type == msg::kReason) reason = console::ParseReason(payload);
  } while (type == msg::kReason);
  if (type == msg::kEnd) throw Failure(EndOf(t.label, reason, payload).text);  // nothing was attached
  if (type != msg::kHello || !console::ParseHello(payload, true)) throw Failure(t.label + ": not a door's console at " + t.path);
}

// Ending signals end the attach, never the door.
void CatchEndingSignals() {
  if (!gSignalWake.Open()) throw Failure(std::string("pipe: ") + std::strerror(errno));
  gSignalWrite = gSignalWake.WriteFd();
  gEndSignal = 0;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) pc::host::CatchSignal(sig, OnEndSignal, false);
  ::signal(SIGPIPE, SIG_IGN);
}

void ReleaseEndingSignals() {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::signal(sig, SIG_DFL);
  gSignalWrite = -1;
  gSignalWake.Close();
}

}  // namespace

int CmdAttach(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  (void)err;
  CommandLine cl = ParseCommandLine(args, {"--socket"}, {"--watch"});
  if (cl.help) {
    out << kAttachHelp;
    return kExitOk;
  }
  AttachTarget target = TargetOf(cl);
  bool watch = cl.Has("--watch");
  pc::host::UniqueFd connection = ConnectToDoor(target);
  console::MessageReader in;
  GreetDoor(connection.Get(), in, target, watch);
  // Asked only now, so that a missing door or a held keyboard is said first.
  if (!pc::host::StdioIsTerminal()) throw Failure("attach shows the door's screen: run it in a terminal");

  // The terminal is given back on the way out whatever ends the attach.
  CatchEndingSignals();
  Ending ending = RunAttached(connection.Get(), in, target.label, watch);
  pc::host::RestoreTerminal();
  ReleaseEndingSignals();
  (ending.code == kExitOk ? out : err) << (ending.code == kExitOk ? "" : "sysx: ") << ending.text << "\n";
  return ending.code;
}

}  // namespace sysx
