// A stop request becomes the key the program chose, and is kept until the
// keyboard buffer has room for it.
#include <gtest/gtest.h>

#include <signal.h>

#include "edges/host_report.h"
#include "edges/stop_request.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "tests/support/machine_probe.h"
#include "tests/support/world_script.h"

namespace {

TEST(StopRequest, BecomesTheChosenKeyOnceTheBufferHasRoom) {
  pc::MachineConfig cfg;
  pc::Machine m(cfg);
  m.MakeCurrent();
  auto device = pc::host::InstallStopRequests(m, {0x1B, 0x01});
  for (int i = 0; i < 15; ++i) m.PushKey('a', 0);
  ::raise(SIGTERM);
  EXPECT_EQ(pc::host::StopSignal(), SIGTERM);  // the stop key's end is told as the signal's
  vtest::AdvanceBy(m, 0.001);
  EXPECT_EQ(vtest::StateOf(m).keys.size(), 15u);  // full: the request waits
  pc::ReadKey();
  vtest::AdvanceBy(m, 0.001);
  ASSERT_EQ(vtest::StateOf(m).keys.size(), 15u);
  EXPECT_EQ(vtest::StateOf(m).keys.back().ascii, 0x1B);
  EXPECT_EQ(vtest::StateOf(m).keys.back().scan, 0x01);
  vtest::StateOf(m).keys.clear();
  vtest::AdvanceBy(m, 0.001);
  EXPECT_TRUE(vtest::StateOf(m).keys.empty());  // one request, one key
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::signal(sig, SIG_DFL);
}

// The event line the host reads: one line of UTF-8, and the stop key's
// end as the signal's when a signal asked for it.
TEST(HostReport, AnEventIsOneLineOfUtf8AndAStopKeysEndIsTheSignals) {
  using pc::host::EventLine;
  EXPECT_EQ(EventLine("end alt-x", 0), "vistorg: event: end alt-x");
  EXPECT_EQ(EventLine("end alt-x", SIGTERM), "vistorg: event: end signal SIGTERM");
  EXPECT_EQ(EventLine("end alt-x", SIGHUP), "vistorg: event: end signal SIGHUP");
  EXPECT_EQ(EventLine("end alt-h", SIGTERM), "vistorg: event: end alt-h");
  EXPECT_EQ(EventLine("end start \xFE a\r\nb", 0), "vistorg: event: end start \xE2\x96\xA0 a b");
}

}  // namespace
