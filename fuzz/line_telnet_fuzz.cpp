// The telnet codec of the caller's line: any bytes from the caller, cut
// into pieces anywhere. On a line it only answers, its answers are refusals,
// each at most once per option and verb, so a flood can never make the door
// send without bound; hosting the caller, it answers no more than the
// caller's own requests, turns on nothing it did not offer and passes on no
// subnegotiation beyond the limit; and what it encodes for the caller
// decodes back to the same bytes.
#include <cstdint>
#include <deque>
#include <vector>

#include "edges/line_telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  pc::host::TelnetCodec codec;
  std::deque<uint8_t> keys;
  std::vector<uint8_t> wire;
  size_t piece = data[0] % 16 + 1;
  for (size_t at = 1; at < size; at += piece) codec.Decode(data + at, std::min(piece, size - at), keys, wire);
  if (keys.size() > size) __builtin_trap();
  if (wire.size() > 2 * 256 * 3) __builtin_trap();  // WONT and DONT once per option

  {
    using Side = pc::host::TelnetCodec::Side;
    struct Check : pc::host::TelnetCodec::Listener {
      void OptionChanged(Side side, uint8_t option, bool on, std::vector<uint8_t>&) override {
        if (on && !(side == Side::Ours && (option == 1 || option == 3))) __builtin_trap();
      }
      void Subnegotiation(uint8_t, const std::vector<uint8_t>& data, bool, std::vector<uint8_t>&) override {
        if (data.size() > pc::host::TelnetCodec::kSubnegotiationLimit) __builtin_trap();
      }
    } check;
    pc::host::TelnetCodec host;
    host.SetListener(&check);
    std::vector<uint8_t> answers;
    host.Request(Side::Ours, 1, answers);
    host.Request(Side::Ours, 3, answers);
    answers.clear();
    std::deque<uint8_t> typed;
    for (size_t at = 1; at < size; at += piece) host.Decode(data + at, std::min(piece, size - at), typed, answers);
    if (answers.size() > 2 * 256 * 3 + size) __builtin_trap();
    for (int option = 0; option < 256; ++option)
      if (host.On(Side::Theirs, uint8_t(option))) __builtin_trap();
  }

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
