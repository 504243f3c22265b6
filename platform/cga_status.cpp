// The colour adapter's status register at port 3DAh, read-only.
//
// The beam's place follows from the machine's fine time since power-on: a
// CGA draws 262 lines of about 63.7 us each, 16.7 ms a frame. Of each of the
// 200 visible lines the last ~10 us are horizontal blank; the 62 lines after
// them are the vertical blank, and about 1.2 ms of that is the vertical
// retrace. Programs that avoid snow poll this register in tight loops, so
// under virtual time every read lets 1 us pass: the loop sees the beam move
// and the wait ends, as on the real card.
#include "platform/machine.h"
#include "platform/machine_inside.h"

namespace pc {

namespace {

constexpr uint8_t kStatusUnused = 0xF0;  // read as ones

constexpr uint64_t kLineNs = 63695;         // one scan line
constexpr uint64_t kLineBlankNs = 10000;    // blank at the end of each line
constexpr uint64_t kVisibleLines = 200;
constexpr uint64_t kFrameLines = 262;
constexpr uint64_t kRetraceFirstLine = 224;  // 19 lines, about 1.2 ms
constexpr uint64_t kRetraceLines = 19;
constexpr uint64_t kReadNs = 1000;           // the time one poll takes

uint8_t StatusAt(uint64_t sinceBootNs) {
  const uint64_t inFrame = sinceBootNs % (kLineNs * kFrameLines);
  const uint64_t line = inFrame / kLineNs;
  const uint64_t inLine = inFrame % kLineNs;
  uint8_t s = kStatusUnused;
  if (line >= kVisibleLines || inLine >= kLineNs - kLineBlankNs) s |= kCgaDisplayOff;
  if (line >= kRetraceFirstLine && line < kRetraceFirstLine + kRetraceLines) s |= kCgaVRetrace;
  return s;
}

struct CgaStatusPort : PortDevice {
  uint8_t Read(uint16_t port) override {
    Machine& m = Current();
    if (port != kCgaStatusPort) return 0xFF;
    uint8_t s = StatusAt(m.Now() - StateOf(m).video.bootNs);
    if (StateOf(m).config.virtualTime) AdvanceTo(m, StateOf(m).nowNs + kReadNs);
    // The beam moved: a poll here is never idle. Only while the machine
    // gives the program ticks it slept through does the beam stand still
    // (its time moves at idle waits then), so a wait for it must reach one.
    if (!m.HostHeld()) m.NoteProgress();
    return s;
  }
  void Write(uint16_t, uint8_t) override {}  // mode and colour select are not modelled
  DeviceHandle onPort;
};

}  // namespace

void MapCgaStatusPort(Machine& m) {
  auto port = std::make_unique<CgaStatusPort>();
  port->onPort = m.MapPorts(kCgaStatusPort, 1, port.get());
  m.Own(std::move(port));
}

}  // namespace pc
