// The BIOS keyboard buffer and its services: is a key waiting, read one (an
// extended key reads as 0 and then its scan code), and look at the next.
#include "platform/machine.h"
#include "platform/machine_inside.h"

namespace pc {

bool Machine::PushKey(uint8_t ascii, uint8_t scan) {
  if (keys.size() >= kKeyBufferKeys) return false;  // the BIOS beeps and forgets it
  keys.push_back({ascii, scan});
  NoteProgress();
  return true;
}

void Machine::PushText(const std::string& text) {
  for (unsigned char c : text) PushKey(c, 0);
}

bool KeyPressed() {
  Machine& m = Current();
  m.DeliverInterrupts();
  const MachineState& s = StateOf(m);
  bool waiting = s.pendingScan >= 0 || !s.keys.empty();
  if (!waiting) m.NotePoll();
  return waiting;
}

bool PeekKey(BiosKey& key) {
  Machine& m = Current();
  m.DeliverInterrupts();
  const MachineState& s = StateOf(m);
  if (s.keys.empty()) {
    m.NotePoll();
    return false;
  }
  key = s.keys.front();
  return true;
}

uint8_t ReadKey() {
  Machine& m = Current();
  MachineState& s = StateOf(m);
  if (s.pendingScan >= 0) {
    uint8_t scan = uint8_t(s.pendingScan);
    s.pendingScan = -1;
    return scan;
  }
  while (s.keys.empty()) m.WaitForEvent();
  BiosKey k = s.keys.front();
  s.keys.pop_front();
  m.NoteProgress();
  if (k.ascii == 0) s.pendingScan = k.scan;
  return k.ascii;
}

}  // namespace pc
