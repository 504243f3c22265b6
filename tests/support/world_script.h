// The scripted world of a test around a machine: actions that run at an idle
// point once their time has come (At) or once their condition holds (When).
// Both count as events for the idle wait, so virtual time jumps to them.
//   vtest::ScriptOf(m).At(2.0, [&] { ... });
// and the tests' clock: AdvanceBy moves virtual time on, running the devices
// and what falls due.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/machine.h"

namespace vtest {

class Script final : public pc::Machine::World {
 public:
  explicit Script(pc::Machine& m) : machine_(m) {}
  void At(double secondsFromNow, std::function<void()> action);
  void When(std::function<bool()> condition, std::function<void()> action);

  bool RunDue(uint64_t nowNs) override;
  uint64_t NextDueNs() const override;

 private:
  struct Timed {
    uint64_t atNs;
    std::function<void()> action;
  };
  struct Conditional {
    std::function<bool()> condition;
    std::function<void()> action;
  };
  pc::Machine& machine_;
  std::vector<Timed> at_;
  std::vector<Conditional> when_;
};

// The machine's script, made (and given to the machine) at the first use.
Script& ScriptOf(pc::Machine& m);

void AdvanceTo(pc::Machine& m, uint64_t ns);
void AdvanceBy(pc::Machine& m, double seconds);

}  // namespace vtest
