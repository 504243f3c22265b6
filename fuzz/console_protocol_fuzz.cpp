// The console's protocol as an attacher or a door reads it: any bytes cut
// into messages (in two reads, split where the first byte says), each
// message read as every kind it may be, and a status read back as it was
// read.
#include <cstdint>
#include <string>

#include "edges/console_protocol.h"

using namespace pc::host::console;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  size_t rest = size - 1, cut = data[0] % (rest + 1);
  MessageReader reader;
  reader.Feed(bytes, cut);
  pc::host::ScreenImage image;
  auto readAll = [&] {
    char type;
    std::string payload;
    while (reader.Next(type, payload)) {
      if (payload.size() > kMaxPayload) __builtin_trap();
      ParseReason(payload);
      ParseHello(payload, true);
      ParseHello(payload, false);
      if (auto status = ParseStatus(payload)) {
        auto again = ParseStatus(StatusPayload(*status));
        if (!again || again->callerName != status->callerName || again->secondsLeft != status->secondsLeft)
          __builtin_trap();
      }
      ApplyFrame(payload, image);  // a frame that does not fit stops where it must
    }
  };
  readAll();
  reader.Feed(bytes + cut, rest - cut);
  readAll();
  return 0;
}
