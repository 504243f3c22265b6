#include "bbs/serve/serve_dialog.h"

#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include "bbs/serve/charset.h"
#include "bbs/serve/serve_log.h"
#include "bbs/serve/serve_nodes.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/tree/call_log.h"
#include "bbs/tree/records.h"
#include "bbs/ways_in/telnet_caller.h"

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
  if (s.charset == CharsetChoice::Auto)
    environment = stream.Telnet() ? caller.WaitEnvironment(500) : stream.Hints().environment;
  Charset charset = ChooseCharset(s.charset, terminalType, environment);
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

const char* CharsetText(Charset c) {
  return c == Charset::Utf8 ? ", characters in UTF-8" : ", characters in code page 437";
}

// The door's line options after fd:N: telnet where the stream carries it,
// and utf8 for a caller whose terminal speaks UTF-8.
std::string DoorLineOptions(bool telnet, Charset c) {
  return std::string(telnet ? ",telnet" : "") + (c == Charset::Utf8 ? ",utf8" : "");
}

// A name the way in gave (an SSH user, an rlogin user) is taken as the
// caller's only when it could have been typed at the prompt: printable
// ASCII, no "@", at most kNameLength characters once trimmed; otherwise the
// caller is asked.
constexpr size_t kNameLength = 30;

std::string TakenNameHint(const std::string& hint) {
  size_t a = hint.find_first_not_of(' '), b = hint.find_last_not_of(' ');
  if (a == std::string::npos) return "";
  std::string name = hint.substr(a, b - a + 1);
  if (name.size() > kNameLength) return "";
  for (char c : name)
    if (c < 0x20 || c > 0x7E || c == '@') return "";
  return name;
}

// A caller's terminal type: what the way in said, else asked over telnet.
std::string TerminalType(TelnetCaller& caller, const CallerStream& stream) {
  if (!stream.Hints().terminalType.empty()) return stream.Hints().terminalType;
  return stream.Telnet() ? caller.WaitTerminalType(1500) : "";
}

// The way in for the log line, after the caller's address: nothing for
// telnet, as ever; the word for another, and a board's tag for its caller.
std::string WayText(const CallerHints& h) {
  std::string t = h.way.empty() || h.way == "telnet" ? "" : " " + h.way;
  if (!h.tag.empty()) t += " [" + EscapeBytes(h.tag) + "]";
  return t;
}

}  // namespace

namespace {

// The node's setup as the caller's call needs it; false, with the caller
// told and the log written, for a node out of order.
bool LoadCallerNode(TelnetCaller& caller, const std::string& who, const ServeSettings& s, int node, int lockFd,
                    NodeSetup& setup) {
  try {
    setup = LoadNode(s.dir, node);
    setup.lockFd = lockFd;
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
  const int fd = stream.Fd();
  const CallerHints& hints = stream.Hints();
  const std::string& peer = hints.peer;
  // A speed the way in told (an rlogin board's) is the caller's: the drop
  // file's, and so the pace of the door's line.
  const int32_t baud = hints.baud != 0 ? hints.baud : s.baud;
  // Every line of this call names the node, the way in and the address.
  std::string who = CallerTag(node, hints.way, peer);
  if (node != 0) LogLine(who + ": connected");
  auto stopping = [&] { return *stop.flag != 0; };
  TelnetCaller caller(fd, stop.flag, stop.wakeFd);
  caller.SetDeadline(deadlineMs);
  if (stream.Telnet()) caller.Negotiate();
  else caller.UsePlainStream();
  caller.Send(node != 0 ? "\r\nSystem/X stand-in (sysx), node " + std::to_string(node) + ".\r\n"
                        : std::string("\r\nSystem/X stand-in (sysx).\r\n"));

  NodeSetup setup;
  if (node != 0 && !LoadCallerNode(caller, who, s, node, lockFd, setup)) return 1;

  std::string type = TerminalType(caller, stream);
  bool ansi = IsAnsiTerminal(type);
  Charset charset = SettleCharset(caller, stream, type, s);
  caller.Send("Terminal: " + (type.empty() ? std::string("not given") : type) +
              (ansi ? ", ANSI colour on" : ", plain text") + CharsetText(charset) + ".\r\n\r\n");

  // The name goes into the log that every later caller's bulletin shows, and
  // the bulletin reads "@" as the start of a colour code: it is kept out.
  std::string name = TakenNameHint(stream.Hints().nameHint);
  for (int tries = 0; tries < 3 && name.empty(); ++tries) {
    caller.Send("What is your name? ");
    std::string line;
    if (!caller.ReadLine(line, kNameLength, 120000, "@")) break;
    if (caller.charset() == Charset::Utf8 && NothingInCp437(caller.LineTyped())) {
      caller.Send(kNoLetterKeptText);
      continue;
    }
    size_t a = line.find_first_not_of(' '), b = line.find_last_not_of(' ');
    if (a != std::string::npos) name = line.substr(a, b - a + 1);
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
    who = CallerTag(node, hints.way, peer);
    LogLine(who + ": connected");
    if (!LoadCallerNode(caller, who, s, node, grant.lockFd, setup)) return 1;
  }
  // The name unquoted here: the quoted name marks the call's last line.
  LogLine(who + ": " + ShownCp437(name) + " takes node " + std::to_string(node) + " (terminal " +
          (type.empty() ? std::string("not given") : LogText(type)) + (ansi ? ", ANSI, " : ", plain text, ") +
          CharsetName(charset) + ")");
  // A caller greeted before there was a node hears it now.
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
    status = RunDoor(setup, s, fd, DoorLineOptions(stream.Telnet(), charset), stop, problem, {}, &report);
  RemoveStaleConsole(setup, s);

  door::DropFileRecord after;
  bool haveAfter = status >= 0 && ReadBackDropFile(setup.dropFile, after);

  std::time_t end = std::time(nullptr);
  CallEntry call;
  call.name = name;
  call.group = WayWord(hints.way);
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
  TelnetCaller caller(stream.Fd(), stop.flag, stop.wakeFd);
  if (!stream.Telnet()) caller.UsePlainStream();
  caller.Send(kBusyText);
  caller.Hangup();
  LogLine("busy: " + CallerTag(0, stream.Hints().way, stream.Hints().peer) + " turned away, " + why);
}

}  // namespace sysx
