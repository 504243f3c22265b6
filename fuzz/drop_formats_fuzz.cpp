// Other boards' drop files: any bytes read as each of the three formats.
// A file is taken or refused with a Failure, never anything worse; the time
// written back into it changes lines 18 and 19 and no other line.
#include <cstdint>
#include <string>
#include <vector>

#include "bbs/bridge/drop_formats.h"
#include "bbs/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  std::vector<std::string> lines = sysx::DropLines(bytes);
  for (sysx::DropFormat f : {sysx::DropFormat::Door32, sysx::DropFormat::DoorSys, sysx::DropFormat::DorInfo}) {
    try {
      sysx::ForeignDrop d = sysx::ParseForeignDrop("DROP", lines, f);
      if (d.secondsLeft < 0 || d.security < 0) __builtin_trap();
    } catch (const sysx::Failure&) {
    }
  }
  sysx::DropFormat guessed;
  (void)sysx::DropFormatByContents(lines, guessed);

  std::vector<uint8_t> out;
  int32_t seconds = size > 0 ? int32_t(data[0]) * 97 - 500 : 0;
  if (!sysx::WriteBackTimeLeft(sysx::DropFormat::DoorSys, bytes, seconds, out)) __builtin_trap();
  std::vector<std::string> after = sysx::DropLines(out);
  if (after.size() != lines.size()) __builtin_trap();
  for (size_t i = 0; i < lines.size(); ++i)
    if (i != 17 && i != 18 && after[i] != lines[i]) __builtin_trap();
  return 0;
}
