// The scripted world of a test: actions that run at an idle point once their
// time has come (At) or once their condition holds (When). Both count as
// events for the idle wait.
#include "platform/machine.h"

#include <cmath>

namespace pc {

void Machine::At(double secondsFromNow, std::function<void()> action) {
  atActions_.push_back({Now() + uint64_t(std::llround(secondsFromNow * 1e9)), std::move(action)});
}

void Machine::When(std::function<bool()> condition, std::function<void()> action) {
  whenActions_.push_back({std::move(condition), std::move(action)});
}

// Runs what is due, one action at a time, since an action may add others or
// make another's condition true. True when any ran.
bool Machine::RunScripts() {
  bool any = false;
  bool ran = true;
  while (ran) {
    ran = false;
    for (size_t i = 0; i < atActions_.size(); ++i) {
      if (atActions_[i].atNs <= nowNs) {
        auto action = std::move(atActions_[i].action);
        atActions_.erase(atActions_.begin() + long(i));
        action();
        ran = true;
        break;
      }
    }
    for (size_t i = 0; !ran && i < whenActions_.size(); ++i) {
      if (whenActions_[i].condition()) {
        auto action = std::move(whenActions_[i].action);
        whenActions_.erase(whenActions_.begin() + long(i));
        action();
        ran = true;
      }
    }
    any |= ran;
  }
  return any;
}

}  // namespace pc
