// The telnet filter of the caller's line: any bytes from the caller, cut
// into pieces anywhere. Its answers are refusals, each at most once per
// option and verb, so a flood can never make the door send without bound;
// and what it encodes for the caller decodes back to the same bytes.
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/host/line_telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  pc::host::TelnetCodec codec;
  std::deque<uint8_t> keys;
  std::vector<uint8_t> wire;
  size_t piece = data[0] % 16 + 1;
  for (size_t at = 1; at < size; at += piece) codec.Decode(data + at, std::min(piece, size - at), keys, wire);
  if (keys.size() > size) __builtin_trap();
  if (wire.size() > 2 * 256 * 3) __builtin_trap();  // WONT and DONT once per option

  pc::host::TelnetCodec out, in;
  std::vector<uint8_t> sent, answers;
  for (size_t i = 1; i < size; ++i) out.Encode(data[i], sent);
  std::deque<uint8_t> back;
  in.Decode(sent.data(), sent.size(), back, answers);
  if (!answers.empty()) __builtin_trap();
  // A CR NUL pair stands for a CR; everything else comes back as sent.
  std::vector<uint8_t> expect;
  for (size_t i = 1; i < size; ++i) expect.push_back(data[i]);
  if (std::vector<uint8_t>(back.begin(), back.end()) != expect) {
    std::vector<uint8_t> folded;
    for (size_t i = 0; i < expect.size(); ++i) {
      folded.push_back(expect[i]);
      if (expect[i] == '\r' && i + 1 < expect.size() && expect[i + 1] == 0) ++i;
    }
    if (std::vector<uint8_t>(back.begin(), back.end()) != folded) __builtin_trap();
  }
  return 0;
}
