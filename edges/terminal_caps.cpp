// What the sysop's terminal can do, from its terminfo description. Apart
// from terminal.cpp because <term.h> defines its capabilities as macros
// (lines, columns, ...) that would clash with ordinary names there.
#include "edges/terminal.h"

#include <curses.h>
#include <term.h>
#include <unistd.h>

namespace pc::host {

bool TerminalCanPlaceCursor() {
  int status = 0;
  TERMINAL* saved = cur_term;
  if (setupterm(nullptr, STDOUT_FILENO, &status) != OK) return status != 1;  // 1: a printing terminal
  const char* cup = tigetstr("cup");
  bool can = cup != nullptr && cup != reinterpret_cast<const char*>(-1) && tigetflag("hc") <= 0;
  del_curterm(cur_term);
  set_curterm(saved);
  return can;
}

}  // namespace pc::host
