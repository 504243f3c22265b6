// A stop request becomes the key the program chose, and is kept until the
// keyboard buffer has room for it.
#include <gtest/gtest.h>

#include <signal.h>

#include "platform/host/stop_request.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "tests/support/machine_probe.h"

namespace {

TEST(StopRequest, BecomesTheChosenKeyOnceTheBufferHasRoom) {
  pc::MachineConfig cfg;
  pc::Machine m(cfg);
  m.MakeCurrent();
  auto device = pc::host::InstallStopRequests(m, {0x1B, 0x01});
  for (int i = 0; i < 15; ++i) m.PushKey('a', 0);
  ::raise(SIGTERM);
  m.AdvanceBy(0.001);
  EXPECT_EQ(vtest::StateOf(m).keys.size(), 15u);  // full: the request waits
  pc::ReadKey();
  m.AdvanceBy(0.001);
  ASSERT_EQ(vtest::StateOf(m).keys.size(), 15u);
  EXPECT_EQ(vtest::StateOf(m).keys.back().ascii, 0x1B);
  EXPECT_EQ(vtest::StateOf(m).keys.back().scan, 0x01);
  vtest::StateOf(m).keys.clear();
  m.AdvanceBy(0.001);
  EXPECT_TRUE(vtest::StateOf(m).keys.empty());  // one request, one key
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::signal(sig, SIG_DFL);
}

}  // namespace
