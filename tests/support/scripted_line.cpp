// The scripted caller: a queue of bytes with the times they were typed,
// timed actions run as the UART pumps the line, and triggered answers
// checked at the machine's idle points.
#include "tests/support/scripted_line.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/machine.h"
#include "tests/support/world_script.h"

namespace vtest {

ScriptedLine::ScriptedLine(pc::Machine& machine) : machine_(machine) {}

ScriptedLine& ScriptedLine::Attach(pc::Machine& machine, int comIndex) {
  auto line = std::make_unique<ScriptedLine>(machine);
  ScriptedLine& ref = *line;
  machine.AttachLine(comIndex, std::move(line));
  return ref;
}

// ------------------------------------------------------------------ caller

void ScriptedLine::Enqueue(std::string_view bytes, uint64_t readyNs, bool holds, uint8_t errors) {
  if (!dcd_) return;  // nobody on the line to type them
  for (unsigned char c : bytes) pending_.push_back({c, readyNs, holds, errors, false});
  Wake();
}

void ScriptedLine::Send(std::string_view bytes) { Enqueue(bytes, machine_.Now(), true); }

void ScriptedLine::Flood(std::string_view bytes) { Enqueue(bytes, machine_.Now(), false); }

void ScriptedLine::SendWithErrors(uint8_t byte, uint8_t errors) {
  Enqueue(std::string_view(reinterpret_cast<const char*>(&byte), 1), machine_.Now(), true, errors);
}

void ScriptedLine::SendBreakSignal() { SendWithErrors(0, 0x10 | 0x08); }

void ScriptedLine::Schedule(double seconds, std::function<void(uint64_t)> action) {
  uint64_t at = machine_.Now() + uint64_t(std::llround(std::max(0.0, seconds) * 1e9));
  timed_.push_back({at, std::move(action)});
}

void ScriptedLine::SendAt(double seconds, std::string bytes) {
  Schedule(seconds, [this, bytes = std::move(bytes)](uint64_t at) { Enqueue(bytes, at, true); });
}

void ScriptedLine::SetCarrier(bool up) {
  if (dcd_ && !up) pending_.clear();  // the caller hung up
  dcd_ = up;
  Wake();
}

void ScriptedLine::DropCarrierAt(double seconds) {
  Schedule(seconds, [this](uint64_t) { SetCarrier(false); });
}

void ScriptedLine::SetCts(bool up) {
  cts_ = up;
  Wake();
}

void ScriptedLine::SetDsr(bool up) {
  dsr_ = up;
  Wake();
}

void ScriptedLine::SetRi(bool up) {
  ri_ = up;
  Wake();
}

// A change the UART must sample: an event now, so the idle wait lets it look.
void ScriptedLine::Wake() { wakeNs_ = std::min(wakeNs_, machine_.Now()); }

// ------------------------------------------------------------------ triggers

void ScriptedLine::SendWhenReceived(std::string trigger, std::string bytes) {
  AddTrigger(std::move(trigger), [this, bytes = std::move(bytes)] { Send(bytes); });
}

void ScriptedLine::DropCarrierWhenReceived(std::string trigger) {
  AddTrigger(std::move(trigger), [this] { SetCarrier(false); });
}

void ScriptedLine::AddTrigger(std::string text, std::function<void()> action) {
  if (triggers_.empty()) searchFrom_ = received_.size();
  triggers_.push_back({std::move(text), std::move(action)});
  if (triggers_.size() == 1) WatchHead();
}

// One machine condition at a time watches the first answer still waiting.
void ScriptedLine::WatchHead() {
  scanFrom_ = searchFrom_;
  vtest::ScriptOf(machine_).When([this] { return HeadFound(); },
                [this] {
                  Trigger t = std::move(triggers_.front());
                  triggers_.pop_front();
                  searchFrom_ = foundEnd_;
                  t.action();
                  if (!triggers_.empty()) WatchHead();
                });
}

// Looks only at what arrived since the last look (keeping a trigger's
// length less one, for a trigger split across two looks).
bool ScriptedLine::HeadFound() {
  if (triggers_.empty()) return false;
  const std::string& text = triggers_.front().text;
  size_t at = received_.find(text, scanFrom_);
  if (at != std::string::npos) {
    foundEnd_ = at + text.size();
    return true;
  }
  if (received_.size() >= text.size()) scanFrom_ = std::max(scanFrom_, received_.size() - text.size() + 1);
  return false;
}

// ------------------------------------------------------------------ door side

void ScriptedLine::ClearReceived() {
  received_.clear();
  receivedTimes_.clear();
  searchFrom_ = scanFrom_ = 0;
}

void ScriptedLine::SetModemControl(bool dtr, bool rts) {
  dtr_ = dtr;
  rts_ = rts;
}

void ScriptedLine::SetLineFormat(uint32_t baud, uint8_t lcr) {
  baud_ = baud;
  lcr_ = lcr;
}

// The first time the UART is given a byte it begins receiving it; a caller
// told to stop after that still finishes the byte.
int ScriptedLine::NextByte() {
  if (pending_.empty()) return -1;
  Byte& b = pending_.front();
  if (!b.started && paused()) return -1;
  b.started = true;
  return b.value;
}

void ScriptedLine::TakeByte() {
  if (!pending_.empty()) pending_.pop_front();
}

uint64_t ScriptedLine::NextByteReadyNs() { return pending_.empty() ? 0 : pending_.front().readyNs; }

uint8_t ScriptedLine::NextByteErrors() { return pending_.empty() ? 0 : pending_.front().errors; }

bool ScriptedLine::Holds() const { return pending_.empty() || pending_.front().holds; }

void ScriptedLine::Transmit(uint8_t byte, uint64_t atNs) {
  if (byte == 0x13) xoffSeen_ = true;
  if (byte == 0x11) xoffSeen_ = false;
  received_.push_back(char(byte));
  receivedTimes_.push_back(atNs);
}

void ScriptedLine::Pump(uint64_t nowNs) {
  if (wakeNs_ <= nowNs) wakeNs_ = UINT64_MAX;
  // Timed actions in time order; an action may schedule more.
  for (;;) {
    auto due = std::min_element(timed_.begin(), timed_.end(),
                                [](const Timed& a, const Timed& b) { return a.atNs < b.atNs; });
    if (due == timed_.end() || due->atNs > nowNs) break;
    Timed t = std::move(*due);
    timed_.erase(due);
    t.action(t.atNs);
  }
  if (wakeNs_ <= nowNs) wakeNs_ = UINT64_MAX;
}

uint64_t ScriptedLine::NextEventNs() {
  uint64_t next = wakeNs_;
  for (const Timed& t : timed_) next = std::min(next, t.atNs);
  return next;
}

}  // namespace vtest
