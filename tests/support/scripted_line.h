// A scripted caller on a UART's line, for tests on a virtual-time machine.
//
//   auto& caller = vtest::ScriptedLine::Attach(m, 0);   // COM1
//   // or: auto line = std::make_unique<vtest::ScriptedLine>(m);
//   //     auto* caller = line.get(); m.AttachLine(0, std::move(line));
//   caller.Send("hello\r");                  // typed now
//   caller.SendWhenReceived("Name: ", "Bob\r");
//   ... run the door ...
//   EXPECT_EQ(caller.Received(), "...");
//
// The caller's side:
// - Typed bytes (Send, SendAt, SendWhenReceived) enter the UART one character
//   time apart and are never lost: while the receiver has no room they wait
//   in the line, as on a real connection.
// - Flooded bytes (Flood) arrive back to back at line speed whether or not
//   there is room, so a slow program sees overruns.
// - The line starts connected: DCD, CTS and DSR up, RI down. Dropping the
//   carrier discards typed bytes not yet taken by the UART; bytes typed while
//   it is down are lost. CTS and DSR are independent of the carrier.
// - Triggered answers (SendWhenReceived, DropCarrierWhenReceived) run in the
//   order they were given, at the machine's idle points: each looks for its
//   trigger in what the door sent after the previous answer's trigger was
//   found (the first: after it was given).
// - Times given in seconds count from the machine's time at the call.
// - Flow control is off unless asked for: ObeyRts(true) makes the caller stop
//   typing while the door holds RTS low, ObeyXonXoff(true) after the door
//   sends XOFF (13h) until it sends XON (11h). A byte already on its way when
//   the caller is told to stop still arrives.
//
// The door's side: Received() holds every byte the UART sent (also after the
// carrier dropped), ReceivedTimes() the machine time in ns at which each one
// had left the line. A byte the UART was shifting out while it sent a break is
// not received (the caller saw the break instead).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line.h"

namespace pc {
class Machine;
}

namespace vtest {

class ScriptedLine : public pc::LineEdge {
 public:
  explicit ScriptedLine(pc::Machine& machine);
  // Makes a line, attaches it to COM(comIndex+1) and returns it.
  static ScriptedLine& Attach(pc::Machine& machine, int comIndex = 0);

  // ---- what the caller does
  void Send(std::string_view bytes);
  void SendAt(double seconds, std::string bytes);
  void SendWhenReceived(std::string trigger, std::string bytes);
  void Flood(std::string_view bytes);
  // A byte garbled on the way: errors as line-status bits (0x04 parity,
  // 0x08 framing). Typed, so never lost.
  void SendWithErrors(uint8_t byte, uint8_t errors);
  // The caller's modem sends a break: a zero byte with break and framing error.
  void SendBreakSignal();
  void SetCarrier(bool up);
  void DropCarrierAt(double seconds);
  void DropCarrierWhenReceived(std::string trigger);
  void SetCts(bool up);
  void SetDsr(bool up);
  void SetRi(bool up);
  void ObeyRts(bool on) { obeyRts_ = on; }
  void ObeyXonXoff(bool on) { obeyXon_ = on; }
  bool paused() const { return (obeyRts_ && !rts_) || (obeyXon_ && xoffSeen_); }
  // Bytes typed or flooded and not yet taken by the UART.
  size_t PendingBytes() const { return pending_.size(); }

  // ---- what the door did
  const std::string& Received() const { return received_; }
  const std::vector<uint64_t>& ReceivedTimes() const { return receivedTimes_; }
  void ClearReceived();
  bool carrier() const { return dcd_; }
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }
  uint32_t lastBaud() const { return baud_; }
  uint8_t lastLcr() const { return lcr_; }  // word length, stop bits, parity
  int breaks() const { return breaks_; }

  // ---- pc::LineEdge
  bool Dcd() override { return dcd_; }
  bool Cts() override { return cts_; }
  bool Dsr() override { return dsr_; }
  bool Ri() override { return ri_; }
  void SetModemControl(bool dtr, bool rts) override;
  void SetLineFormat(uint32_t baud, uint8_t lcr) override;
  void SendBreak() override { ++breaks_; }
  int NextByte() override;
  void TakeByte() override;
  uint64_t NextByteReadyNs() override;
  uint8_t NextByteErrors() override;
  bool Holds() const override;
  void Transmit(uint8_t byte, uint64_t atNs) override;
  void Pump(uint64_t nowNs) override;
  uint64_t NextEventNs() override;

 private:
  struct Byte {
    uint8_t value;
    uint64_t readyNs;
    bool holds;
    uint8_t errors;
    bool started;  // the UART has begun receiving it
  };
  struct Timed {
    uint64_t atNs;
    std::function<void(uint64_t)> action;
  };
  struct Trigger {
    std::string text;
    std::function<void()> action;
  };
  void Enqueue(std::string_view bytes, uint64_t readyNs, bool holds, uint8_t errors = 0);
  void Schedule(double seconds, std::function<void(uint64_t)> action);
  void AddTrigger(std::string text, std::function<void()> action);
  void WatchHead();
  bool HeadFound();
  void Wake();

  pc::Machine& machine_;
  std::deque<Byte> pending_;
  std::vector<Timed> timed_;
  std::deque<Trigger> triggers_;
  size_t searchFrom_ = 0;  // the head trigger looks from here...
  size_t scanFrom_ = 0;    // ...and has already looked up to here
  size_t foundEnd_ = 0;
  uint64_t wakeNs_ = UINT64_MAX;
  std::string received_;
  std::vector<uint64_t> receivedTimes_;
  bool dcd_ = true, cts_ = true, dsr_ = true, ri_ = false;
  bool dtr_ = false, rts_ = false;
  uint32_t baud_ = 0;
  uint8_t lcr_ = 0;
  int breaks_ = 0;
  bool obeyRts_ = false, obeyXon_ = false, xoffSeen_ = false;
};

}  // namespace vtest
