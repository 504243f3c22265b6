// Line settings (what VISTORG_COMn holds): each kind of line opened for
// real on loopback, and the one-line errors main shows for the rest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "edges/line_socket.h"
#include "edges/line_setting.h"
#include "tests/support/host_clock.h"
#include "tests/support/line_bytes.h"
#include "tests/support/loopback.h"

namespace {

using vtest::Deadline;
using vtest::HostNs;
using namespace std::chrono_literals;

using pc::host::OpenLineFromSetting;

using vtest::ConnectLoopback;

// A loopback listener on a port of the system's choosing.
struct Listener {
  int port = 0;  // before fd, which the constructor fills with it
  int fd = -1;
  Listener() : fd(vtest::LoopbackListener(port)) { EXPECT_GE(fd, 0); }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// The line and the caller's socket exchange a few bytes each way; first
// the caller gets what the line says of its own (a telnet host's offers).
void ExpectTalks(pc::LineEdge& line, int peer, const std::string& opening = "") {
  ASSERT_EQ(::write(peer, "key", 3), 3);
  EXPECT_EQ(vtest::TakeFromLine(line, 3), "key");
  for (char c : std::string("text")) line.Transmit(uint8_t(c), 0);
  line.Pump(HostNs());
  EXPECT_EQ(vtest::ReadFarEnd(peer, opening.size() + 4), opening + "text");
}

TEST(LineSetting, BadTextsFailWithAReason) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
  const std::string cases[] = {
      "",
      "COM1",
      "fd:",
      "fd:x",
      "fd:-1",
      "fd:987654",  // not open
      "fd:" + std::to_string(unconnected),
      "fd:" + std::to_string(sv[0]) + ",ssh",
      "connect:127.0.0.1",
      "connect:127.0.0.1:",
      "connect:no.such.host.invalid:23",
      "listen:[::1:23",
      "tty:",
      "tty:/nonexistent/ttyS9",
      "tty:/dev/null",  // not a terminal
      std::string("o\0\0\n", 4),  // the message stays one line
      "fd:\x1b[2J",
  };
  for (const std::string& setting : cases) {
    SCOPED_TRACE(setting);
    std::string error;
    EXPECT_EQ(OpenLineFromSetting(setting, error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find_first_of("\n\x1b"), std::string::npos);
  }
  ::close(sv[0]);
  ::close(sv[1]);
  ::close(unconnected);
}

TEST(LineSetting, PortsOutsideTheRangeAreRefusedBeforeAnyConnection) {
  // The resolver would take 0 as "any", wrap 99999 to 34463 and 65537 to 1.
  for (const char* setting : {"connect:127.0.0.1:0", "connect:127.0.0.1:65536", "listen:127.0.0.1:99999",
                           "listen:127.0.0.1:65537", "listen:127.0.0.1:-1", "listen:[::1]:0x17,telnet"}) {
    SCOPED_TRACE(setting);
    std::string error;
    EXPECT_EQ(OpenLineFromSetting(setting, error), nullptr);
    EXPECT_NE(error.find("is not from 1 to 65535"), std::string::npos) << error;
  }
}

TEST(LineSetting, HostAndPort) {
  std::string host, port;
  EXPECT_TRUE(pc::host::SplitHostPort("127.0.0.1:2323", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, "2323");
  EXPECT_TRUE(pc::host::SplitHostPort("[::1]:23", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "23");
  EXPECT_TRUE(pc::host::SplitHostPort(":23", host, port));  // any address
  EXPECT_EQ(host, "");
  EXPECT_FALSE(pc::host::SplitHostPort("localhost", host, port));
  EXPECT_FALSE(pc::host::SplitHostPort("[::1]23", host, port));
}

TEST(LineSetting, InheritedSocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string error;
  auto line = OpenLineFromSetting("fd:" + std::to_string(sv[0]), error);
  ASSERT_TRUE(line) << error;
  EXPECT_TRUE(line->Dcd());
  ExpectTalks(*line, sv[1]);
  ::close(sv[1]);
}

TEST(LineSetting, ConnectToACaller) {
  // Over telnet the door hosts the caller: it offers WILL ECHO and WILL
  // SUPPRESS-GO-AHEAD before anything else.
  for (const auto& [options, opening] : {std::pair<std::string, std::string>{"", ""},
                                         {",telnet", "\xff\xfb\x01\xff\xfb\x03"}}) {
    SCOPED_TRACE(options);
    Listener l;
    std::string error;
    auto line = OpenLineFromSetting("connect:127.0.0.1:" + std::to_string(l.port) + options, error);
    ASSERT_TRUE(line) << error;
    int peer = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(line->Dcd());
    ExpectTalks(*line, peer, opening);
    ::close(peer);
  }
}

TEST(LineSetting, ConnectRefused) {
  vtest::ReservedPort reserved;  // nobody listens there
  ASSERT_TRUE(reserved.ok());
  const int port = reserved.port();
  std::string error;
  EXPECT_EQ(OpenLineFromSetting("connect:127.0.0.1:" + std::to_string(port), error), nullptr);
  EXPECT_NE(error.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos) << error;
}

TEST(LineSetting, ListenTakesOneCallerAndStopsListening) {
  vtest::ReservedPort reserved;  // the line listens there too
  ASSERT_TRUE(reserved.ok());
  const int port = reserved.port();
  std::string error;
  auto pending = std::async(std::launch::async, [&] {
    return OpenLineFromSetting("listen:127.0.0.1:" + std::to_string(port) + ",telnet", error);
  });
  int peer = -1;
  for (Deadline end(10s); peer < 0 && !end.Passed();) {
    peer = ConnectLoopback(port);
    if (peer < 0) ::poll(nullptr, 0, 10);
  }
  ASSERT_GE(peer, 0);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto line = pending.get();
  ASSERT_TRUE(line) << error;
  EXPECT_TRUE(line->Dcd());
  ExpectTalks(*line, peer, "\xff\xfb\x01\xff\xfb\x03");  // WILL ECHO, WILL SUPPRESS-GO-AHEAD
  int second = ConnectLoopback(port);
  EXPECT_LT(second, 0) << "the listener must be closed once the caller is in";
  if (second >= 0) ::close(second);
  ::close(peer);
  for (Deadline end(5s); line->Dcd() && !end.Passed();) {
    line->Pump(HostNs());
    ::poll(nullptr, 0, 1);
  }
  EXPECT_FALSE(line->Dcd());
}

// An inherited pipe or terminal is made non-blocking for the door; the
// process that shares it gets it back as it was.
TEST(LineSetting, AnInheritedDescriptorIsLeftBlockingAsItCame) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int kept = ::dup(p[0]);  // the BBS's own copy of the same open pipe
  {
    std::string error;
    auto line = OpenLineFromSetting("fd:" + std::to_string(p[0]), error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_NE(::fcntl(kept, F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(::fcntl(kept, F_GETFL) & O_NONBLOCK, 0);
  ::close(kept);
  ::close(p[1]);
}

}  // namespace
