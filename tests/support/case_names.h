// Names for the cases of parameterised tests. Left to itself, gtest numbers
// the cases and prints a parameter it knows nothing of as raw bytes, which
// hold pointers and so change from build to build; ctest then lists tests
// under those bytes. A table of cases names each case instead: a `name`
// field, shown by a PrintTo beside the case's struct and used as the test's
// name through CaseName.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace vtest {

// A text as a test name: letters and digits kept, each word begun with a
// capital, everything else left out ("Shift-F1 (xterm's F13)" is
// "ShiftF1XtermsF13"; "-1" is "Minus1").
inline std::string TestNameOf(std::string_view text) {
  std::string name;
  bool wordStart = true;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '-' && wordStart) {
      name += "Minus";
    } else if (std::isalnum(c)) {
      name += wordStart ? char(std::toupper(c)) : char(c);
      wordStart = false;
      continue;
    }
    if (c != '\'') wordStart = true;
  }
  return name;
}

// For INSTANTIATE_TEST_SUITE_P over cases with a `name` field.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return TestNameOf(info.param.name);
  }
};

}  // namespace vtest
