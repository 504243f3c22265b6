// The tree's own settings, DIR/SYSX.CFG.
#pragma once

#include <cstdint>
#include <string>

namespace sysx {

// DIR/SYSX.CFG, written by sysx init: lines "name = value", "#" comments.
// A tree without it has the defaults.
//   max-calls = N   the last-call log keeps the newest N calls (0: all)
constexpr int32_t kDefaultMaxCalls = 1000;
struct TreeSettings {
  int32_t maxCalls = kDefaultMaxCalls;
};
std::string TreeSettingsPath(const std::string& bbsDir);
// Throws Failure naming the file and line of a setting it does not know or
// a value out of range.
TreeSettings ReadTreeSettings(const std::string& bbsDir);
// The file as sysx init writes it, every setting with what it does.
std::string TreeSettingsText(const TreeSettings& settings);

}  // namespace sysx
