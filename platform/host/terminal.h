// The sysop's terminal: the virtual PC's text screen drawn in the PC's
// colours with ncurses, and the sysop's keys read from it.
#pragma once

#include <memory>
#include <string>

#include "platform/machine.h"

namespace pc::host {

// True when standard input and standard output are both terminals.
bool StdioIsTerminal();

// False when the terminal that TERM names cannot place the cursor (dumb, a
// printing terminal): the screen, drawn cell by cell at its place, would
// come out as one long line there. Asks the terminal's description only and
// writes nothing. An unknown TERM passes; taking the terminal over fails.
bool TerminalCanPlaceCursor();

// Takes over the terminal on standard input and output. Returns null, with
// the reason in error, when the terminal cannot be driven (an unknown TERM,
// or one that cannot place the cursor). While it runs, a fatal signal still
// gives the terminal back before the program dies.
std::unique_ptr<HostTerminal> OpenTerminal(std::string& error);

// Gives the terminal back to the shell (endwin), if one is held. Safe to call
// at any time and more than once; destroying the terminal does it too.
void RestoreTerminal();

// What the sysop sees when the terminal is smaller than the PC screen.
std::string SmallTerminalMessage(int columns, int rows);

}  // namespace pc::host
