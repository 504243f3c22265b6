// The macros of the tree sysx init makes, sent where a sysop sends them
// most: at the bulletin's pause prompt, which the macro ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/support/door_harness.h"
#include "bbs/tree/sample_tree.h"

namespace {

using vtest::DoorWorld;
namespace scan = vtest::scan;

// A macro as the screen shows it: without its colour codes and line end.
std::string Shown(const std::string& macro) {
  std::string s = std::regex_replace(macro, std::regex("@X[0-9A-Fa-f]{2}"), "");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(SampleMacros, EachStaysOnTheCallersScreenAfterItEndsThePausePrompt) {
  std::array<uint8_t, door::kConfigSize> bytes = sysx::SampleConfig(2);
  door::BbsConfigRecord sample;
  std::copy(bytes.begin(), bytes.end(), sample.raw.begin());
  door::DecodeConfig(sample);
  for (int entry = 1; entry <= door::kMacroCount; ++entry) {
    SCOPED_TRACE("macro " + std::to_string(entry));
    const std::string& macro = sample.fkeyMacros[entry - 1];
    DoorWorld w;
    w.SetDrop("captureOn", 1);
    w.SetMacro(entry, macro);
    uint8_t key = entry <= 10 ? uint8_t(scan::ShiftF1 + entry - 1) : uint8_t(scan::CtrlF1 + entry - 11);
    w.When([&] { return w.ScreenHas("Space to Resume"); }, [&, key] { w.Ext(key); });
    EXPECT_EQ(w.Run(), 0);
    EXPECT_TRUE(w.ScreenHas(Shown(macro))) << Shown(macro);
    // The caller's copy: the text, then the line end, and only then the
    // prompt's erase, which finds nothing left of the cursor to take.
    std::string capture = w.Capture();
    std::string tail = Shown(macro).substr(Shown(macro).size() - 8);
    size_t at = capture.rfind(tail);
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(capture.find("\r\n", at), capture.find("\b \b", at));
  }
}

}  // namespace
