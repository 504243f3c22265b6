// The door's console server on its own, in this process: what it does when
// the host runs out of descriptors, when a keyboard writes without pause,
// when its attachers are at their cap, and where it refuses to serve.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "edges/console_protocol.h"
#include "edges/console_server.h"
#include "platform/machine.h"
#include "tests/support/machine_probe.h"
#include "tests/support/temp_dir.h"

namespace {

namespace console = pc::host::console;
using console::EndReason;

struct Answer {
  std::string types;  // the message types, in order
  EndReason reason = EndReason::Unknown;
  std::string ended;
  std::optional<console::Status> status;
};

// An attacher made by hand: connects, says hello, and reads what has come.
struct Attacher {
  int fd = -1;
  console::MessageReader in;
  Answer got;

  Attacher(const std::string& path, console::Mode mode) {
    fd = console::ConnectUnix(path).Release();
    if (fd < 0) return;
    std::string out = console::HelloMessage(mode);
    EXPECT_EQ(send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
  }
  ~Attacher() {
    if (fd >= 0) close(fd);
  }
  const Answer& Take() {
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) in.Feed(buf, size_t(n));
    char type;
    std::string payload;
    while (in.Next(type, payload)) {
      got.types += type;
      if (type == console::msg::kReason) got.reason = console::ParseReason(payload);
      if (type == console::msg::kEnd) got.ended = payload;
      if (type == console::msg::kStatus) got.status = console::ParseStatus(payload);
    }
    return got;
  }
  // Bytes sent that the door has not read yet.
  int Unread() const {
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
  }
};

class ConsoleServer : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.MakeCurrent();
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  }
  std::unique_ptr<pc::TimedDevice> Serve(std::string& error) {
    return pc::host::ServeConsole(path, machine, [] { return pc::host::ConsoleInfo{2, "Caller", 600}; }, error);
  }
  void Serve() {
    std::string error;
    device = Serve(error);
    ASSERT_TRUE(device) << error;
  }
  // One wake-up of the door at now.
  void Wake(uint64_t ns) { device->Advance(ns); }
  bool WouldWake() {
    std::vector<int> fds;
    device->PollFds(fds);
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    return poll(p.data(), p.size(), 0) > 0;
  }

  vtest::TempDir temp;
  std::string dir = temp.path + "/CONSOLE";
  std::string path = dir + "/node2.sock";
  pc::MachineConfig config;
  pc::Machine machine{config};
  std::unique_ptr<pc::TimedDevice> device;
};

TEST_F(ConsoleServer, OutOfDescriptorsItPausesAcceptingAndTakesTheConnectionLater) {
  Serve();
  Attacher a(path, console::Mode::Watch);
  ASSERT_GE(a.fd, 0);
  // A call on the device before the descriptors run out: the undefined-
  // behaviour sanitizer checks a dynamic type once, through a pipe, and
  // without a descriptor to make one it takes the device for a bad object.
  EXPECT_EQ(device->NextEventNs(), UINT64_MAX);
  // Every descriptor the process may have, in use.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    closedir(d);
  }
  rlimit low = old;
  low.rlim_cur = rlim_t(highest + 4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);

  const uint64_t t0 = 1'000'000'000;
  Wake(t0);
  EXPECT_FALSE(WouldWake()) << "the connection it cannot take wakes the door again at once";
  uint64_t again = device->NextEventNs();
  EXPECT_GT(again, t0);
  EXPECT_LE(again, t0 + 5'000'000'000ULL);
  Wake(t0 + 1000);
  EXPECT_FALSE(WouldWake());

  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  Wake(again);  // accepted
  Wake(again + 1000);  // its hello read
  EXPECT_EQ(a.Take().types.substr(0, 2), "HF");
  EXPECT_EQ(device->NextEventNs(), UINT64_MAX);
}

