// The program's end: the exit-procedure chain, Halt, the run-time I/O error
// stop, and RunProgram, where the end unwinds to and the UARTs are given
// their last moments to send.
#include "platform/machine.h"

namespace pc {

namespace {

constexpr double kFinishOutputSeconds = 2.0;

}  // namespace

ExitProcedure& ExitProc() { return Current().exitProc; }

void Halt(int code) {
  Machine& m = Current();
  m.interruptFlag = true;
  while (m.exitProc) {
    ExitProcedure p = m.exitProc;
    m.exitProc = nullptr;
    p();
  }
  throw ProgramEnd{code};
}

void RunError(int code) {
  Machine& m = Current();
  const char* what = "";
  switch (code) {
    case 2: what = " (file not found)"; break;
    case 3: what = " (path not found)"; break;
    case 4: what = " (too many open files)"; break;
    case 5: what = " (file access denied)"; break;
    case 100: what = " (disk read error)"; break;
    case 101: what = " (disk write error)"; break;
    default: break;
  }
  std::string line = "Runtime error " + std::to_string(code) + what;
  if (WhereX() != 1) ConsoleLineEnd();
  ConsoleWrite(line);
  ConsoleLineEnd();
  if (!m.terminal && m.errorOutput) m.errorOutput(line + "\n");
  Halt(code);
}

int RunProgram(const std::function<void()>& entry) {
  try {
    entry();
    Halt(0);
  } catch (const ProgramEnd& end) {
    Current().FinishOutput(kFinishOutputSeconds);
    return end.code;
  }
}

}  // namespace pc
