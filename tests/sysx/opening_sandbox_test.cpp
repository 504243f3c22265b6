// The opening's sandbox from inside an opening: a way in of the test's own
// (the release programs have none such) whose opening tries what the
// sandbox forbids, and reads what the kernel says of its process.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bbs/basics.h"
#include "bbs/serve/opening.h"
#include "bbs/ways_in/transport.h"
#include "bbs/ways_in/transport_pump.h"
#include "bbs/ways_in/way_in.h"
#include "edges/line_stream.h"
#include "tests/support/sched_turn.h"
#include "tests/support/temp_dir.h"

namespace {

using sysx::CallerStream;

std::string Outcome(int result) { return result >= 0 ? "done" : errno == EPERM ? "EPERM" : std::strerror(errno); }

constexpr sysx::WayIn kProbe{"--probe", "probe", "Probe", false};

// Its opening tries each forbidden thing and says how it went in why, then
// asks the caller's process for what it may not make itself, a listening
// socket in the tree (which that process connects to, so that there is a
// connection to accept); it gives no stream, or, with giveStream, the
// accepted connection itself.
class ProbeWay : public sysx::Transport {
 public:
  explicit ProbeWay(std::string dir, bool giveStream = false) : dir_(std::move(dir)), giveStream_(giveStream) {}
  ~ProbeWay() override {
    if (client_ >= 0) ::close(client_);
  }
  const sysx::WayIn& Entry() const override { return kProbe; }
  int ListenFd() const override { return -1; }
  std::string Bound() const override { return ""; }
  void StopListening() override {}
  std::unique_ptr<CallerStream> Open(pc::host::UniqueFd fd, const std::string& peer, long long,
                                     std::string& why) override {
    std::string status;
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("NoNewPrivs:", 0) == 0 || line.rfind("Seccomp:", 0) == 0) status += line + " ";
    why = status;
    why += "write " + Outcome(::open((dir_ + "/written").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    why += ", append " + Outcome(::open((dir_ + "/CONFIG.1").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    why += ", read " + Outcome(::open((dir_ + "/CONFIG.1").c_str(), O_RDONLY | O_CLOEXEC));
    why += ", remove " + Outcome(::unlink((dir_ + "/CONFIG.1").c_str()));
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    why += ", exec " + Outcome(::execve("/bin/true", argv, nullptr));
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    why += ", fork " + Outcome(child);
    why += ", socket " + Outcome(::socket(AF_INET, SOCK_STREAM, 0));
    why += ", unix socket " + Outcome(::socket(AF_UNIX, SOCK_STREAM, 0));
    why += ", signal " + Outcome(::kill(::getppid(), 0));
    pc::host::UniqueFd listener;
    std::vector<std::string> made;
    std::string answer = AskHelp("listen", listener, made);
    why += ", help " + std::string(listener && answer == std::to_string(::getpid()) && made.empty() ? "done" : "?");
    why += ", accept " + Outcome(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!giveStream_) return nullptr;
    sysx::CallerHints hints;
    hints.way = "probe";
    hints.peer = peer;
    hints.terminalType = "ansi";
    hints.environment = {{"LANG", "en_GB.UTF-8"}};
    hints.columns = 132;
    return std::make_unique<sysx::SocketStream>(std::move(fd), false, hints);
  }

  // In the caller's process: the socket at a path named by the opening's
  // process, and a connection to it.
  std::string HelpOpening(const std::string& request, pid_t opening, pc::host::UniqueFd& fd,
                          std::vector<std::string>& made) override {
    fd.Reset();
    if (request != "listen") return "";
    std::string path = dir_ + "/probe-" + std::to_string(opening) + ".sock";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.Get(), 1) != 0) return "";
    made.push_back(path);
    madePath = path;
    client_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
    return std::to_string(opening);
  }

  std::string madePath;  // the socket HelpOpening made

 protected:
  std::string dir_;
  bool giveStream_;
  int client_ = -1;
};

TEST(OpeningSandbox, AnOpeningCanNeitherWriteNorRunNorReachOut) {
  vtest::TempDir dir("opening-sandbox");
  { std::ofstream(dir.path + "/CONFIG.1") << "node 1"; }
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ProbeWay way(dir.path);
  std::string why;
  auto stream = sysx::OpenInSandbox(way, pc::host::UniqueFd(pair[0]), "peer:1", sysx::MonotonicNowMs() + 10000,
                                    nullptr, {}, why);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(why,
            "NoNewPrivs:\t1 Seccomp:\t2 write EPERM, append EPERM, read done, remove EPERM, exec EPERM, fork EPERM, "
            "socket EPERM, unix socket EPERM, signal EPERM, help done, accept done");
  EXPECT_FALSE(std::ifstream(dir.path + "/written").good());
  // What the caller's process made for the opening went with it.
  ASSERT_FALSE(way.madePath.empty());
  EXPECT_FALSE(std::filesystem::exists(way.madePath));
  EXPECT_TRUE(std::ifstream(dir.path + "/CONFIG.1").good());
  // This process, the caller's, is as it was.
  EXPECT_EQ(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 0);
  ::close(pair[1]);
}

// An opening that starts a pump, whose thread then asks for short turns as
// the door does: the sandbox lets a thread set its own scheduling, and no
// other's.
class TurnsProbeWay : public ProbeWay {
 public:
  using ProbeWay::ProbeWay;
  std::unique_ptr<CallerStream> Open(pc::host::UniqueFd fd, const std::string&, long long,
                                     std::string& why) override {
    fd.Reset();
    struct Idle : sysx::PumpBody {
      int Want(std::vector<pollfd>&) override { return -1; }
      bool Step(const pollfd*) override { return false; }
    } body;
    sysx::Pump pump;
    pump.Start(body);
    int64_t turn = vtest::TurnOfThread();
    pump.Finish(0);
    why = "pump " + std::to_string(turn) + ", own " + Outcome(-vtest::SetTurnOfThread(0, 300000)) + ", parent's " +
          Outcome(-vtest::SetTurnOfThread(::getppid(), 300000));
    return nullptr;
  }
};

TEST(OpeningSandbox, APumpAsksForShortTurnsAndMaySetOnlyItsOwn) {
  vtest::TempDir dir("opening-sandbox");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  TurnsProbeWay way(dir.path);
  std::string why;
  auto stream = sysx::OpenInSandbox(way, pc::host::UniqueFd(pair[0]), "peer:3", sysx::MonotonicNowMs() + 10000,
                                    nullptr, {}, why);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(why, "pump " + std::to_string(pc::host::kShortTurnNs) + ", own done, parent's EPERM");
  ::close(pair[1]);
}

// The stream the opening gave reaches the caller's process whole: its
// descriptor, and every hint.
TEST(OpeningSandbox, TheStreamAndItsHintsReachTheCallersProcess) {
  vtest::TempDir dir("opening-sandbox");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ProbeWay way(dir.path, true);
  std::string why;
  auto stream = sysx::OpenInSandbox(way, pc::host::UniqueFd(pair[0]), "peer:2", sysx::MonotonicNowMs() + 10000,
                                    nullptr, {}, why);
  ASSERT_NE(stream, nullptr) << why;
  EXPECT_EQ(stream->Hints().way, "probe");
  EXPECT_EQ(stream->Hints().peer, "peer:2");
  EXPECT_EQ(stream->Hints().terminalType, "ansi");
  EXPECT_EQ(stream->Hints().columns, 132);
  ASSERT_EQ(stream->Hints().environment.size(), 1u);
  EXPECT_EQ(stream->Hints().environment[0].second, "en_GB.UTF-8");
  EXPECT_EQ(::write(stream->Fd(), "hi", 2), 2);
  char got[2] = {};
  EXPECT_EQ(::read(pair[1], got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "hi");
  stream->Hangup();
  stream.reset();
  ::close(pair[1]);
}

}  // namespace
