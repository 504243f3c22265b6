// The DOS process: its command-line arguments and its environment, as the
// machine was started with them.
#include "platform/machine.h"
#include "platform/machine_inside.h"

namespace pc {

int ParamCount() { return int(CurrentState().config.args.size()); }

std::string ParamStr(int index) {
  const auto& a = CurrentState().config.args;
  if (index < 1 || size_t(index) > a.size()) return "";
  return a[size_t(index - 1)];
}

std::string GetEnv(const std::string& name) {
  for (const auto& [k, v] : CurrentState().config.env)
    if (k == name) return v;
  return "";
}

}  // namespace pc
