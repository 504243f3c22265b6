// A VT100-family caller's terminal drawn as a PC ANSI one: the home after
// each clear.
#include "edges/line_vt.h"

namespace pc::host {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kFormFeed = 0x0C;

// Whether one of the ';'-separated parameters is 2, which a PC terminal
// (and the door's own screen) takes as "clear the screen".
bool NamesWholeScreen(const std::string& params) {
  size_t start = 0;
  for (;;) {
    size_t end = params.find(';', start);
    std::string p = params.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t digits = p.find_first_not_of('0');
    if (digits != std::string::npos && p.substr(digits) == "2") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

void VtLine::Send(const char* text, uint64_t atNs) {
  for (const char* c = text; *c != 0; ++c) inner_->Transmit(uint8_t(*c), atNs);
}

void VtLine::Transmit(uint8_t byte, uint64_t atNs) {
  inner_->Transmit(byte, atNs);
  switch (state_) {
    case State::Text:
      if (byte == kEsc) state_ = State::Esc;
      else if (byte == kFormFeed) Send("\x1b[2J\x1b[H", atNs);
      return;
    case State::Esc:
      state_ = byte == '[' ? State::Sequence : State::Text;
      params_.clear();
      return;
    case State::Sequence:
      if ((byte >= '0' && byte <= '9') || byte == ';') {
        if (params_.size() < kParamLimit) params_ += char(byte);
        return;
      }
      // A clear the terminal made in full already needs only the home;
      // one whose 2 the terminal did not read (ESC [ 0 ; 2 J) gets both.
      if (byte == 'J' && NamesWholeScreen(params_)) Send(params_ == "2" ? "\x1b[H" : "\x1b[2J\x1b[H", atNs);
      state_ = State::Text;  // as the door's screen, any other byte ends it
      return;
  }
}

}  // namespace pc::host
