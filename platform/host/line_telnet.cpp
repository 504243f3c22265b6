// Telnet framing for the caller's line, on libtelnet in pass-through mode:
// the library splits commands from data and escapes what we send; the
// answers to the caller's requests are ours.
#include "platform/host/line_telnet.h"

#include <libtelnet.h>

#include <stdexcept>

namespace pc::host {

namespace {
constexpr uint8_t kIac = 255;  // interpret as command
constexpr uint8_t kSb = 250;   // subnegotiation begins
constexpr uint8_t kSe = 240;   // subnegotiation ends
bool IsNegotiation(uint8_t b) { return b >= TELNET_WILL && b <= TELNET_DONT; }  // 251..254
}  // namespace

TelnetCodec::TelnetCodec() {
  static const telnet_telopt_t kNoOptions[] = {{-1, 0, 0}};
  telnet_ = telnet_init(kNoOptions, &TelnetCodec::OnEvent, TELNET_FLAG_PROXY, this);
  if (!telnet_) throw std::bad_alloc();
}

TelnetCodec::~TelnetCodec() { telnet_free(telnet_); }

void TelnetCodec::Decode(const uint8_t* data, size_t size, std::deque<uint8_t>& keys,
                         std::vector<uint8_t>& wire) {
  keys_ = &keys;
  wire_ = &wire;
  std::vector<uint8_t> pass;
  pass.reserve(size + 1);
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    switch (frame_) {
      case Frame::Data:
        if (b == kIac)
          frame_ = Frame::Iac;
        else
          pass.push_back(b);
        break;
      case Frame::SubIac:
        if (b == kSe) {
          frame_ = Frame::Data;
          break;
        }
        if (b == kIac) {
          frame_ = Frame::Sub;  // an escaped 255 inside the subnegotiation
          break;
        }
        // Anything else ends the subnegotiation and is a command of its own.
        [[fallthrough]];
      case Frame::Iac:
        if (b == kSb) {
          frame_ = Frame::Sub;
          break;
        }
        pass.push_back(kIac);
        pass.push_back(b);
        frame_ = IsNegotiation(b) ? Frame::Option : Frame::Data;
        break;
      case Frame::Option:
        pass.push_back(b);
        frame_ = Frame::Data;
        break;
      case Frame::Sub:
        if (b == kIac) frame_ = Frame::SubIac;
        break;
    }
  }
  if (!pass.empty()) telnet_recv(telnet_, reinterpret_cast<const char*>(pass.data()), pass.size());
}

void TelnetCodec::Encode(uint8_t byte, std::vector<uint8_t>& wire) {
  wire_ = &wire;
  char c = char(byte);
  telnet_send(telnet_, &c, 1);
}

void TelnetCodec::OnEvent(telnet_t*, telnet_event_t* ev, void* self) {
  auto* me = static_cast<TelnetCodec*>(self);
  switch (ev->type) {
    case TELNET_EV_DATA:
      me->Data(ev->data.buffer, ev->data.size);
      break;
    case TELNET_EV_SEND:
      me->wire_->insert(me->wire_->end(), ev->data.buffer, ev->data.buffer + ev->data.size);
      break;
    case TELNET_EV_DO:  // the caller wants us to enable an option
      me->Refuse(TELNET_WONT, ev->neg.telopt);
      break;
    case TELNET_EV_WILL:  // the caller offers to enable one
      me->Refuse(TELNET_DONT, ev->neg.telopt);
      break;
    default:
      // WONT and DONT agree with what we have; other commands (NOP, AYT,
      // BRK, ...) mean nothing to a serial line.
      break;
  }
}

void TelnetCodec::Data(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    uint8_t c = uint8_t(data[i]);
    if (afterCr_ && c == 0) {
      afterCr_ = false;
      continue;
    }
    afterCr_ = c == '\r';
    keys_->push_back(c);
  }
}

void TelnetCodec::Refuse(unsigned char answer, unsigned char option) {
  // Every option stays off. Each refusal is sent once, so two parties that
  // both insist can never loop.
  auto& said = answer == TELNET_WONT ? saidWont_ : saidDont_;
  if (said[option]) return;
  said[option] = true;
  telnet_negotiate(telnet_, answer, option);
}

}  // namespace pc::host
