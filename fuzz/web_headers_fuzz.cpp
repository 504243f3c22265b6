// What a WebSocket request's headers say, each a stranger's text: the
// forwarded address, the subprotocols and the origin, three fields split at
// NUL bytes. A forwarded address taken is written as serve writes a peer,
// with one pair of brackets at most; a subprotocol refused is named.
#include <cstdint>
#include <string>
#include <vector>

#include "bbs/ways_in/transport_web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> field(3);
  for (size_t i = 0, f = 0; i < text.size(); ++i) {
    if (text[i] == '\0' && f < 2) ++f;
    else field[f] += text[i];
  }
  std::string peer = sysx::ForwardedPeer(field[0]);
  if (!peer.empty()) {
    if (peer.size() < 3 || peer.compare(peer.size() - 2, 2, ":0") != 0) __builtin_trap();
    if (peer.find("[[") != std::string::npos || peer.find("]]") != std::string::npos) __builtin_trap();
  }
  std::string refused;
  if (!sysx::SubprotocolsAccepted(field[1], refused) && refused.empty()) __builtin_trap();
  for (bool tls : {false, true})
    for (bool proxy : {false, true}) sysx::OriginAllowed(field[2], field[0], {field[1], ""}, tls, proxy);
  if (sysx::OriginAllowed("", field[0], {field[1]}, true, true)) __builtin_trap();
  return 0;
}
