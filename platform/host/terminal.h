// The sysop's terminal: the virtual PC's text screen drawn in the PC's
// colours with ncurses, and the sysop's keys read from it.
#pragma once

#include <memory>
#include <string>

#include "platform/machine.h"

namespace pc::host {

// True when standard input and standard output are both terminals.
bool StdioIsTerminal();

// Takes over the terminal on standard input and output. Returns null, with
// the reason in error, when the terminal cannot be driven (unknown TERM).
// While it runs, a fatal signal still gives the terminal back before the
// program dies.
std::unique_ptr<HostTerminal> OpenTerminal(std::string& error);

// Gives the terminal back to the shell (endwin), if one is held. Safe to call
// at any time and more than once; destroying the terminal does it too.
void RestoreTerminal();

// What the sysop sees when the terminal is smaller than the PC screen.
std::string SmallTerminalMessage(int columns, int rows);

}  // namespace pc::host
