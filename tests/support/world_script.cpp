/*
 * Holds a test's one-shot actions in two lists, timed and conditional, on the script that ScriptOf
 * installs as the machine's world, where RunDue runs and drops them.
 */
#include "tests/support/world_script.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "tests/support/machine_probe.h"

namespace vtest {

void Script::At(double secondsFromNow, std::function<void()> action) {
  at_.push_back({machine_.Now() + uint64_t(std::llround(secondsFromNow * 1e9)), std::move(action)});
}

void Script::When(std::function<bool()> condition, std::function<void()> action) {
  when_.push_back({std::move(condition), std::move(action)});
}

// Runs what is due, one action at a time, since an action may add others or
// make another's condition true. True when any ran.
bool Script::RunDue(uint64_t nowNs) {
  bool any = false;
  bool ran = true;
  while (ran) {
    ran = false;
    for (size_t i = 0; i < at_.size(); ++i) {
      if (at_[i].atNs <= nowNs) {
        // Taken out before it runs, since the action may add entries and so move the vector's
        // storage.
        auto action = std::move(at_[i].action);
        at_.erase(at_.begin() + long(i));
        action();
        ran = true;
        break;
      }
    }
    // Conditions are looked at only in a round where no timed action was due.
    for (size_t i = 0; !ran && i < when_.size(); ++i) {
      if (when_[i].condition()) {
        auto action = std::move(when_[i].action);
        when_.erase(when_.begin() + long(i));
        action();
        ran = true;
      }
    }
    any |= ran;
  }
  return any;
}

uint64_t Script::NextDueNs() const {
  // Stays UINT64_MAX when no timed action is left; waiting conditions have no time to report.
  uint64_t next = UINT64_MAX;
  for (const Timed& t : at_) next = std::min(next, t.atNs);
  return next;
}

Script& ScriptOf(pc::Machine& m) {
  if (!m.GetWorld()) m.SetWorld(std::make_unique<Script>(m));
  // The cast is unchecked, so a world set earlier must be a Script.
  return static_cast<Script&>(*m.GetWorld());
}

void AdvanceTo(pc::Machine& m, uint64_t ns) { pc::AdvanceTo(m, ns); }

void AdvanceBy(pc::Machine& m, double seconds) { pc::AdvanceTo(m, m.Now() + uint64_t(seconds * 1e9)); }

}  // namespace vtest
