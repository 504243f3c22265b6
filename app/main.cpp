// vistorg NODE: the door, on a virtual PC whose edges are this host's: the
// host clock, the sysop's terminal (when there is one), the caller's line
// from VISTORG_COMn and the host's files.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bulletin/last_callers.h"
#include "door/session/door_startup.h"
#include "door/session/session_clock.h"
#include "platform/bios_keys.h"
#include "platform/dos_names.h"
#include "edges/console_server.h"
#include "edges/host_clock.h"
#include "edges/host_files.h"
#include "edges/host_report.h"
#include "edges/line_setting.h"
#include "edges/node_lock.h"
#include "edges/stop_request.h"
#include "edges/terminal.h"
#include "edges/unconnected_line.h"
#include "platform/line.h"
#include "platform/machine.h"
#include "platform/pc.h"

extern char** environ;

namespace {

constexpr int kInternalFailure = 1;  // the program itself failed (not a door exit code)
// SIGTERM, SIGHUP and SIGINT end the door as the sysop's Alt-X does, so that
// its own shutdown runs and the drop file is written back.
constexpr pc::BiosKey kStopKey = {0, pc::scan::kAltX};

const char kUsage[] =
    "Usage: vistorg NODE\n"
    "       vistorg --help | --version\n"
    "\n"
    "Vistorg is a door for the System/X BBS. System/X runs it for one caller on\n"
    "node NODE (1 to 255); it shows the caller the last-callers bulletin (the ten\n"
    "most recent calls of the BBS's last-call log), waits at a pause prompt,\n"
    "writes the caller's time left back into the drop file and returns to the BBS.\n"
    "\n"
    "It needs:\n"
    "  SYSTEM             the BBS directory, holding CONFIG.<NODE>; a DOS name\n"
    "                     (C:\\BBS\\, with VISTORG_DRIVE_C) or a host directory.\n"
    "  working directory  the door's directory inside the BBS tree (for example\n"
    "                     BBS/DOORS): the last-call log is ..\\DATA\\LASTCALL.DAT\n"
    "                     from there.\n"
    "The drop file SXDOOR.<NODE> lies in the directory that the configuration names.\n"
    "DOS names: \\ and / both separate, and names are found whatever their case.\n"
    "\n"
    "Settings (environment):\n"
    "  VISTORG_COM1 .. VISTORG_COM8\n"
    "      the caller's line on that COM port (the door uses the configuration's\n"
    "      port; a local login uses none). One of:\n"
    "        fd:N               an inherited, connected socket or terminal on\n"
    "                           descriptor N\n"
    "        connect:HOST:PORT  a TCP connection made before the door starts\n"
    "        listen:HOST:PORT   waits for one TCP caller before the door starts\n"
    "        tty:/dev/...       a serial device or pseudo-terminal\n"
    "      each may end in \",telnet\" for a telnet caller, in \",utf8\" for a\n"
    "      caller whose terminal speaks UTF-8 rather than code page 437, and in\n"
    "      \",vt\" for one whose terminal is of the xterm (VT100) family rather\n"
    "      than a PC ANSI one: after each clear the cursor is sent home, as a PC\n"
    "      terminal puts it (in any order). A port without a line has no\n"
    "      carrier; when a remote caller's port has none, standard error says\n"
    "      which port and variable.\n"
    "  VISTORG_DRIVE_X    the host directory that DOS drive X: stands for,\n"
    "                     for example VISTORG_DRIVE_C=/srv/bbs; an unmapped drive\n"
    "                     is \"path not found\".\n"
    "  VISTORG_SCREEN=PATH\n"
    "                     at the end, the local screen goes to PATH (25 lines of\n"
    "                     80 characters, UTF-8) and its attributes to PATH.attr.\n"
    "  VISTORG_CONSOLE=PATH\n"
    "                     serve the local screen and keyboard on a Unix socket at\n"
    "                     PATH, for \"sysx attach\" (PATH's directory must be this\n"
    "                     user's alone, mode 0700; only this user may attach).\n"
    "  VISTORG_EVENTS=1   for the program that runs the door: on standard error,\n"
    "                     a line \"vistorg: event: ...\" when a console attaches\n"
    "                     or detaches, a chat begins or ends, and why it ends.\n"
    "  VISTORG_NODE_LOCK=fd:N\n"
    "                     the BBS that started the door holds the node's lock on\n"
    "                     descriptor N (sysx serve does).\n"
    "\n"
    "When standard input and output are a terminal it is the sysop's screen\n"
    "(80x25, in colour) and keyboard: F1 chat, F10 status bar, PgUp/PgDn five\n"
    "minutes more or less, Alt-A ANSI/ASCII, Alt-S/Alt-C/Alt-F flags, Alt-Q\n"
    "capture, Shift-F1..F10 and Ctrl-F1..F10 macros, Alt-H or Alt-X end the door.\n"
    "At a terminal that cannot place the cursor (TERM=dumb), or otherwise, the\n"
    "door runs without a local screen or keyboard, and a start-up error also\n"
    "goes to standard error; with VISTORG_CONSOLE the sysop can still attach.\n"
    "In a terminal smaller than 80x25 the view follows the cursor.\n"
    "SIGTERM, SIGHUP and SIGINT end the door as Alt-X does (the drop file is\n"
    "written back).\n"
    "When the BBS directory holds a LOCKS directory, the door holds\n"
    "LOCKS/node<NODE>.lock while it runs, so that no two doors share a node; on a\n"
    "node another door holds, it says so on standard error and exits with 1\n"
    "before it writes anything.\n"
    "\n"
    "Exit code: 0 when the door ends (also after a start-up error screen); 1 on a\n"
    "node in use; a DOS error number when a file operation failed (2 file not\n"
    "found, 3 path not found, 5 access denied, 100 short read, 101 short write).\n";

std::vector<std::pair<std::string, std::string>> HostEnvironment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::string CurrentDirectory() {
  std::string dir(4096, '\0');
  while (!getcwd(dir.data(), dir.size())) {
    if (errno != ERANGE) return ".";
    dir.resize(dir.size() * 2);
  }
  dir.resize(std::char_traits<char>::length(dir.c_str()));
  return dir;
}

void AttachLines(pc::Machine& machine) {
  for (int com = 1; com <= 8; ++com) {
    std::string name = "VISTORG_COM" + std::to_string(com);
    const char* setting = std::getenv(name.c_str());
    if (!setting || !*setting) {
      machine.AttachLine(com - 1, pc::host::UnconnectedLine(com));  // says so when the door uses it
      continue;
    }
    std::string error;
    std::unique_ptr<pc::LineEdge> line = pc::host::OpenLineFromSetting(setting, error);
    if (line) {
      machine.AttachLine(com - 1, std::move(line));
    } else {
      pc::host::WarnSysop(name + "=" + setting + ": " + (error.empty() ? "cannot open the line" : error) + "; COM" +
                          std::to_string(com) + " has no line");
    }
  }
}

// After the terminal is given back, its last screen is left on it, as a DOS
// program leaves its screen: a start-up error or a run-time error stays
// readable. Trailing blanks and blank rows at the end are left out.
void LeaveScreen(const pc::Machine& machine) {
  std::string text = machine.ScreenUtf8();
  std::string out, pendingBlankRows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string row = text.substr(start, end - start);
    start = end + 1;
    size_t last = row.find_last_not_of(' ');
    if (last == std::string::npos) {
      pendingBlankRows += '\n';
      continue;
    }
    out += pendingBlankRows + row.substr(0, last + 1) + '\n';
    pendingBlankRows.clear();
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

// What the console tells an attacher about the node. Asked between the
// machine's steps, so it reads the door's state without a platform call: the
// time left is what the door would store at the machine's tick count, and
// asking for it leaves the door's clock as it was.
pc::host::ConsoleInfo DoorInfo(pc::Machine& machine) {
  door::CallerSummary caller = door::CurrentCaller();
  pc::host::ConsoleInfo info;
  info.node = caller.node;
  info.callerName = caller.callerName;
  if (caller.started) info.secondsLeft = door::TimeLeftAt(machine.Ticks());
  return info;
}

// The console socket beside the local terminal, when VISTORG_CONSOLE asks
// for it. A console that cannot be served is only reported.
std::unique_ptr<pc::TimedDevice> ServeConsoleIfAsked(pc::Machine& machine) {
  const char* path = std::getenv("VISTORG_CONSOLE");
  if (!path || !*path) return nullptr;
  std::string error;
  std::unique_ptr<pc::TimedDevice> console =
      pc::host::ServeConsole(path, machine, [&machine] { return DoorInfo(machine); }, error);
  if (!console)
    pc::host::WarnSysop(std::string("VISTORG_CONSOLE=") + path + ": " + error + "; no console to attach to");
  return console;
}

// A tree with a lock directory (SYSTEM's LOCKS) has one door per node: the
// node's lock is taken here, or found held by the BBS that started the door
// (VISTORG_NODE_LOCK), before anything is written. "" when the door may run.
std::string HoldNodeLock(pc::Machine& machine, int& lockFd) {
  lockFd = -1;
  const int number = machine.Config().args.empty() ? 0 : door::NodeFromArgument(machine.Config().args[0]);
  std::string system = pc::GetEnv("SYSTEM");
  if (number == 0 || system.empty()) return "";  // the door says what is wrong
  if (system.back() != '\\' && system.back() != '/') system += '\\';
  pc::DosPlaces places{machine.Config().workDir, [](char drive) { return pc::GetEnv(pc::DriveVariable(drive)); }};
  std::string lockDir;
  if (pc::MapDosPath(*pc::host::HostFileSystem(), places, system + "LOCKS", false, lockDir) != 0) return "";
  return pc::host::HoldDoorNodeLock(lockDir, number, std::getenv(pc::host::kNodeLockVariable), lockFd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--version") {
    std::puts("vistorg " VISTORG_VERSION);
    return 0;
  }
  // A caller who hangs up must not kill the door in the middle of a write.
  signal(SIGPIPE, SIG_IGN);

  pc::MachineConfig config;
  config.virtualTime = false;
  for (int i = 1; i < argc; ++i) config.args.emplace_back(argv[i]);
  config.env = HostEnvironment();
  config.workDir = CurrentDirectory();

  pc::Machine machine(config, pc::host::HostClock());
  machine.MakeCurrent();
  machine.SetFiles(pc::host::HostFileSystem());
  machine.SetErrorOutput([](const std::string& text) { std::fputs(text.c_str(), stderr); });
  pc::host::ReportToHost(machine);
  int nodeLock = -1;
  if (std::string busy = HoldNodeLock(machine, nodeLock); !busy.empty()) {
    std::fprintf(stderr, "vistorg: %s\n", busy.c_str());
    return kInternalFailure;
  }
  AttachLines(machine);
  std::unique_ptr<pc::TimedDevice> stopRequests = pc::host::InstallStopRequests(machine, kStopKey);
  if (!isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
    std::fputs("vistorg: standard input is not a terminal: running headless, without the local screen and keys;\n"
               "vistorg: it ends with the caller (a key at the pause prompt, carrier, time or 300 s idle), or\n"
               "vistorg: as Alt-X does on SIGTERM, SIGHUP or SIGINT (Ctrl-C here)\n",
               stderr);
  if (pc::host::StdioIsTerminal()) {
    std::string error;
    machine.SetTerminal(pc::host::OpenTerminal(error));
    if (!machine.HasTerminal())
      std::fprintf(stderr, "vistorg: %s; running without the local screen\n", error.c_str());
  }
  std::unique_ptr<pc::TimedDevice> console = ServeConsoleIfAsked(machine);

  int code = kInternalFailure;
  std::string failure;
  try {
    code = pc::RunProgram(bulletin::DoorProgram);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }

  if (const char* path = std::getenv("VISTORG_SCREEN"); path && *path) {
    std::string error;
    if (!machine.DumpScreen(path, error)) std::fprintf(stderr, "vistorg: cannot write the screen: %s\n", error.c_str());
  }
  console.reset();  // the last screen to whoever is attached, and they go
  if (machine.HasTerminal()) {
    machine.SetTerminal(nullptr);  // gives the terminal back
    LeaveScreen(machine);
    pc::host::RepeatWarnings();
  }
  if (!failure.empty()) std::fprintf(stderr, "vistorg: internal error: %s\n", failure.c_str());
  return code;
}
