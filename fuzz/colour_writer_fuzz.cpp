// The one writer of coloured text: any text with "@X" codes, tokens,
// "@CLS@" and the pause character, in ANSI and plain mode, local or remote
// login, with and without the status bar.
#include <cstdint>
#include <string>

#include "door/output/colour_writer.h"
#include "fuzz/door_bench.h"
#include "tests/support/machine_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  testbbs::DoorBench& bench = vfuzz::Bench(false);
  // Keys for the pause prompts (Ctrl-A), so that they end at once instead
  // of waiting out the idle limit; the ones left over are dropped.
  vtest::StateOf(*bench.machine).keys.clear();
  for (int i = 0; i < 64; ++i) bench.machine->PushKey(' ', 0x39);
  door::door.emulation = (mode & 1) ? "ANS" : "ASC";
  door::door.drop.statusBarOn = (mode & 2) ? 1 : 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    // Pieces split at NUL bytes, as a program writes texts one by one.
    size_t start = 0;
    for (;;) {
      size_t end = text.find('\0', start);
      std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (mode & 4) door::WriteCodedLine(piece);
      else door::WriteCoded(piece);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  } catch (const pc::ProgramEnd&) {
    vfuzz::Bench(true);  // the pause prompt waited out the caller's time
  }
  return 0;
}
