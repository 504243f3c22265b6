// The program's memory as first loaded, and its end: the exit-procedure
// chain, Halt, the run-time I/O error stop, and RunProgram, where the end
// unwinds to and the UARTs are given their last moments to send.
#include "platform/machine.h"
#include "platform/machine_inside.h"

namespace pc {

namespace {

constexpr double kFinishOutputSeconds = 2.0;

}  // namespace

namespace {

std::vector<std::function<void()>>& ProgramImage() {
  static std::vector<std::function<void()>> reloads;
  return reloads;
}

}  // namespace

void AddToProgramMemory(std::function<void()> reload) { ProgramImage().push_back(std::move(reload)); }

void ReloadProgramMemory() {
  for (const auto& reload : ProgramImage()) reload();
}

ExitProcedure& ExitProc() { return CurrentState().exitProc; }

void Halt(int code) {
  Machine& m = Current();
  StateOf(m).interruptFlag = true;
  while (StateOf(m).exitProc) {
    ExitProcedure p = StateOf(m).exitProc;
    StateOf(m).exitProc = nullptr;
    p();
  }
  throw ProgramEnd{code};
}

void RunError(int code, const std::string& file) {
  const char* what = "";
  switch (code) {
    case kDosFileNotFound: what = " (file not found)"; break;
    case kDosPathNotFound: what = " (path not found)"; break;
    case kDosTooManyFiles: what = " (too many open files)"; break;
    case kDosAccessDenied: what = " (file access denied)"; break;
    case kDosReadFault: what = " (disk read error)"; break;
    case kDosWriteFault: what = " (disk write error)"; break;
    default: break;
  }
  std::string line = "Runtime error " + std::to_string(code) + what;
  if (!file.empty()) line += " at " + file;
  if (WhereX() != 1) ConsoleLineEnd();
  ConsoleWrite(line);
  ConsoleLineEnd();
  ReportFailure(line);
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
