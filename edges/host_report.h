// What the door tells the program that runs it, on standard error beside
// its screen, in a form that program reads: one line per event,
//
//   vistorg: event: WORDS
//
// WORDS being one of
//   attach keyboard PID | attach watch PID | detach keyboard PID | detach watch PID
//   chat begin | chat end
//   end key caller | end key sysop | end chat | end macro   (what ended the pause prompt)
//   end carrier | end time | end idle | end alt-h | end alt-x
//   end signal SIGTERM (SIGHUP, SIGINT: the stop key was the signal's)
//   end error TEXT | end start TEXT   (a run-time error, a start-up message)
// where TEXT is the message as the screen shows it, in UTF-8 on one line.
// A door's end may bring more than one end event (an idle end whose drop
// file cannot be written is also a run-time error); the last is the final
// word. The exit code stays what it is. Events go out only when the host
// asks for them with VISTORG_EVENTS=1, and standard error is not a
// terminal: there they would land on the door's own screen.
// Hints for the sysop go where the warnings go (terminal.h, WarnSysop).
#pragma once

#include "platform/machine.h"

namespace pc::host {

constexpr char kEventPrefix[] = "vistorg: event: ";

// Gives the machine its event and hint outputs.
void ReportToHost(Machine& machine);

// An event as it goes out: code page 437 as UTF-8, line ends as spaces,
// and the stop key's end as the signal's when a signal asked for it.
std::string EventLine(const std::string& event, int stopSignal);

}  // namespace pc::host
