/*
 * Turns the machine's events into lines on standard error and hands its hints to the sysop's
 * warnings. ReportToHost installs both outputs; the event one formats its text through EventLine.
 */
#include "edges/host_report.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "edges/cp437_utf8.h"
#include "edges/stop_request.h"
#include "edges/terminal.h"

namespace pc::host {

namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace

std::string EventLine(const std::string& event, int stopSignal) {
  // With SIGHUP as the stop signal, "end alt-x" goes out as "end signal SIGHUP".
  if (event == "end alt-x" && stopSignal != 0) return std::string(kEventPrefix) + "end signal " + SignalName(stopSignal);
  std::string line = kEventPrefix;
  for (char ch : event) {
    // Dropping CR makes a CR LF pair one space, not two.
    if (ch == '\r') continue;
    line += ch == '\n' ? std::string(" ") : Utf8FromCp437(std::string_view(&ch, 1));
  }
  return line;
}

void ReportToHost(Machine& machine) {
  const char* asked = std::getenv("VISTORG_EVENTS");
  const bool hostReads = asked && std::string(asked) == "1" && !::isatty(STDERR_FILENO);
  // The flag is captured by value because the callback outlives this call.
  machine.SetEventOutput([hostReads](const std::string& event) {
    if (!hostReads) return;
    std::string line = EventLine(event, StopSignal()) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  });
  machine.SetHintOutput([](const std::string& hint) { WarnSysop(hint); });
}

}  // namespace pc::host
