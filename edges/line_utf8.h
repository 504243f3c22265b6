// The ",utf8" layer of a caller's line, for callers whose terminal speaks
// UTF-8 rather than code page 437. It sits between the UART and the line
// beneath it (and so above any telnet layer):
//   UART -> CP437 byte -> its UTF-8 form -> the line (telnet escaping, socket)
//   the line (socket, telnet unescaping) -> UTF-8 -> its CP437 byte -> UART
// The UART still paces the line: a byte it sends leaves at its own character
// time, with its two or three UTF-8 bytes together. Everything else (modem
// lines, line format, idle waits) is the line beneath's.
#pragma once

#include <cstdint>
#include <memory>

#include "edges/cp437_utf8.h"
#include "edges/line_layer.h"

namespace pc::host {

class Utf8Line : public LineLayer {
 public:
  explicit Utf8Line(std::unique_ptr<pc::LineEdge> inner);

  int NextByte() override;
  void TakeByte() override;
  uint64_t NextByteReadyNs() override;
  uint8_t NextByteErrors() override;
  void Transmit(uint8_t byte, uint64_t atNs) override;

 private:
  // Takes bytes from the line beneath until a CP437 byte is ready or the
  // line has nothing more for now.
  void Decode();

  Utf8Decoder decoder_;
  // Decoded bytes for the UART: at most two (a '?' for a cut sequence and
  // the byte that cut it), each with when and how its last byte arrived.
  struct Ready {
    uint8_t value;
    uint8_t errors;
    uint64_t readyNs;
  };
  Ready ready_[2] = {};
  int readyCount_ = 0;
  uint8_t errors_ = 0;  // line errors seen within the open sequence
};

}  // namespace pc::host
