// The ",vt" layer of a caller's line, for callers whose terminal is of the
// VT100 family (xterm, screen, tmux, vt100, linux, PuTTY...) rather than a
// PC ANSI one (ANSI.SYS, SyncTERM...). The door draws for the PC's: there,
// a clear (ESC [ 2 J, or a form feed) also puts the cursor home, and the
// next line is drawn from the top. A VT100-family terminal clears and
// leaves the cursor where it was, and takes a form feed for a line feed.
// So after each clear this layer sends the cursor home, and after a form
// feed the clear and the home the PC's terminal would have made of it:
//   UART -> the door's bytes, and after a clear ESC [ H -> the line beneath
// The door's bytes go on unchanged and in order, at the UART's pace, the
// additions with the byte that ends the clear. Receiving is the line
// beneath's.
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

 private:
  void Send(const char* text, uint64_t atNs);

  // Where the door's output stands: in text, after ESC, or in a control
  // sequence with its parameters so far (at most kParamLimit kept).
  enum class State { Text, Esc, Sequence } state_ = State::Text;
  static constexpr size_t kParamLimit = 16;
  std::string params_;
};

}  // namespace pc::host
