// A VT100-family caller's terminal drawn as a PC ANSI one: the home after
// each clear, and control sequences in one piece.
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

void VtLine::Release(const char* after, uint64_t atNs) {
  std::string piece = held_ + after;
  held_.clear();
  if (piece.empty()) return;
  // What went before leaves now, so that the piece starts a write of its
  // own; its bytes all carry the time of its last, which keeps them in it.
  inner_->SendNow();
  for (char c : piece) inner_->Transmit(uint8_t(c), atNs);
}

void VtLine::TransmitterIdle() {
  // The door stopped writing inside a sequence: what it sent goes as it is.
  if (!held_.empty()) Release("", heldNs_);
  inner_->TransmitterIdle();
}

void VtLine::Transmit(uint8_t byte, uint64_t atNs) {
  heldNs_ = atNs;
  switch (state_) {
    case State::Text:
      if (byte == kEsc) {
        state_ = State::Esc;
        held_ = char(byte);
      } else {
        inner_->Transmit(byte, atNs);
        if (byte == kFormFeed) Release("\x1b[2J\x1b[H", atNs);
      }
      return;
    case State::Esc:
      held_ += char(byte);
      if (byte == '[') {
        state_ = State::Sequence;
        params_.clear();
      } else {
        state_ = State::Text;
        Release("", atNs);
      }
      return;
    case State::Sequence:
      if ((byte >= '0' && byte <= '9') || byte == ';') {
        if (params_.size() < kParamLimit) {
          params_ += char(byte);
          held_ += char(byte);
        } else {
          Release("", atNs);  // no terminal's: it goes as it comes
          inner_->Transmit(byte, atNs);
        }
        return;
      }
      state_ = State::Text;  // as the door's screen, any other byte ends it
      if (byte == kEsc) {
        // A new sequence: the cut one goes, the new one is held.
        Release("", atNs);
        state_ = State::Esc;
        held_ = char(byte);
        return;
      }
      held_ += char(byte);
      // A clear the terminal made in full already needs only the home;
      // one whose 2 the terminal did not read (ESC [ 0 ; 2 J) gets both.
      if (byte == 'J' && params_.size() < kParamLimit && NamesWholeScreen(params_))
        Release(params_ == "2" ? "\x1b[H" : "\x1b[2J\x1b[H", atNs);
      else
        Release("", atNs);
      return;
  }
}

}  // namespace pc::host
