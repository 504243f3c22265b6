// The ",utf8" layer's converter: any bytes from a caller, cut into pieces
// anywhere, decode to the same code page 437 as the whole does, never to
// more bytes than came in; and any code page 437 the door sends comes back
// as itself from its UTF-8 form.
#include <cstdint>
#include <string>

#include "edges/cp437_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t substituted = 0;
  std::string whole = pc::host::Cp437FromUtf8(in, &substituted);
  if (whole.size() > in.size() || substituted > whole.size()) __builtin_trap();

  pc::host::Utf8Decoder d;
  std::string pieces;
  size_t piece = data[0] % 8 + 1;
  uint8_t got[2];
  for (size_t at = 0; at < in.size(); at += piece) {
    for (size_t i = at; i < std::min(in.size(), at + piece); ++i) {
      int n = d.Feed(uint8_t(in[i]), got);
      if (n < 0 || n > 2) __builtin_trap();
      pieces.append(reinterpret_cast<const char*>(got), size_t(n));
    }
  }
  if (d.Finish(got)) pieces += char(got[0]);
  if (pieces != whole) __builtin_trap();

  if (pc::host::Cp437FromUtf8(pc::host::Utf8FromCp437(in)) != in) __builtin_trap();
  return 0;
}
