#include "bbs/serve/serve_dialog.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <optional>

#include "bbs/serve/boards.h"
#include "bbs/serve/charset.h"
#include "bbs/serve/serve_log.h"
#include "bbs/serve/serve_nodes.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/tree/call_log.h"
#include "bbs/tree/records.h"
#include "bbs/ways_in/telnet_caller.h"
#include "edges/cp437_utf8.h"

namespace sysx {

const char kBusyText[] = "\r\nAll nodes are busy, please call again later.\r\n";

namespace {

// The login time-out runs from the connection, not from the last byte, so
// a caller who sends a byte now and then cannot hold a node for ever.
void LoginTimedOut(TelnetCaller& caller, const std::string& who, int seconds) {
  caller.SetDeadline(0);
  caller.Send("\r\nTime is up: no name within " + std::to_string(seconds) + " seconds. Goodbye.\r\n");
  caller.Hangup();
  LogLine(who + ": login time-out, no name after " + std::to_string(seconds) + " s");
}

// What a caller hears when the door did not run; the log has the details.
std::string DoorNotStartedText(bool dropNotWritten) {
  if (dropNotWritten)
    return "\r\nSorry, the door could not be started: the board cannot write this node's files.\r\n"
           "The sysop will find why in the board's log.\r\n";
  return "\r\nSorry, the door could not be started.\r\n";
}

// The caller's characters: asked of the client where serve chooses per
// caller, then used for the name prompt and given to the door.
// A way in without telnet tells its environment before the dialog.
Charset SettleCharset(TelnetCaller& caller, const CallerStream& stream, const std::string& terminalType,
                      const ServeSettings& s) {
  ClientEnvironment environment;
  std::optional<Charset> told;
  if (s.charset == CharsetChoice::Auto && stream.Telnet()) {
    told = caller.WaitCharset(500);
    if (!told && caller.MttsFlags() >= 0 && (caller.MttsFlags() & pc::host::telnet::kMttsUtf8)) told = Charset::Utf8;
    environment = caller.WaitEnvironment(500);
  } else if (s.charset == CharsetChoice::Auto) {
    environment = stream.Hints().environment;
  }
  Charset charset = ChooseCharset(s.charset, terminalType, environment, told);
  caller.UseCharset(charset);
  // Code page 437 for want of a word from the client (nc, a telnet that
  // only says ANSI): the name it types may still tell UTF-8.
  if (s.charset == CharsetChoice::Auto && charset == Charset::Cp437) caller.DetectUtf8();
  return charset;
}

// A name in letters code page 437 lacks would be kept, and shown to every
// later caller, as nothing but question marks.
const char kNoLetterKeptText[] =
    "Sorry, the board keeps names in code page 437, which has none of those letters.\r\n"
    "Please give your name in Latin letters.\r\n";

bool IsAscii(const std::string& text) {
  for (char c : text)
    if (uint8_t(c) >= 0x80) return false;
  return true;
}

// The welcome for a terminal without ANSI: the escape sequences of an ANSI
// file taken out, its text kept.
std::string WithoutAnsi(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// A file written on Unix ends its lines in LF alone; a terminal needs CR LF.
std::string LinesForTerminal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.erase(out.size() - 2);
  return out;
}

// Why the board will not take a name (code page 437, trimmed), "" when it
// will: the sysop's own, "Sysop", and a name without a letter or a digit,
// which no later caller could tell from another on the bulletin.
std::string NameRefusal(const std::string& name, const ServeSettings& s) {
  bool letter = false;
  for (char c : name) letter = letter || std::isalnum(static_cast<unsigned char>(c)) || uint8_t(c) >= 0x80;
  if (!letter) return "no letter in it";
  if (Lower(name) == "sysop") return "the sysop's title";
  if (!s.sysopName.empty() && Lower(name) == Lower(Trim(s.sysopName))) return "the sysop's name";
  return "";
}

std::string NameRefusedText(const std::string& why) {
  if (why == "no letter in it") return "Please give a name with letters in it.\r\n";
  return "Sorry, that name is the sysop's. Please give your own.\r\n";
}

// The door's line options after fd:N: telnet where the stream carries it,
// utf8 for a caller whose terminal speaks UTF-8, and vt for one whose ANSI
// terminal is not a PC's (xterm, screen, PuTTY...), which the line's edge
// helps to draw what the door draws.
std::string DoorLineOptions(bool telnet, Charset c, bool vt) {
  return std::string(telnet ? ",telnet" : "") + (c == Charset::Utf8 ? ",utf8" : "") + (vt ? ",vt" : "");
}

constexpr size_t kNameLength = 30;

}  // namespace

std::string TakenNameHint(const std::string& hint) {
  size_t a = hint.find_first_not_of(' '), b = hint.find_last_not_of(' ');
  if (a == std::string::npos) return "";
  std::string name = hint.substr(a, b - a + 1);
  if (name.size() > kNameLength) return "";
  for (char c : name)
    if (c < 0x20 || c > 0x7E || c == '@') return "";
  return name;
}

namespace {

// What a caller whose window is smaller than the door's screen is told,
// once: as the sysop's own note for a small terminal says it.
std::string SmallWindowText(int columns, int rows) {
  return "Window " + std::to_string(columns) + "x" + std::to_string(rows) +
         ": the door's 80x25 screen is cut off; a window of 80x25 or more shows it whole.\r\n";
}

// A caller's terminal type: what the way in said, else asked over telnet.
std::string TerminalType(TelnetCaller& caller, const CallerStream& stream) {
  if (!stream.Hints().terminalType.empty()) return stream.Hints().terminalType;
  return stream.Telnet() ? caller.WaitTerminalType(1500) : "";
}

// A board's caller's lines name the board after the address.
std::string BoardText(const CallerHints& h) { return h.tag.empty() ? "" : " [" + EscapeBytes(h.tag) + "]"; }

// The way in for the call's last line, after the caller's address
// ("telnet", "ssh", ...), as every other line of the call names it, and a
// board's tag for its caller.
std::string WayText(const CallerHints& h) {
  std::string t = h.way.empty() ? "" : " " + h.way;
  if (!h.tag.empty()) t += " [" + EscapeBytes(h.tag) + "]";
  return t;
}

}  // namespace

namespace {

// The node's setup as the call needs it; false, with the caller told and
// the log written, for a node out of order.
bool LoadCallerNode(TelnetCaller& caller, const std::string& who, const ServeSettings& s, int node, int lockFd,
                    const CallerHints& hints, NodeSetup& setup) {
  try {
    setup = LoadNode(s.dir, node);
    setup.lockFd = lockFd;
    NoteNodeBoard(s.dir, node, {hints.board, hints.boardName});
    return true;
  } catch (const Failure& f) {
    caller.Send("This node is out of order, sorry. Please call again later.\r\n");
    caller.Hangup();
    LogLine(who + ": node out of order: " + f.what());
    return false;
  }
}

// The call, on node (0 with take: the node is taken once the name is in).
int RunCall(CallerStream& stream, int node, int lockFd, const NodeTaker* take, const ServeSettings& s,
            long long deadlineMs, const StopSignal& stop) {
  std::time_t start = std::time(nullptr);
  // The dialog takes the socket from the stream: its telnet caller lets the
  // caller go (and closes it) once the door is done.
  pc::host::UniqueFd line = stream.ReleaseFd();
  const int fd = line.Get();
  const CallerHints& hints = stream.Hints();
  const std::string& peer = hints.peer;
  // A speed the way in told (an rlogin board's) is the caller's: the drop
  // file's, and so the pace of the door's line.
  const int32_t baud = hints.baud != 0 ? hints.baud : s.baud;
  // Every line of this call names the node, the way in and the address.
  std::string who = CallerTag(node, hints.way, peer) + BoardText(hints);
  auto connected = [&] {
    LogLine(who + ": connected");
    stream.LogAs(who);
    if (!hints.connection.empty()) LogLine(who + ": " + LogText(hints.connection));
  };
  if (node != 0) connected();
  auto stopping = [&] { return *stop.flag != 0; };
  TelnetCaller caller(std::move(line), stop.flag, stop.wakeFd);
  caller.SetDeadline(deadlineMs);
  if (stream.Telnet()) caller.Negotiate(s.charset == CharsetChoice::Auto);
  else caller.UsePlainStream();
  // The board's name at once, so the caller sees the call answered; one in
  // letters beyond ASCII waits until the caller's characters are known.
  // A caller greeted before there is a node hears it with the welcome.
  const std::string greeting =
      "\r\n" + s.boardName + (node != 0 ? ", node " + std::to_string(node) : std::string()) + ".\r\n";
  const bool greetNow = IsAscii(greeting);
  if (greetNow) caller.Send(greeting);

  NodeSetup setup;
  if (node != 0 && !LoadCallerNode(caller, who, s, node, lockFd, hints, setup)) return 1;

  std::string type = TerminalType(caller, stream);
  // A MUD client says ANSI in the bits of its MTTS whatever it names.
  const int mtts = stream.Telnet() ? caller.MttsFlags() : -1;
  bool ansi = IsAnsiTerminal(type) || (mtts >= 0 && (mtts & pc::host::telnet::kMttsAnsi));
  Charset charset = SettleCharset(caller, stream, type, s);
  if (stream.Telnet() && caller.TerminalTypes().size() > 1) {
    std::string names;
    for (const std::string& n : caller.TerminalTypes()) names += (names.empty() ? "" : ", ") + LogText(n);
    LogLine(who + ": terminal types " + names);
  }
  if (!greetNow) caller.SendCp437(greeting);
  if (!s.welcome.empty())
    caller.SendCp437(LinesForTerminal(ansi ? s.welcome : WithoutAnsi(s.welcome)) +
                     (ansi && s.welcome.find('\x1b') != std::string::npos ? "\x1b[0m" : "") + "\r\n");
  caller.Send("\r\n");
  // The window the client told (NAWS): in the log, and a window too small
  // for the door's screen is told so, once, now or when it is first told.
  bool windowLogged = false, windowTold = false;
  auto window = [&] {
    const int columns = caller.WindowColumns(), rows = caller.WindowRows();
    if (columns <= 0 || rows <= 0) return;
    if (!windowLogged) LogLine(who + ": window " + std::to_string(columns) + "x" + std::to_string(rows));
    windowLogged = true;
    if (!windowTold && (columns < 80 || rows < 25)) caller.Send(SmallWindowText(columns, rows) + "\r\n");
    windowTold = windowTold || columns < 80 || rows < 25;
  };
  window();

  // The name goes into the log that every later caller's bulletin shows, and
  // the bulletin reads "@" as the start of a colour code: it is kept out.
  std::string name = TakenNameHint(stream.Hints().nameHint);
  if (!name.empty() && !NameRefusal(name, s).empty()) name.clear();
  for (int tries = 0; tries < 3 && name.empty(); ++tries) {
    caller.Send("What is your name? ");
    std::string line;
    if (!caller.ReadLine(line, kNameLength, 120000, "@")) break;
    if (caller.charset() == Charset::Utf8 && NothingInCp437(caller.LineTyped())) {
      caller.Send(kNoLetterKeptText);
      continue;
    }
    size_t a = line.find_first_not_of(' '), b = line.find_last_not_of(' ');
    if (a == std::string::npos) continue;
    std::string typed = line.substr(a, b - a + 1);
    if (std::string why = NameRefusal(typed, s); !why.empty()) {
      caller.Send(NameRefusedText(why));
      LogLine(who + ": the name \"" + ShownCp437(typed) + "\" refused, " + why);
      continue;
    }
    name = typed;
  }
  charset = caller.charset();
  if (name.empty() && caller.PastDeadline()) {
    LoginTimedOut(caller, who, s.loginSeconds);
    return 0;
  }
  caller.SetDeadline(0);
  if (name.empty()) {
    if (stopping()) caller.Send("\r\nThe board is closing. Please call again later.\r\n");
    else if (caller.Connected()) caller.Send("\r\nNo name, no entry. Goodbye.\r\n");
    caller.Hangup();
    LogLine(who + ": left before giving a name, " + Duration(std::time(nullptr) - start));
    return 0;
  }
  const bool nodeNow = node == 0;
  if (nodeNow) {
    NodeGrant grant = (*take)();
    if (grant.refused) {
      if (stopping()) caller.Send("\r\nThe board is closing. Please call again later.\r\n");
      caller.Hangup();
      return 0;
    }
    if (grant.node == 0) {
      caller.Send(kBusyText);
      caller.Hangup();
      LogLine("busy: " + who + " turned away, " + grant.busy);
      return 0;
    }
    node = grant.node;
    who = CallerTag(node, hints.way, peer) + BoardText(hints);
    connected();
    if (!LoadCallerNode(caller, who, s, node, grant.lockFd, hints, setup)) return 1;
  }
  // The name unquoted here: the quoted name marks the call's last line.
  LogLine(who + ": " + ShownCp437(name) + " takes node " + std::to_string(node) + " (terminal " +
          (type.empty() ? std::string("not given") : LogText(type)) + (ansi ? ", ANSI, " : ", plain text, ") +
          CharsetName(charset) + ")");
  window();
  caller.SendCp437("Welcome, " + name + "! Starting the door" +
                   (nodeNow ? ", node " + std::to_string(node) : std::string()) + "...\r\n");
  caller.Settle(150);

  std::string problem;
  DoorReport report;
  report.caller = who;
  int status = -1;
  bool dropNotWritten = false;
  try {
    WriteFileAtomically(setup.dropFile, CallerDropFile(setup, s.seconds, baud, name, WayWord(hints.way), peer, ansi));
  } catch (const Failure& f) {
    problem = f.what();
    dropNotWritten = true;
  }
  if (problem.empty() && caller.Connected() && !stopping())
    status = RunDoor(setup, s, fd, DoorLineOptions(stream.Telnet(), charset, ansi && !IsPcTerminal(type)), stop,
                     problem, {}, &report);
  RemoveStaleConsole(setup, s);
  if (!hints.board.empty()) NoteNodeBoard(s.dir, node, {});

  door::DropFileRecord after;
  bool haveAfter = status >= 0 && ReadBackDropFile(setup.dropFile, after);

  std::time_t end = std::time(nullptr);
  CallEntry call;
  call.name = name;
  // A door server's bulletin is the network's: beside each caller, the
  // board they came from.
  call.group = hints.boardName.empty() ? WayWord(hints.way)
                                       : pc::host::Cp437FromUtf8(hints.boardName).substr(0, kBoardNameLength);
  call.timeOn = ClockText(start);
  call.timeOff = ClockText(end);
  call.baud = SpeedText(baud);
  if (haveAfter) {
    call.lostCarrier = after.carrierDropped != 0;
    call.chatSysop = after.sysopChatted != 0;
  }
  if (status >= 0) {
    try {
      AppendCall(s.dir, call);
    } catch (const Failure& f) {
      problem += (problem.empty() ? "" : "; ") + std::string("call not logged: ") + f.what();
    }
  }

  // Still there? Then a goodbye; a caller whose carrier the door saw drop
  // is not written to.
  bool gone = haveAfter && after.carrierDropped != 0;
  if (!gone && caller.Connected()) {
    char probe;
    ssize_t r = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    gone = (r == 0) || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  if (!gone) {
    if (!problem.empty() && status < 0) caller.Send(DoorNotStartedText(dropNotWritten));
    caller.Send(stopping() ? "\r\nThe board is closing. Thanks for calling!\r\n" : "\r\nThanks for calling!\r\n");
  }
  caller.Hangup();
  // Why it ended as the door told; a door that told nothing (another
  // door, one that crashed) still has the drop file's carrier flag.
  std::string why = EndReasonText(report);
  if (why.empty() && call.lostCarrier) why = "carrier lost";
  LogLine("node " + std::to_string(node) + " \"" + ShownCp437(name) + "\" " + peer + WayText(hints) + " " +
          CharsetName(charset) + " " + Duration(end - start) + ", " + (why.empty() ? "" : why + ", ") + "door " +
          StatusText(status) + (problem.empty() ? "" : " (" + problem + ")"));
  return 0;
}

}  // namespace

int ServeCaller(CallerStream& stream, int node, const ServeSettings& s, long long deadlineMs,
                const StopSignal& stop, int lockFd) {
  return RunCall(stream, node, lockFd, nullptr, s, deadlineMs, stop);
}

int ServeCallerToANode(CallerStream& stream, const NodeTaker& take, const ServeSettings& s, long long deadlineMs,
                       const StopSignal& stop) {
  return RunCall(stream, 0, -1, &take, s, deadlineMs, stop);
}

void TurnAway(CallerStream& stream, const std::string& why, const StopSignal& stop) {
  TelnetCaller caller(stream.ReleaseFd(), stop.flag, stop.wakeFd);
  if (!stream.Telnet()) caller.UsePlainStream();
  stream.TurningAway();
  caller.Send(kBusyText);
  caller.Hangup();
  LogLine("busy: " + CallerTag(0, stream.Hints().way, stream.Hints().peer) + BoardText(stream.Hints()) +
          " turned away, " + why);
}

}  // namespace sysx
