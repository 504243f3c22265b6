// Start-up and shutdown of the door session: the node, the BBS's files, the
// caller's port, the local window under the status bar; and at the end the
// caller's time written back with the modem left connected.
#include "door/session/door_startup.h"

#include "door/session/capture_file.h"
#include "door/session/door_state.h"
#include "door/session/session_clock.h"
#include "door/session/status_bar.h"
#include "door/session/text_helpers.h"
#include "platform/bios_keys.h"
#include "platform/pc.h"
#include "serial/serial.h"

namespace door {

namespace {

constexpr char kSquare = '\xFE';  // the small square of code page 437
constexpr size_t kMaxArgument = 80;
constexpr size_t kMaxBbsDir = 80;
constexpr uint16_t kStartInBuffer = 2148;
constexpr uint16_t kStartOutBuffer = 4096;
constexpr uint16_t kLineBuffer = 1000;
// Closing the port neither restores the UART's earlier state nor drops DTR
// and RTS, so the modem keeps the caller connected after the door ends.
constexpr uint16_t kKeepLineOnClose = serial::kOptRestoreUart | serial::kOptDropLinesAtClose;
constexpr uint16_t kDrainTicks = 100;

const char kBanner[] = "Vistorg v1.0 - the last callers of your System/X BBS";

// A start-up message as the host's end event carries it: one line, without
// the small square that leads it on the screen.
std::string EndText(const std::string& message) {
  std::string text = message.rfind(std::string(1, kSquare) + " ", 0) == 0 ? message.substr(2) : message;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;
    if (text[i] == '\n') {
      line += ' ';
      if (i + 2 < text.size() && text[i + 1] == kSquare && text[i + 2] == ' ') i += 2;
      continue;
    }
    line += text[i];
  }
  return line;
}

// What the sysop should look at in CONFIG.<n> for a port that would not
// open, with the settings the door used and what the status means.
std::string PortHint(uint16_t status) {
  const BbsConfigRecord& c = door.config;
  std::string look;
  switch (status % 10000) {
    case 8906:
      look = c.comPort < 1 || c.comPort > 8 ? "comPort (the door has COM1 to COM8)"
                                            : "comBaseText (empty or 0 keeps the port's standard address)";
      break;
    case 2900: look = "comIrq and comVectorText"; break;
    default: look = "the port's settings"; break;
  }
  std::string reported = serial::StatusReported(status) ? " (reported by the driver's error hook)" : "";
  return "port status " + IntToText(status) + reported + ": " + serial::StatusMeaning(status) + "; look at " +
         look + " in CONFIG." + IntToText(door.nodeNumber) + ": comPort=" + IntToText(c.comPort) +
         " comBaseText=\"" + c.comBaseText + "\" comIrq=" + IntToText(c.comIrq) + " comVectorText=\"" +
         c.comVectorText + "\"";
}

// A port that will not open ends the door with one line on the console; no
// fatal-error screen, the screen is not cleared and the drop file stays as
// the BBS wrote it.
[[noreturn]] void PortFailed() {
  // Nothing was captured yet; closing only gives the handle back.
  if (door.captureFile.open) pc::CloseText(door.captureFile);
  const std::string line = std::string(1, kSquare) + " Failed to open port: " + IntToText(door.portOpenStatus);
  pc::ConsoleWrite(line);
  pc::ConsoleLineEnd();
  pc::ReportFailure(line);
  pc::ReportHint(PortHint(door.portOpenStatus));
  pc::ReportEvent("end start " + EndText(line));
  pc::Halt(0);
}

// Asked by the port's waits for output to drain. The sysop's Alt-X (a stop
// the board asks for by a signal comes as one) waits in the keyboard, or is
// ending the door: the door goes on to its end at once, and what the line
// has not sent is dropped, as a modem's buffer is when carrier drops. At
// 300 bps a full ring would otherwise hold the end for half a minute.
bool SysopEndsDoor() {
  if (door.endingBySysop) return true;
  pc::BiosKey key{};
  return pc::PeekKey(key) && key.ascii == 0 && key.scan == pc::scan::kAltX;
}

void OpenDoorPort(uint16_t inSize, uint16_t outSize) {
  serial::OpenPort(door.portHandle, door.portIndex, inSize, outSize);
  door.portOpenStatus = serial::CommStatus;
  if (door.portOpenStatus != 0) PortFailed();
  serial::SetAbortFunc(door.portHandle, SysopEndsDoor);
}

void KeepLineUp() {
  serial::ClearPortOptions(door.portHandle, kKeepLineOnClose);
  serial::SetDtr(door.portHandle, true);
  serial::SetRts(door.portHandle, true);
}

void ReadRecordFile(const std::string& name, uint8_t* buffer, uint16_t size, uint8_t mode) {
  pc::RecordFile file;
  pc::OpenRecordFile(file, name, size, mode);
  pc::ReadRecord(file, buffer);
  pc::CloseRecordFile(file);
}

// The new drop file is written beside the old one and put in its place only
// when it is whole, so a full disk or a write fault never leaves the BBS a
// short or empty drop file. A failure is still the run-time I/O error stop.
void WriteDropFile() {
  EncodeDropFile(door.drop);
  int err = pc::ReplaceRecordFile(door.dropFileName, door.drop.raw.data(), uint16_t(kDropFileSize));
  if (err) pc::RunError(err, door.dropFileName);
}

}  // namespace

int NodeFromArgument(const std::string& argument) {
  int32_t node = TextToInt(argument.substr(0, kMaxArgument));
  return node >= 1 && node <= 255 ? int(node) : 0;
}

