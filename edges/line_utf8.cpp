// A caller's line in UTF-8: converts each way through the display table.
#include "edges/line_utf8.h"

#include <string>

namespace pc::host {

Utf8Line::Utf8Line(std::unique_ptr<pc::LineEdge> inner) : LineLayer(std::move(inner)) {}

void Utf8Line::Decode() {
  while (readyCount_ == 0) {
    int b = inner_->NextByte();
    if (b < 0) {
      // A sequence left open when the caller has gone will never be
      // finished: it is one '?' like any other cut sequence.
      if (decoder_.Pending() && !inner_->Dcd()) {
        uint8_t got[1];
        decoder_.Finish(got);
        ready_[0] = {got[0], errors_, 0};
        readyCount_ = 1;
        errors_ = 0;
      }
      return;
    }
    uint64_t at = inner_->NextByteReadyNs();
    errors_ |= inner_->NextByteErrors();
    inner_->TakeByte();
    uint8_t got[2];
    int n = decoder_.Feed(uint8_t(b), got);
    for (int i = 0; i < n; ++i) ready_[i] = {got[i], errors_, at};
    readyCount_ = n;
    if (n > 0 && !decoder_.Pending()) errors_ = 0;
  }
}

int Utf8Line::NextByte() {
  Decode();
  return readyCount_ > 0 ? ready_[0].value : -1;
}

void Utf8Line::TakeByte() {
  if (readyCount_ == 0) return;
  ready_[0] = ready_[1];
  --readyCount_;
}

uint64_t Utf8Line::NextByteReadyNs() {
  Decode();
  return readyCount_ > 0 ? ready_[0].readyNs : 0;
}

uint8_t Utf8Line::NextByteErrors() {
  Decode();
  return readyCount_ > 0 ? ready_[0].errors : 0;
}

void Utf8Line::Transmit(uint8_t byte, uint64_t atNs) {
  if (byte < 0x80) {
    inner_->Transmit(byte, atNs);
    return;
  }
  std::string form;
  AppendUtf8Of(byte, form);
  for (char c : form) inner_->Transmit(uint8_t(c), atNs);
}

}  // namespace pc::host
