// What an idle node costs: the door waiting for a key in real time should
// sleep, not spin, and still answer a key far within one tick (55 ms).
//
// 1. A key loop on the bare platform (keyboard test and tick read, as the
//    door's key input does) with keys arriving through a pipe that stands in
//    for the sysop's terminal: idle CPU, and the time from a key's byte to
//    its echo being presented.
// 2. The whole door on a temporary BBS tree, local login, no terminal, real
//    time, waiting at its pause prompt for three seconds: idle CPU. Enter
//    then ends it.
// 3. The same door ended by SIGTERM: how fast it ends and whether the drop
//    file was written back.
// 4. The door sending its bulletin to a caller at 9600 bps over a socket:
//    most of that time it waits for the output ring to drain, which should
//    cost next to nothing as well.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "bench/bench_tree.h"
#include "bulletin/last_callers.h"
#include "platform/bios_keys.h"
#include "edges/host_clock.h"
#include "edges/host_files.h"
#include "edges/line_setting.h"
#include "edges/stop_request.h"
#include "edges/terminal_keys.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// CPU of the whole process, or of one thread (the door's) when a stand-in
// caller runs in another thread of this process.
struct Sample {
  double cpu = 0, wall = 0;
  bool ofThread = false;
  clockid_t threadClock{};
  void Take() {
    if (ofThread) {
      timespec ts{};
      clock_gettime(threadClock, &ts);
      cpu = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    } else {
      cpu = CpuSeconds();
    }
    wall = Seconds(Clock::now());
  }
};

// Waiting has a goal; sending at a slow line's pace is shown for comparison.
void PrintCpu(const char* what, const Sample& a, const Sample& b, bool idle) {
  double wall = b.wall - a.wall, cpu = b.cpu - a.cpu;
  std::printf("%s: %.2f s wall, %.4f s CPU\n", what, wall, cpu);
  double share = wall > 0 ? 100.0 * cpu / wall : 0.0;
  if (idle)
    std::printf("  idle CPU: %.3f%% of one core (goal: under 1%%)\n", share);
  else
    std::printf("  CPU while sending: %.3f%% of one core\n", share);
}

// Keys through a pipe, and the moment their echo reaches the "screen".
class PipeTerminal final : public pc::HostTerminal {
 public:
  PipeTerminal() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) std::perror("pipe");
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
  ~PipeTerminal() override {
    close(readFd_);
    close(writeFd_);
  }
  void Send(char key) {
    sentAt_.store(Seconds(Clock::now()));
    ssize_t n = write(writeFd_, &key, 1);
    (void)n;
  }
  void Present(pc::Machine& m) override {
    uint8_t shown = m.CharAt(1, 5);
    if (shown == lastShown_) return;
    lastShown_ = shown;
    latenciesMs.push_back((Seconds(Clock::now()) - sentAt_.load()) * 1000.0);
  }
  void PumpKeys(pc::Machine& m) override {
    char buf[16];
    ssize_t n;
    while ((n = read(readFd_, buf, sizeof buf)) > 0)
      for (ssize_t i = 0; i < n; ++i) m.PushKey(uint8_t(buf[i]), pc::host::ScanCodeOf(uint8_t(buf[i])));
  }
  int InputFd() override { return readFd_; }

  std::vector<double> latenciesMs;

 private:
  int readFd_ = -1, writeFd_ = -1;
  std::atomic<double> sentAt_{0};
  uint8_t lastShown_ = ' ';
};

void PlatformKeyLoop() {
  pc::MachineConfig cfg;
  cfg.virtualTime = false;
  pc::Machine m(cfg, pc::host::HostClock());
  m.MakeCurrent();
  auto owned = std::make_unique<PipeTerminal>();
  PipeTerminal* term = owned.get();
  m.SetTerminal(std::move(owned));

  Sample a, b;
  constexpr int kKeys = 20;
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    a.Take();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    b.Take();
    for (int i = 0; i < kKeys; ++i) {
      term->Send(i % 2 ? 'b' : 'a');
      std::this_thread::sleep_for(std::chrono::milliseconds(37));  // not in step with the ticks
    }
    term->Send('q');
  });
  pc::RunProgram([] {
    for (;;) {
      if (pc::KeyPressed()) {
        uint8_t k = pc::ReadKey();
        if (k == 'q') return;
        pc::TextMemory(0xB800)[4 * 160] = k;  // the echo
      }
      pc::ReadTickCount();
    }
  });
  typist.join();
  PrintCpu("platform key loop, waiting for a key", a, b, true);
  auto& l = term->latenciesMs;
  if (l.empty()) {
    std::printf("  key-to-echo latency: no key was echoed\n");
    return;
  }
  std::sort(l.begin(), l.end());
  double sum = 0;
  for (double v : l) sum += v;
  std::printf("  key-to-echo latency over %zu keys: mean %.2f ms, max %.2f ms (one tick: 55 ms)\n",
              l.size(), sum / double(l.size()), l.back());
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct DoorRun {
  int code = -1;
  double wallSeconds = 0;
  bool dropWrittenBack = false;
};

