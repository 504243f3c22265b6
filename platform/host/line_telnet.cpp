// Telnet framing for the caller's line. All the door needs of the protocol
// is to take commands out of the caller's bytes, refuse every option, and
// double a 255 it sends; a general telnet library would bring what we must
// keep off (it would start inflating the caller's keys after a compression
// marker), so the few states are ours.
#include "platform/host/line_telnet.h"

namespace pc::host {

namespace {
constexpr uint8_t kIac = 255;   // interpret as command
constexpr uint8_t kDont = 254;  // the four negotiation verbs, 251 to 254
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;  // subnegotiation begins
constexpr uint8_t kSe = 240;  // subnegotiation ends
}  // namespace

void TelnetCodec::Decode(const uint8_t* data, size_t size, std::deque<uint8_t>& keys,
                         std::vector<uint8_t>& wire) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    switch (state_) {
      case State::Data:
        if (b == kIac)
          state_ = State::Iac;
        else
          Key(b, keys);
        break;
      case State::SubIac:
        if (b == kSe) {
          state_ = State::Data;
          break;
        }
        if (b == kIac) {
          state_ = State::Sub;  // an escaped 255 inside the subnegotiation
          break;
        }
        // Anything else ends the subnegotiation and is a command of its own.
        [[fallthrough]];
      case State::Iac:
        state_ = State::Data;
        if (b == kIac) {
          Key(kIac, keys);  // an escaped 255 is the caller's key
        } else if (b == kSb) {
          // We support no option a subnegotiation could be for.
          state_ = State::Sub;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = State::Option;
        }
        // Other commands (NOP, AYT, BRK, ...) mean nothing to a serial line.
        break;
      case State::Option:
        Answer(verb_, b, wire);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == kIac) state_ = State::SubIac;
        break;
    }
  }
}

void TelnetCodec::Encode(uint8_t byte, std::vector<uint8_t>& wire) {
  if (byte == kIac) wire.push_back(kIac);
  wire.push_back(byte);
}

void TelnetCodec::Key(uint8_t c, std::deque<uint8_t>& keys) {
  if (afterCr_ && c == 0) {
    afterCr_ = false;
    return;
  }
  afterCr_ = c == '\r';
  keys.push_back(c);
}

void TelnetCodec::Answer(uint8_t verb, uint8_t option, std::vector<uint8_t>& wire) {
  // Every option stays off: DO (enable it on your side) is answered WONT,
  // WILL (I offer it) DONT; WONT and DONT agree with us already. Each
  // refusal is sent once, so two parties that both insist can never loop.
  if (verb != kDo && verb != kWill) return;
  const uint8_t answer = verb == kDo ? kWont : kDont;
  auto& said = verb == kDo ? saidWont_ : saidDont_;
  if (said[option]) return;
  said[option] = true;
  wire.insert(wire.end(), {kIac, answer, option});
}

}  // namespace pc::host