TEST_F(ConsoleServer, AKeyboardThatWritesWithoutPauseIsReadABudgetAtATime) {
  Serve();
  Attacher k(path, console::Mode::Keyboard);
  Wake(1);
  Wake(2);
  ASSERT_EQ(k.Take().types.substr(0, 2), "HF");
  std::string keys;
  while (keys.size() < 60000) console::AppendMessage(keys, console::msg::kKey, "a\x1E");
  ASSERT_EQ(send(k.fd, keys.data(), keys.size(), MSG_DONTWAIT | MSG_NOSIGNAL), ssize_t(keys.size()));
  Wake(3);
  EXPECT_GT(k.Unread(), 40000) << "one wake-up read everything the keyboard sent";
  EXPECT_TRUE(WouldWake());  // the rest, at the next one
  for (int i = 0; i < 100 && k.Unread() > 0; ++i) Wake(uint64_t(4 + i));
  EXPECT_EQ(k.Unread(), 0);
  EXPECT_EQ(machine.KeysWaiting(), pc::Machine::kKeyBufferKeys);
  EXPECT_EQ(vtest::StateOf(machine).keys.front().ascii, 'a');
}

TEST_F(ConsoleServer, AtTheCapOfAttachersAStatusRequestIsStillAnswered) {
  Serve();
  std::vector<std::unique_ptr<Attacher>> attached;
  for (int i = 0; i < 16; ++i) {
    attached.push_back(std::make_unique<Attacher>(path, i == 0 ? console::Mode::Keyboard : console::Mode::Watch));
    Wake(uint64_t(2 * i + 1));
    Wake(uint64_t(2 * i + 2));
    ASSERT_EQ(attached.back()->Take().types.substr(0, 2), "HF") << i;
  }

  Attacher watcher(path, console::Mode::Watch), keyboard(path, console::Mode::Keyboard),
      status(path, console::Mode::Status);
  Wake(100);
  Wake(101);
  EXPECT_EQ(watcher.Take().types, "RE");
  EXPECT_EQ(watcher.got.reason, EndReason::Full);
  EXPECT_EQ(watcher.got.ended, "refused: 16 consoles are attached already");
  EXPECT_EQ(keyboard.Take().reason, EndReason::KeyboardHeld);
  ASSERT_TRUE(status.Take().status) << status.got.types;
  EXPECT_TRUE(status.got.status->keyboard);
  EXPECT_EQ(status.got.status->watchers, 15);
  EXPECT_EQ(status.got.status->callerName, "Caller");

  device.reset();  // the door ends: each attacher is told why
  EXPECT_EQ(attached[3]->Take().reason, EndReason::DoorEnded);
  EXPECT_EQ(attached[3]->got.ended, "the door has ended");
}

// A door that is starting holds the name's lock and has bound its socket,
// but listens only a moment later: a second door must not take that socket
// for one left behind and unlink it.
TEST_F(ConsoleServer, ADoorDoesNotUnlinkTheSocketOfAnotherThatIsStarting) {
  int starting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(console::BindUnix(starting, path));
  int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);

  std::string error;
  EXPECT_FALSE(Serve(error));
  EXPECT_EQ(error, "another door serves its console at " + path);
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the starting door's socket was unlinked";

  // Once that door is gone, the socket it left is a stale one and goes.
  close(lock);
  close(starting);
  Serve();
  Attacher s(path, console::Mode::Status);
  Wake(1);
  Wake(2);
  EXPECT_TRUE(s.Take().status);
  device.reset();
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST_F(ConsoleServer, ADirectoryThatOthersCouldSwapIsRefused) {
  const std::pair<mode_t, bool> parents[] = {
      {0777, false},   // anyone may rename the directory away
      {01777, true},   // sticky, as /tmp: only its owner may
      {0755, true},
  };
  for (const auto& [mode, served] : parents) {
    ASSERT_EQ(chmod(temp.path.c_str(), mode), 0);
    std::string error;
    std::unique_ptr<pc::TimedDevice> d = Serve(error);
    EXPECT_EQ(bool(d), served) << std::oct << mode << ": " << error;
    if (!served) {
      EXPECT_NE(error.find("anyone may write to"), std::string::npos) << error;
    }
  }
  chmod(temp.path.c_str(), 0700);
}

}  // namespace
