/*
 * Runs the sysop's console as a child process on a pseudo-terminal and carries bytes between that
 * terminal and the sysop's socket. The socket is taken over from the stream first, then the
 * terminal is made, and only after that does the process fork. The parent relays through two
 * pending buffers, one for each direction, in a poll loop that ends when the board stops or either
 * end goes away. After the loop the terminal is closed and the child reaped before the socket is
 * shut.
 */
#include "bbs/serve/sysop_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/serve/serve_log.h"
#include "bbs/ways_in/transport_pump.h"
#include "edges/unique_fd.h"

namespace sysx {

namespace {

// This program, to run its console command: the sysx that serves.
std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "sysx";
}

// A pseudo-terminal whose other end is the console's terminal, sized as the
// sysop's window. The master, or none with why.
pc::host::UniqueFd OpenConsoleTerminal(const CallerHints& hints, std::string& slaveName, std::string& why) {
  pc::host::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int m = master.Get();
  if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname(m) == nullptr) {
    why = std::string("cannot make a terminal for the console: ") + std::strerror(errno);
    return {};
  }
  // ptsname answers from storage of its own that a later call may overwrite, so the name is copied
  // here.
  slaveName = ::ptsname(m);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  winsize ws{};
  ws.ws_col = (unsigned short)hints.columns;
  ws.ws_row = (unsigned short)hints.rows;
  ::ioctl(m, TIOCSWINSZ, &ws);
  return master;
}

// After the fork: the console's own session on the terminal, then sysx.
[[noreturn]] void ConsoleChild(const std::string& slaveName, const std::string& self, const std::string& dir,
                               const std::string& terminalType) {
  ::setsid();
  // setsid has left this process with no controlling terminal; TIOCSCTTY gives it this one, so
  // that Ctrl-C and hang-ups reach the console.
  int slave = ::open(slaveName.c_str(), O_RDWR);
  // _exit, not exit: the parent's buffered output and exit handlers must not run again in the
  // child.
  if (slave < 0) ::_exit(127);
  ::ioctl(slave, TIOCSCTTY, 0);
  ::dup2(slave, 0);
  ::dup2(slave, 1);
  ::dup2(slave, 2);
  // After the fork, before the exec: a plain close, as the terminal is the
  // console's as 0, 1 and 2 now.
  if (slave > 2) ::close(slave);
  // Ignored signals and the blocked mask survive exec, so both are put back to their defaults
  // first.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setenv("TERM", terminalType.empty() ? "xterm" : terminalType.c_str(), 1);
  ::execl(self.c_str(), self.c_str(), "console", dir.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

}  // namespace

int RunSysopConsole(CallerStream& stream, const ServeSettings& s, const StopSignal& stop) {
  const CallerHints& h = stream.Hints();
  const std::string who = CallerTag(0, h.way, h.peer);
  const std::time_t start = std::time(nullptr);
  pc::host::UniqueFd caller = stream.ReleaseFd();  // the console's own until it ends
  const int fd = caller.Get();
  std::string slaveName, why;
  pc::host::UniqueFd terminal = OpenConsoleTerminal(h, slaveName, why);
  const int master = terminal.Get();
  if (!terminal) {
    LogLine(who + ": sysop's console not started: " + why);
    return 1;
  }
  std::cout.flush();
  pid_t pid = ::fork();
  if (pid == 0) ConsoleChild(slaveName, SelfPath(), s.dir, h.terminalType);
  if (pid < 0) {
    LogLine(who + ": sysop's console not started: fork: " + std::strerror(errno));
    return 1;
  }
  LogLine(who + ": sysop's console opened, key " + h.sysopKey);

  // Both ways at once, each what the other end takes.
  std::string toConsole, toSysop;
  bool sysopGone = false;
  for (;;) {
    if (*stop.flag) break;
    // POLLOUT is asked for only while bytes wait for that end; asked for always, it would make
    // poll return at once and the loop spin.
    pollfd p[3] = {{fd, short((sysopGone ? 0 : POLLIN) | (toSysop.empty() ? 0 : POLLOUT)), 0},
                   {master, short(POLLIN | (toConsole.empty() ? 0 : POLLOUT)), 0},
                   {stop.wakeFd, POLLIN, 0}};
    // The poll has no time limit, so wakeFd is what wakes it for a stop; a negative one is left
    // out of the count.
    if (::poll(p, stop.wakeFd >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[16384];
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) toConsole.append(buf, size_t(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) toSysop.append(buf, size_t(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // EIO: the console has ended
    }
    if (!PumpedStream::SendSome(fd, toSysop)) sysopGone = true;
    if (sysopGone) break;
    // The master does not block, so a write may take part: of 10 bytes with 4 taken, 6 stay for
    // the next turn.
    if (!toConsole.empty()) {
      ssize_t n = ::write(master, toConsole.data(), toConsole.size());
      if (n > 0) toConsole.erase(0, size_t(n));
    }
  }
  if (!toSysop.empty()) WriteAll(fd, toSysop.data(), toSysop.size());
  // Closing the master hangs up the terminal and SIGHUP tells the console as well; waitpid then
  // reaps it.
  terminal.Reset();
  ::kill(pid, SIGHUP);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::shutdown(fd, SHUT_RDWR);
  caller.Reset();
  LogLine(who + ": sysop's console closed, " + Duration(std::time(nullptr) - start));
  return 0;
}

}  // namespace sysx
