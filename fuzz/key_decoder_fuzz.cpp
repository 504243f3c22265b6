// The sysop's keys: any stream of ncurses key codes and characters through
// the decoder, and every single key through the key tables.
#include <cstdint>
#include <vector>

#include "edges/terminal_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pc::host::KeyDecoder decoder;
  std::vector<pc::BiosKey> keys;
  // Each event: a flag byte (key code or character) and a 16-bit value; a
  // flag with bit 1 set stands for a character beyond the BMP.
  for (size_t i = 0; i + 3 <= size; i += 3) {
    bool isKeyCode = data[i] & 1;
    uint32_t code = uint32_t(data[i + 1]) | uint32_t(data[i + 2]) << 8;
    if (data[i] & 2) code |= 0x10000;
    if (data[i] & 4) code = 0x110000 + code;  // beyond Unicode
    decoder.Feed(isKeyCode, code, keys);
    pc::host::BiosKeyOf(isKeyCode, code);
    pc::host::AltKeyOf(isKeyCode, code);
    if (!isKeyCode) {
      int b = pc::host::Cp437FromUnicode(code);
      if (b < -1 || b > 255) __builtin_trap();
    }
    pc::host::ScanCodeOf(data[i + 1]);
  }
  decoder.EndOfInput(keys);
  // No key out of nothing: at most two keys (Esc and one more) per event.
  if (keys.size() > 2 * (size / 3) + 1) __builtin_trap();
  return 0;
}
