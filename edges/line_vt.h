// The ",vt" layer of a caller's line, for callers whose terminal is of the
// VT100 family (xterm, screen, tmux, vt100, linux, PuTTY...) rather than a
// PC ANSI one (ANSI.SYS, SyncTERM...). The door draws for the PC's: there,
// a clear (ESC [ 2 J, or a form feed) also puts the cursor home, and the
// next line is drawn from the top. A VT100-family terminal clears and
// leaves the cursor where it was, and takes a form feed for a line feed.
// So after each clear this layer sends the cursor home, and after a form
// feed the clear and the home the PC's terminal would have made of it:
//   UART -> the door's bytes, and after a clear ESC [ H -> the line beneath
// A control sequence goes to the line beneath in one piece, when its last
// byte has left the UART: the MUD clients among such terminals (tintin++)
// show the half of a sequence that a write cut off as text. The door's
// bytes go on unchanged and in order, never before the UART sent them.
// Receiving is the line beneath's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "edges/line_layer.h"

namespace pc::host {

class VtLine : public LineLayer {
 public:
  explicit VtLine(std::unique_ptr<pc::LineEdge> inner) : LineLayer(std::move(inner)) {}

  void Transmit(uint8_t byte, uint64_t atNs) override;
  bool OutputPending() override { return !held_.empty() || inner_->OutputPending(); }
  void TransmitterIdle() override;

 private:
  // The bytes held (a sequence begun), and what follows them, as one piece.
  void Release(const char* after, uint64_t atNs);

  // Where the door's output stands: in text, after ESC, or in a control
  // sequence with its parameters so far (at most kParamLimit kept; a
  // longer one is let through as it comes).
  enum class State { Text, Esc, Sequence } state_ = State::Text;
  static constexpr size_t kParamLimit = 16;
  std::string params_;
  std::string held_;
  uint64_t heldNs_ = 0;  // when the last byte held left the UART
};

}  // namespace pc::host
