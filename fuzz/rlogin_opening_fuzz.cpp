// The rlogin opening and the window messages after it, as a board or a
// client may send them: any bytes, the opening fed in two reads (split
// where the first byte says), the rest through the window filter in two.
// What the filter lets through is never more than came, a window it takes
// is one a message could tell, and the hints are the opening's bounded
// fields.
#include <cstdint>
#include <string>

#include "bbs/ways_in/transport.h"
#include "bbs/ways_in/transport_rlogin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  size_t rest = size - 1, cut = data[0] % (rest + 1);
  sysx::RloginOpening opening;
  size_t used = opening.Feed(bytes, cut);
  if (used > cut) __builtin_trap();
  size_t at = used;
  if (opening.state() == sysx::RloginOpening::State::More && used == cut) {
    size_t more = opening.Feed(bytes + cut, rest - cut);
    if (more > rest - cut) __builtin_trap();
    at = cut + more;
  }
  if (opening.state() != sysx::RloginOpening::State::Done) return 0;
  sysx::CallerHints hints;
  sysx::TakeRloginOpening(opening, hints);
  if (hints.nameHint.size() > sysx::RloginOpening::kUserLimit ||
      hints.terminalType.size() > sysx::RloginOpening::kTerminalLimit)
    __builtin_trap();
  if (hints.baud != 0 && (hints.baud < 300 || hints.baud > 115200)) __builtin_trap();
  sysx::RloginWindowFilter filter;
  size_t half = at + (rest - at) / 2;
  std::string keys = filter.Feed(bytes + at, half - at);
  keys += filter.Feed(bytes + half, rest - half);
  if (keys.size() > rest - at) __builtin_trap();
  if (filter.columns < 0 || filter.columns > 65535 || filter.rows < 0 || filter.rows > 65535) __builtin_trap();
  return 0;
}
