// The one reading of whole numbers from outside: what it takes and refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "edges/whole_number.h"

namespace {

using pc::host::ParseWholeNumber;

TEST(WholeNumber, TakesDigitsInRangeAndNothingElse) {
  struct Case {
    const char* text;
    long long lo, hi;
    std::optional<long long> want;
  };
  const Case cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"007", 0, 10, 7},
      {"11", 0, 10, std::nullopt},
      {"", 0, 10, std::nullopt},
      {" 3", 0, 10, std::nullopt},
      {"3 ", 0, 10, std::nullopt},
      {"+3", 0, 10, std::nullopt},
      {"-0", 0, 10, std::nullopt},  // no sign where the range has no negatives
      {"-3", -5, 5, -3},
      {"3x", 0, 10, std::nullopt},
      {"0x10", 0, 100, std::nullopt},
      {"99999999999999999999999", 0, 65535, std::nullopt},
      {"65536", 1, 65535, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(ParseWholeNumber(c.text, c.lo, c.hi), c.want);
  }
}

}  // namespace
