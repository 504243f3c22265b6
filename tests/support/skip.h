// A test that cannot run here (its tool is not installed, it needs root) is
// skipped on a developer's machine, and fails under CI (CI=true), where
// everything a test needs is there: a skip in CI would pass a test unrun.
// Written as VTEST_SKIP() is: VTEST_SKIP() << "tmux is not installed";
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace vtest {

inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace vtest

#define VTEST_SKIP()                                                                                       \
  return ::testing::internal::AssertHelper(                                                                \
             ::vtest::UnderCi() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip, \
             __FILE__, __LINE__,                                                                           \
             ::vtest::UnderCi() ? "cannot run, and under CI (CI=true) that fails the test" : "Skipped") =  \
         ::testing::Message()