// Runs the door on a fresh tree. `during` is called with the machine before
// the door starts, to schedule what ends it.
template <typename Schedule>
DoorRun RunDoor(const std::string& root, Schedule during, bool localLogin = true, int32_t baud = 38400) {
  std::filesystem::remove_all(root);
  bench::BbsTree tree = bench::MakeBbsTree(root, localLogin, baud);
  auto before = ReadBytes(tree.dropFile);

  pc::MachineConfig cfg;
  cfg.virtualTime = false;
  cfg.args = {"1"};
  cfg.env = {{"SYSTEM", tree.root}};
  cfg.workDir = tree.doorsDir;
  pc::Machine m(cfg, pc::host::HostClock());
  m.MakeCurrent();
  m.SetFiles(pc::host::HostFileSystem());
  auto stop = pc::host::InstallStopRequests(m, {0, pc::scan::kAltX});
  during(m);
  DoorRun run;
  auto start = Clock::now();
  run.code = pc::RunProgram(bulletin::DoorProgram);
  run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto after = ReadBytes(tree.dropFile);
  run.dropWrittenBack = after.size() == door::kDropFileSize && after != before;
  return run;
}

bool DoorLooksBuilt(const DoorRun& run) {
  if (run.wallSeconds >= 1.0) return true;
  std::printf("  the door ended after %.3f s with code %d: it is not built yet (stand-ins only)\n",
              run.wallSeconds, run.code);
  return false;
}

// Two samples around the door's wait, taken on the machine's own thread at
// its idle points, and Enter after the second.
struct PromptSamples final : pc::Machine::World {
  PromptSamples(pc::Machine& m, Sample& a, Sample& b) : m(m), a(a), b(b), startNs(m.Now()) {}
  bool RunDue(uint64_t nowNs) override {
    if (step == 0 && nowNs >= startNs + 1'000'000'000) {
      a.Take();
      return ++step;
    }
    if (step == 1 && nowNs >= startNs + 4'000'000'000) {
      b.Take();
      m.PushKey(13, 0x1C);
      return ++step;
    }
    return false;
  }
  uint64_t NextDueNs() const override {
    return step == 0 ? startNs + 1'000'000'000 : step == 1 ? startNs + 4'000'000'000 : UINT64_MAX;
  }
  pc::Machine& m;
  Sample &a, &b;
  uint64_t startNs;
  int step = 0;
};

void DoorAtPausePrompt(const std::string& root) {
  Sample a, b;
  DoorRun run = RunDoor(root, [&](pc::Machine& m) { m.SetWorld(std::make_unique<PromptSamples>(m, a, b)); });
  std::printf("door at its pause prompt (local login, no terminal):\n");
  if (!DoorLooksBuilt(run)) return;
  PrintCpu("  waiting at the pause prompt", a, b, true);
  std::printf("  Enter ended it: exit code %d, drop file %s\n", run.code,
              run.dropWrittenBack ? "written back" : "NOT written back");
}

void DoorEndedBySigterm(const std::string& root) {
  std::atomic<double> signalledAt{0};
  std::thread killer;
  DoorRun run = RunDoor(root, [&](pc::Machine&) {
    killer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      signalledAt.store(Seconds(Clock::now()));
      kill(getpid(), SIGTERM);
    });
  });
  double endedAt = Seconds(Clock::now());
  killer.join();
  std::printf("door ended by SIGTERM:\n");
  if (!DoorLooksBuilt(run)) return;
  std::printf("  ended %.1f ms after the signal: exit code %d, drop file %s\n",
              (endedAt - signalledAt.load()) * 1000.0, run.code,
              run.dropWrittenBack ? "written back" : "NOT written back");
}

void DoorToASlowCaller(const std::string& root) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    std::perror("socketpair");
    return;
  }
  Sample a, b;
  a.ofThread = b.ofThread = true;
  pthread_getcpuclockid(pthread_self(), &a.threadClock);
  b.threadClock = a.threadClock;
  std::atomic<bool> sawPrompt{false};
  size_t received = 0;
  std::thread caller([&] {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(pair[1], buf, sizeof buf)) > 0) {
      got.append(buf, size_t(n));
      if (!sawPrompt && got.find("Space to Resume") != std::string::npos) {
        b.Take();
        received = got.size();
        sawPrompt = true;
        ssize_t w = write(pair[1], "\r", 1);
        (void)w;
      }
    }
  });
  DoorRun run = RunDoor(
      root,
      [&](pc::Machine& m) {
        std::string error;
        auto line = pc::host::OpenLineFromSetting("fd:" + std::to_string(pair[0]), error);
        if (!line) std::printf("  no line: %s\n", error.c_str());
        else m.AttachLine(0, std::move(line));
        a.Take();
      },
      false, 9600);
  shutdown(pair[1], SHUT_RDWR);
  caller.join();
  close(pair[1]);
  std::printf("door sending its bulletin to a caller at 9600 bps:\n");
  if (!DoorLooksBuilt(run)) return;
  if (!sawPrompt) {
    std::printf("  the caller never saw the pause prompt (exit code %d)\n", run.code);
    return;
  }
  std::printf("  %zu bytes to the prompt (%.1f s at 960 characters a second)\n", received,
              double(received) / 960.0);
  PrintCpu("  sending at the line's pace (the door's thread)", a, b, false);
}

}  // namespace

int main() {
  std::string root = (std::filesystem::temp_directory_path() /
                      ("vistorg_idle_" + std::to_string(getpid())))
                         .string();
  PlatformKeyLoop();
  DoorAtPausePrompt(root);
  DoorEndedBySigterm(root);
  DoorToASlowCaller(root);
  std::filesystem::remove_all(root);
  return 0;
}
