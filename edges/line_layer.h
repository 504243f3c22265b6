// A layer over a caller's line: it forwards everything to the line beneath,
// and a layer (Utf8Line, VtLine) overrides only the side it changes.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/line.h"

namespace pc::host {

// Layers stack: with ",utf8,vt" a call enters VtLine, then Utf8Line, then the stream line.
class LineLayer : public pc::LineEdge {
 public:
  // Takes ownership of inner, which must not be null: the forwards below use it unchecked.
  explicit LineLayer(std::unique_ptr<pc::LineEdge> inner) : inner_(std::move(inner)) {}

  bool Dcd() override { return inner_->Dcd(); }
  bool Cts() override { return inner_->Cts(); }
  bool Dsr() override { return inner_->Dsr(); }
  bool Ri() override { return inner_->Ri(); }
  void SetModemControl(bool dtr, bool rts) override { inner_->SetModemControl(dtr, rts); }
  void SetLineFormat(uint32_t baud, uint8_t lcr) override { inner_->SetLineFormat(baud, lcr); }
  void SendBreak() override { inner_->SendBreak(); }

  // These calls describe one incoming byte, so a layer that changes how many bytes come in has to
  // override them together; a forwarded TakeByte would take from the inner line instead of the
  // layer's own bytes.
  int NextByte() override { return inner_->NextByte(); }
  void TakeByte() override { inner_->TakeByte(); }
  uint64_t NextByteReadyNs() override { return inner_->NextByteReadyNs(); }
  uint8_t NextByteErrors() override { return inner_->NextByteErrors(); }
  bool Holds() const override { return inner_->Holds(); }

  void Transmit(uint8_t byte, uint64_t atNs) override { inner_->Transmit(byte, atNs); }

  void Pump(uint64_t nowNs) override { inner_->Pump(nowNs); }
  int PollFd() override { return inner_->PollFd(); }
  void NothingToRead(uint64_t nowNs) override { inner_->NothingToRead(nowNs); }
  uint64_t NextEventNs() override { return inner_->NextEventNs(); }
  // Knows only the inner line's output; a layer that holds bytes back has to add its own.
  bool OutputPending() override { return inner_->OutputPending(); }
  void TransmitterIdle() override { inner_->TransmitterIdle(); }
  void SendNow() override { inner_->SendNow(); }

 protected:
  // Destroying the outermost layer destroys the whole chain beneath it.
  std::unique_ptr<pc::LineEdge> inner_;
};

}  // namespace pc::host
