// The chat's word wrap: what it takes back off the screens and what it
// leaves in the line.
#include <gtest/gtest.h>

#include "door/session/pause_prompt.h"
#include "tests/support/door_harness.h"
#include "tests/support/case_names.h"

namespace {

struct WrapCase {
  const char* name;
  std::string line;
  bool wrapped;
  std::string left;   // the line afterwards
  size_t eraseSteps;  // "\b \b" sent to both sides
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class WrapChatLine : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapChatLine, TakesBackTheLastWord) {
  const WrapCase& c = GetParam();
  vtest::DoorWorld w;
  w.SetDrop("captureOn", 1);
  std::string line = c.line;
  bool wrapped = false;
  w.RunSession([&] { wrapped = door::WrapChatLine(line); });
  EXPECT_EQ(wrapped, c.wrapped);
  EXPECT_EQ(line, c.left);
  std::string erase;
  for (size_t i = 0; i < c.eraseSteps; ++i) erase += "\b \b";
  EXPECT_EQ(w.Capture(), erase);
}

const std::string a75 = std::string(75, 'a');

INSTANTIATE_TEST_SUITE_P(
    Lines, WrapChatLine,
    ::testing::Values(WrapCase{"Short", "hello there", false, "hello there", 0},
                      WrapCase{"SeventyNine", std::string(78, 'a') + " ", false, std::string(78, 'a') + " ", 0},
                      WrapCase{"LastSpace76th", a75 + " bcde", true, "bcde", 4},
                      WrapCase{"LastSpace79th", std::string(78, 'a') + " b", true, "b", 1},
                      WrapCase{"LastSpaceFirst", " " + std::string(79, 'b'), true, std::string(79, 'b'), 79},
                      WrapCase{"NoSpace", std::string(80, 'a'), false, "", 0},
                      WrapCase{"EndsInASpace", std::string(79, 'a') + " ", false, "", 0},
                      // A Tab filled the line to 80; the 81st character starts the next one.
                      WrapCase{"AfterATabTo80", std::string(72, 'a') + std::string(8, ' ') + "x", true, "x", 1}),
    vtest::CaseName());

}  // namespace
