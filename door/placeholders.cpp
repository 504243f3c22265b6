// Weak stand-ins so the tree links while its pieces are written in parallel.
// Each real definition replaces its stand-in; this file goes away once all
// of them exist.
#include <string>

#include "bulletin/last_callers.h"
#include "door/output/ansi_emulator.h"
#include "door/output/colour_writer.h"
#include "door/output/local_screen.h"
#include "door/output/output_paths.h"
#include "door/session/capture_file.h"
#include "door/session/door_startup.h"
#include "door/session/key_input.h"
#include "door/session/pause_prompt.h"
#include "door/session/session_clock.h"
#include "door/session/status_bar.h"
#include "door/session/sysop_chat.h"
#include "platform/pc.h"
#include "serial/serial.h"

// GCC and Clang let a strong definition of the same symbol override a weak one, with no
// duplicate-symbol error. For functions the parameter types are part of the symbol, so a real
// definition with a different signature leaves the weak one in place.
#define WEAK __attribute__((weak))

namespace serial {
WEAK uint16_t CommStatus = 0;
WEAK void InitSerialDriver() {}
WEAK void SetPortResources(uint8_t, uint16_t, uint8_t, uint8_t) {}
// Reports a failed open in both ways, a null handle and a nonzero CommStatus, so a check of either
// sees that there is no port.
WEAK void OpenPort(PortRecord*& p, uint8_t, uint16_t, uint16_t) { p = nullptr; CommStatus = 8906; }
WEAK void ClosePort(PortRecord*& p) { p = nullptr; }
WEAK void SetLine(PortRecord*, int32_t, uint8_t, uint8_t, uint8_t) {}
WEAK void ClearPortOptions(PortRecord*, uint16_t) {}
WEAK void SetDtr(PortRecord*, bool) {}
WEAK void SetRts(PortRecord*, bool) {}
WEAK bool CharReady(PortRecord*) { return false; }
// The out parameter is set even though CharReady says nothing waits, so ch never stays
// uninitialised.
WEAK void GetChar(PortRecord*, uint8_t& ch) { ch = 255; }
WEAK void PutChar(PortRecord*, uint8_t) {}
// Must not be 0: SendRemote takes 0 as a full ring and calls WaitOutputDrained before each
// character.
WEAK uint16_t OutputFree(PortRecord*) { return 1000; }
WEAK void WaitOutputDrained(PortRecord*, uint16_t) {}
WEAK bool CarrierDetected(PortRecord*) { return true; }
}  // namespace serial

namespace door {
WEAK void WriteCoded(const std::string&) {}
WEAK void WriteCodedLine(const std::string&) {}
WEAK void SendRemote(const std::string&) {}
WEAK void EchoLocal(const std::string&) {}
WEAK void WriteAnsi(const std::string&) {}
WEAK void WriteAnsiLine(const std::string&) {}
WEAK void EraseBack(int) {}
WEAK void AnsiFeed(uint8_t) {}
// Variables can be weak too. Their type is not part of the symbol, but the extern in
// local_screen.h makes the compiler reject a mismatch here.
WEAK uint16_t videoSegment = 0xB800;
WEAK bool snowCheck = false;
WEAK void VideoInit() {}
// Any answer but kCga keeps snowCheck false in VideoInit, so cell writes skip the retrace wait.
WEAK uint8_t DetectAdapter() { return kVga; }
WEAK void FastWrite(const std::string&, int, int, uint8_t) {}
WEAK void PutCells(int, int, const std::string&, uint8_t, uint8_t) {}
WEAK void HideCursor() {}
WEAK void ShowCursor() {}
WEAK void PlaceCursor(int, int) {}
WEAK void DoorStartup() {}
WEAK void ReopenPort() {}
WEAK void FatalError(const std::string&) { pc::Halt(0); }
WEAK void DoorShutdown() {}
WEAK void EndDoor() { pc::Halt(0); }
WEAK uint32_t SessionTicks() { return pc::ReadTickCount(); }
WEAK int32_t ElapsedSeconds(uint32_t) { return 0; }
// A constant, like the other limits here, so the time never runs down however long the program
// runs.
WEAK int32_t TimeLeft() { return 3600; }
WEAK int32_t IdleLeft() { return 300; }
WEAK int32_t BarRefreshLeft() { return 1; }
WEAK void AdjustTime(int16_t) {}
WEAK void OpenCapture() {}
WEAK void CloseCapture() {}
WEAK void WriteCapture(const std::string&) {}
// 13 is a carriage return, so a wait for a key ends at once as if Enter had been pressed.
WEAK uint8_t GetKey() { return 13; }
WEAK void PausePrompt() {}
WEAK bool WrapChatLine(std::string&) { return false; }
WEAK void DrawStatusBar(uint8_t) {}
WEAK void SetOutputWindow() {}
WEAK void SysopChat() {}
}  // namespace door

namespace bulletin {
WEAK void ShowHeader() {}
WEAK void OpenCallLog() {}
WEAK void ShowCallerRow(int) {}
WEAK void CutToWidth(const std::string&, int, void (*)(const std::string&)) {}
WEAK void ShowLegend() {}
WEAK void DoorProgram() {}
}  // namespace bulletin