void FatalError(const std::string& message, const std::string& hint) {
  pc::ClearWindow();
  pc::ConsoleWrite(kBanner);
  pc::ConsoleLineEnd();
  pc::ConsoleLineEnd();
  pc::ConsoleWrite(message);
  pc::ConsoleLineEnd();
  pc::ReportFailure(message);
  pc::ReportHint(hint);
  pc::ReportEvent("end start " + EndText(message));
  pc::Halt(0);
}

void DoorStartup() {
  door.sessionStartTick = SessionTicks();

  if (pc::ParamCount() < 1) FatalError("Usage  : DOORNAME <Node Number>");
  int node = NodeFromArgument(pc::ParamStr(1));
  if (node == 0) FatalError(std::string(1, kSquare) + " Invalid Node Number!");
  door.nodeNumber = uint8_t(node);
  const std::string n = IntToText(node);

  door.bbsDir = pc::GetEnv("SYSTEM").substr(0, kMaxBbsDir);
  if (door.bbsDir.empty())
    FatalError(std::string(1, kSquare) +
               " You Must have enviroment SYSTEM set to point to your bbs path!\r\n" + kSquare +
               " Example: SET SYSTEM=C:\\BBS\\");
  if (door.bbsDir.back() != '\\' && door.bbsDir.size() < kMaxBbsDir) door.bbsDir += '\\';

  const std::string configName = door.bbsDir + "CONFIG." + n;
  if (!pc::FileExists(configName))
    FatalError(std::string(1, kSquare) + " File Not Found: " + UpperCase(door.bbsDir) + "CONFIG." + n,
               pc::ExplainDosName(configName));
  door.config.raw.fill(0);
  ReadRecordFile(configName, door.config.raw.data(), uint16_t(kConfigSize), pc::kOpenReadWriteDenyNone);
  DecodeConfig(door.config);

  door.dropFileName = door.config.dropFileDir + "\\SXDOOR." + n;
  if (!pc::FileExists(door.dropFileName))
    FatalError(std::string(1, kSquare) + " File Not Found: " + UpperCase(door.config.dropFileDir) +
                   "\\SXDOOR." + n,
               pc::ExplainDosName(door.dropFileName));
  ReadRecordFile(door.dropFileName, door.drop.raw.data(), uint16_t(kDropFileSize), pc::kOpenReadWriteCompat);
  DecodeDropFile(door.drop);
  // A write-back that an earlier run on this node did not finish left its
  // copy beside the drop file; the drop file itself is whole either way.
  pc::DiscardReplacement(door.dropFileName);

  if (door.drop.captureOn) OpenCapture();

  if (door.drop.localLogin == 0) {
    door.portHandle = nullptr;
    // A comPort outside 1 to 8 goes to the driver as it is; the driver
    // refuses it with a status of its own, which the failure line shows.
    door.portIndex = uint8_t(door.config.comPort - 1);
    uint16_t base = uint16_t(TextToInt(door.config.comBaseText));
    uint8_t vector = uint8_t(TextToInt(door.config.comVectorText));
    serial::SetPortResources(door.portIndex, base, door.config.comIrq, vector);
    OpenDoorPort(kStartInBuffer, kStartOutBuffer);
    KeepLineUp();
    ReopenPort();
  }

  door.emulation = door.drop.termType == "ANS" ? "ANS" : "ASC";

  door.cursorColumn = uint8_t(pc::WindowLeft() + pc::WhereX() - 1);
  door.cursorRow = uint8_t(pc::WindowTop() + pc::WhereY() - 1);
  door.windowBottom = uint8_t(pc::WindowBottom());

  int top = door.drop.statusBarOn ? 3 : 1;
  if (door.windowBottom >= top) pc::ConsoleWindow(1, top, pc::kScreenColumns, door.windowBottom);

  door.lastActivityTick = door.lastBarRefreshTick = SessionTicks();
  door.timeWarningGiven = false;

  if (door.drop.statusBarOn) {
    DrawStatusBar(BarMode::kBlank);
    DrawStatusBar(BarMode::kWhole);
    pc::GotoXY(door.cursorColumn, door.cursorRow - 2);
  } else {
    pc::GotoXY(door.cursorColumn, door.cursorRow - 1);
    pc::ConsoleLineEnd();
  }
  // The output position follows the console's cursor from here on, so that
  // the first text lands where the cursor is, never on the status bar.
  door.cursorColumn = uint8_t(pc::WindowLeft() + pc::WhereX() - 1);
  door.cursorRow = uint8_t(pc::WindowTop() + pc::WhereY() - 1);
}

void ReopenPort() {
  if (door.drop.localLogin != 0) return;
  if (door.portHandle) serial::ClosePort(door.portHandle);
  door.portIndex = uint8_t(door.config.comPort - 1);
  OpenDoorPort(kLineBuffer, kLineBuffer);
  // A refused speed leaves the line as the driver opened it; nothing to say.
  serial::SetLine(door.portHandle, door.drop.baudRate, 0, 8, 1);
  KeepLineUp();
}

void DoorShutdown() {
  if (door.drop.captureOn && door.captureFile.open) CloseCapture();
  door.drop.secondsLeft = TimeLeft();
  WriteDropFile();
  if (door.drop.localLogin == 0) {
    serial::WaitOutputDrained(door.portHandle, kDrainTicks);
    serial::ClosePort(door.portHandle);
  }
}

void EndDoor(const char* reason) {
  pc::ReportEvent(std::string("end ") + reason);
  DoorShutdown();
  pc::Halt(0);
}

}  // namespace door
