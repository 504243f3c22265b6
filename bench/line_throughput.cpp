// How close the caller's line comes to its speed: the door's output path on
// a socket line at 115200 8N1 in real time, as bytes per second at the
// caller (first byte to last) against the line's 11520 bytes a second, and
// the processor time the door spends on it. The line is a socket pair that
// keeps each of the door's sends a packet, so the caller counts them.
//
//   bench_line_throughput [SECONDS [alone|in-process|host|door]]
//
// 0. The machine alone: the in-process path below on a host clock that
//    never sleeps and a line that only counts, so what is left is the
//    door's own work per byte (its output path, the serial driver, the bus,
//    the UART and the interrupt controller), without the host's sleeps and
//    system calls.
// 1. In-process: WriteCoded of a long coloured text (SECONDS of line time,
//    default 5) through the door's output path, the serial driver, the UART
//    model and an fd: line on a socket pair; CPU is the door thread's, and
//    the host's clock reads are counted.
// 2. The host alone: a thread that does at each wake-up only what the door
//    does to the host there (one sleep, one send), at the same cadence, so
//    that what the host charges for that can be told from the door's own.
// 3. The built door (build/vistorg) with VISTORG_COM1=fd:N on a socket pair,
//    a remote caller at 115200: the bulletin up to its pause prompt, then
//    Enter; CPU is the child's from the bulletin's first byte to the prompt
//    (and its whole run), and the bulletin's again over five doors (one
//    when SECONDS is under 1), with their median.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_tree.h"
#include "bench/door_process.h"
#include "door/output/colour_writer.h"
#include "door/output/local_screen.h"
#include "door/session/door_state.h"
#include "platform/bios_keys.h"
#include "edges/host_clock.h"
#include "edges/line_setting.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "serial/serial.h"

extern char** environ;

namespace {

constexpr double kLineBytesPerSecond = 11520.0;  // 115200 bps, 10 bits a character

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The calling thread's processor time, to the nanosecond (its rusage
// counts in scheduler ticks).
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double CpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The caller: reads everything, notes when the first and the last byte came.
struct Caller {
  int fd = -1;
  std::string got;
  double first = 0, last = 0;
  double longestGap = 0;  // the longest wait between two arrivals (before `until`)
  std::string until;        // stop timing once this text has arrived ("" = at EOF)
  double untilAt = 0;
  size_t untilBytes = 0;
  std::string answer;       // sent once `until` arrived
  size_t sends = 0;         // packets (the door's sends) before `until`
  pid_t door = -1;          // a door process whose CPU is read at the first byte and at `until`
  double cpuFirst = 0, cpuUntil = 0;
  void Run(double idleLimit) {
    char buf[65536];
    double lastActivity = Seconds();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 50);
      double now = Seconds();
      if (rc <= 0) {
        if (now - lastActivity > idleLimit) break;
        continue;
      }
      long n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      lastActivity = now;
      if (untilAt == 0) ++sends;
      if (got.empty()) {
        first = now;
        if (door > 0) cpuFirst = bench::ProcessCpuSeconds(door);
      }
      else if (untilAt == 0) longestGap = std::max(longestGap, now - last);
      last = now;
      got.append(buf, size_t(n));
      if (!until.empty() && untilAt == 0 && got.find(until) != std::string::npos) {
        untilAt = now;
        untilBytes = got.find(until) + until.size();
        if (door > 0) cpuUntil = bench::ProcessCpuSeconds(door);
        if (!answer.empty()) {
          [[maybe_unused]] ssize_t w = ::write(fd, answer.data(), answer.size());
        }
      }
    }
  }
};

void Report(const char* what, size_t bytes, size_t sends, double seconds, double gap, double cpu, double wall) {
  double rate = seconds > 0 ? double(bytes - 1) / seconds : 0;
  std::printf("%s\n", what);
  std::printf("  bytes at the caller     %zu in %.3f s (first to last)\n", bytes, seconds);
  std::printf("  the door's sends        %zu, %.1f bytes a send (goal 10 or more)\n", sends,
              sends ? double(bytes) / double(sends) : 0);
  std::printf("  longest pause           %.2f ms between two arrivals (a wake-up every few ms hands over what fell due)\n",
              gap * 1000);
  std::printf("  throughput              %.1f bytes/s = %.2f%% of the line's %.0f (goal 99%%)\n", rate,
              100.0 * rate / kLineBytesPerSecond, kLineBytesPerSecond);
  std::printf("  door CPU                %.3f s over %.3f s wall = %.1f%% of a core\n", cpu, wall,
              wall > 0 ? 100.0 * cpu / wall : 0);
}

// ---------------------------------------------------------------- in-process

std::string LongText(double lineSeconds) {
  // Rows of 78 characters with a colour change each, as a bulletin has.
  std::string text;
  const char* colours[] = {"@X0F", "@X0E", "@X0B", "@X07", "@X1F", "@X0A"};
  size_t want = size_t(lineSeconds * kLineBytesPerSecond);
  for (int row = 0; text.size() < want; ++row) {
    std::string line = colours[row % 6];
    for (int c = 0; c < 78; ++c) line.push_back(char('A' + (row + c) % 26));
    text += line + "\r\n";
  }
  return text;
}

// The door's side, as at a remote caller's start: the driver, the screen,
// COM1 open at 115200 8N1 with DTR and RTS up.
void OpenDoorPort() {
  serial::InitSerialDriver();
  door::VideoInit();
  door::door.drop.localLogin = 0;
  door::door.emulation = "ANS";
  door::door.cursorColumn = uint8_t(pc::WhereX());
  door::door.cursorRow = uint8_t(pc::WhereY());
  door::door.windowBottom = uint8_t(pc::WindowBottom());
  serial::OpenPort(door::door.portHandle, 0, 1000, 1000);
  serial::SetLine(door::door.portHandle, 115200, 0, 8, 1);
  serial::ClearPortOptions(door::door.portHandle, 0x30);
  serial::SetDtr(door::door.portHandle, true);
  serial::SetRts(door::door.portHandle, true);
}

// The host's clock, its reads counted.
struct CountedClock : pc::ClockEdge {
  std::unique_ptr<pc::ClockEdge> real = pc::host::HostClock();
  size_t reads = 0;
  size_t waits = 0;
  uint64_t MonotonicNs() override {
    ++reads;
    return real->MonotonicNs();
  }
  uint64_t NsSinceLocalMidnight() override { return real->NsSinceLocalMidnight(); }
  bool WaitUntil(uint64_t deadlineNs, const std::vector<int>& fds) override {
    ++waits;
    return real->WaitUntil(deadlineNs, fds);
  }
};

void InProcess(double lineSeconds) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return;
  std::string tmp = std::filesystem::temp_directory_path() / "vistorg_bench_XXXXXX";
  if (!::mkdtemp(tmp.data())) return;

  pc::MachineConfig cfg;
  cfg.virtualTime = false;
  cfg.workDir = tmp;
  auto counted = std::make_unique<CountedClock>();
  CountedClock* clock = counted.get();
  pc::Machine machine(cfg, std::move(counted));
  machine.MakeCurrent();
  std::string error;
  auto line = pc::host::OpenLineFromSetting("fd:" + std::to_string(sv[0]), error);
  if (!line) {
    std::printf("in-process: %s\n", error.c_str());
    return;
  }
  machine.AttachLine(0, std::move(line));

  Caller caller;
  caller.fd = sv[1];
  std::thread reader([&] { caller.Run(3.0); });
  const std::string text = LongText(lineSeconds);
  double c0 = 0, c1 = 0;
  double w0 = 0, w1 = 0;
  size_t reads0 = 0, reads1 = 0, waits0 = 0, waits1 = 0;
  pc::RunProgram([&] {
    OpenDoorPort();
    c0 = ThreadCpuSeconds();
    w0 = Seconds();
    reads0 = clock->reads;
    waits0 = clock->waits;
    door::WriteCoded(text);
    serial::WaitOutputDrained(door::door.portHandle, 200);
    reads1 = clock->reads;
    waits1 = clock->waits;
    w1 = Seconds();
    c1 = ThreadCpuSeconds();
    serial::ClosePort(door::door.portHandle);
  });
  machine.AttachLine(0, nullptr);  // closes our end: the caller sees the end
  reader.join();
  ::close(sv[1]);
  std::filesystem::remove_all(tmp);
  char title[160];
  std::snprintf(title, sizeof title, "in-process: WriteCoded of %zu bytes of text at 115200 8N1, fd: socket line",
                text.size());
  Report(title, caller.got.size(), caller.sends, caller.last - caller.first, caller.longestGap,
         c1 - c0, w1 - w0);
  double cpu = c1 - c0;
  size_t waits = waits1 - waits0;
  std::printf("  host sleeps             %zu, %.1f bytes a wake-up; %.2f us of CPU a byte, %.1f us a wake-up\n", waits,
              double(caller.got.size()) / double(std::max<size_t>(1, waits)),
              1e6 * cpu / double(std::max<size_t>(1, caller.got.size())), 1e6 * cpu / double(std::max<size_t>(1, waits)));
  std::printf("  host clock reads        %zu, %.2f a byte\n", reads1 - reads0,
              double(reads1 - reads0) / double(std::max<size_t>(1, caller.got.size())));
}

// ---------------------------------------------------------------- the machine alone

// A host clock that never sleeps: it runs as the host's does, and a wait
// moves it on to its deadline at once. The machine on it runs the host
// clock's own path (the UART looked at late, the line absorbing it, the
// clock read now and then) as on a host whose sleeps cost nothing.
struct JumpingClock : pc::ClockEdge {
  std::unique_ptr<pc::ClockEdge> real = pc::host::HostClock();
  uint64_t jumped = 0;  // the sleeps skipped so far
  size_t waits = 0;
  uint64_t MonotonicNs() override { return real->MonotonicNs() + jumped; }
  uint64_t NsSinceLocalMidnight() override { return real->NsSinceLocalMidnight(); }
  bool WaitUntil(uint64_t deadlineNs, const std::vector<int>&) override {
    ++waits;
    uint64_t now = MonotonicNs();
    if (deadlineNs > now) jumped += deadlineNs - now;
    return false;
  }
};

// A caller who is always there and only counts what reaches him.
struct CountingLine : pc::LineEdge {
  size_t bytes = 0;
  bool Dcd() override { return true; }
  int NextByte() override { return -1; }
  void TakeByte() override {}
  void Transmit(uint8_t, uint64_t) override { ++bytes; }
};

// The door's own work per byte: the output path, the serial driver, the bus,
// the UART and the interrupt controller, without the host's sleeps and
// system calls.
void MachineAlone(double lineSeconds) {
  std::string tmp = std::filesystem::temp_directory_path() / "vistorg_bench_XXXXXX";
  if (!::mkdtemp(tmp.data())) return;
  pc::MachineConfig cfg;
  cfg.virtualTime = false;
  cfg.workDir = tmp;
  auto jumping = std::make_unique<JumpingClock>();
  JumpingClock* clock = jumping.get();
  pc::Machine machine(cfg, std::move(jumping));
  machine.MakeCurrent();
  auto counting = std::make_unique<CountingLine>();
  CountingLine* line = counting.get();
  machine.AttachLine(0, std::move(counting));
  const std::string text = LongText(lineSeconds);
  double c0 = 0, c1 = 0;
  pc::RunProgram([&] {
    OpenDoorPort();
    c0 = ThreadCpuSeconds();
    door::WriteCoded(text);
    serial::WaitOutputDrained(door::door.portHandle, 200);
    c1 = ThreadCpuSeconds();
    serial::ClosePort(door::door.portHandle);
  });
  std::filesystem::remove_all(tmp);
  double cpu = c1 - c0;
  std::printf("the machine alone: WriteCoded of %zu bytes at 115200 8N1 on a host clock that never sleeps\n",
              text.size());
  std::printf("  bytes to the line       %zu, %zu waits (%.1f bytes a wake-up)\n", line->bytes, clock->waits,
              clock->waits ? double(line->bytes) / double(clock->waits) : 0);
  std::printf("  CPU                     %.3f s = %.3f us a byte\n", cpu,
              1e6 * cpu / double(std::max<size_t>(1, line->bytes)));
}

// ---------------------------------------------------------------- the host alone

// What the host itself charges the door for each wake-up, whatever the door
// does in it: a thread that only sleeps on the host clock (the line's
// descriptor polled, as the idle wait does) to the next deadline and sends
// one packet of what fell due, at the line's rate in packets of
// bytesPerWake, to the same kind of caller.
double HostAlone(double lineSeconds, size_t bytesPerWake) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return 0;
  Caller caller;
  caller.fd = sv[1];
  std::thread reader([&] { caller.Run(1.0); });
  auto clock = pc::host::HostClock();
  const std::vector<int> fds{sv[0]};
  const std::string packet(bytesPerWake, 'x');
  const uint64_t periodNs = uint64_t(1e9 * double(bytesPerWake) / kLineBytesPerSecond);
  const size_t wakes = size_t(lineSeconds * kLineBytesPerSecond / double(bytesPerWake));
  double c0 = ThreadCpuSeconds();
  uint64_t deadline = clock->MonotonicNs();
  for (size_t i = 0; i < wakes; ++i) {
    deadline += periodNs;
    while (clock->MonotonicNs() < deadline) clock->WaitUntil(deadline, fds);
    [[maybe_unused]] ssize_t w = ::send(sv[0], packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  double cpu = ThreadCpuSeconds() - c0;
  ::close(sv[0]);
  reader.join();
  ::close(sv[1]);
  std::printf("the host alone: %zu wake-ups, each a sleep and a send of %zu bytes, at the line's rate\n", wakes,
              bytesPerWake);
  std::printf("  bytes at the caller     %zu\n", caller.got.size());
  std::printf("  CPU                     %.3f s = %.2f us a byte, %.1f us a wake-up\n", cpu,
              1e6 * cpu / double(std::max<size_t>(1, caller.got.size())), 1e6 * cpu / double(std::max<size_t>(1, wakes)));
  return 1e6 * cpu / double(std::max<size_t>(1, wakes));
}

// ---------------------------------------------------------------- built door

// One bulletin: its report (when told to), and its own CPU in ms; negative
// when no bulletin came. With the host alone's cost of a wake-up, the
// report says how much of the bulletin's CPU the door's sends (one a
// wake-up) cost the host whatever the door did.
double OneBulletin(bool report, double hostUsPerWake) {
  std::string tmp = std::filesystem::temp_directory_path() / "vistorg_bench_XXXXXX";
  if (!::mkdtemp(tmp.data())) return -1;
  bench::BbsTree tree = bench::MakeBbsTree(tmp, false, 115200);

  bench::DoorProcess door;
  std::string error;
  double w0 = Seconds();
  if (!bench::StartDoor(tree, 1, bench::LineKind::Packets, door, error)) {
    std::printf("built door: %s\n", error.c_str());
    return -1;
  }
  Caller caller;
  caller.fd = door.caller;
  caller.until = "Space to Resume";
  caller.answer = "\r";
  caller.door = door.pid;
  caller.Run(10.0);
  int status = 0;
  rusage ru{};
  ::wait4(door.pid, &status, 0, &ru);
  door.pid = -1;  // reaped here, for its rusage
  double w1 = Seconds();
  std::filesystem::remove_all(tmp);
  if (caller.untilAt == 0) {
    std::printf("built door: no pause prompt reached the caller (%zu bytes came; exit status %d)\n",
                caller.got.size(), status);
    return -1;
  }
  double bulletinMs = (caller.cpuUntil - caller.cpuFirst) * 1000;
  if (!report) return bulletinMs;
  char title[160];
  std::snprintf(title, sizeof title, "built door: the bulletin to its pause prompt at 115200 8N1, fd: socket line (exit %d)",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  Report(title, caller.untilBytes, caller.sends, caller.untilAt - caller.first, caller.longestGap, CpuSeconds(ru),
         w1 - w0);
  std::printf("  the bulletin's CPU      %.2f ms, its first byte to the prompt\n", bulletinMs);
  if (hostUsPerWake > 0)
    std::printf("  the host's share        %zu sends, one a wake-up, at the host alone's %.1f us = %.2f ms of it\n",
                caller.sends, hostUsPerWake, double(caller.sends) * hostUsPerWake / 1000);
  return bulletinMs;
}

// The bulletin's CPU is a short figure (a third of a second of line time)
// that the host's other load moves: the door runs it several times, each
// a fresh door, and the median stands for them.
void BuiltDoor(int runs, double hostUsPerWake) {
  std::string program = bench::DoorProgram();
  if (::access(program.c_str(), X_OK) != 0) {
    std::printf("built door: %s not found\n", program.c_str());
    return;
  }
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    double one = OneBulletin(i == 0, hostUsPerWake);
    if (one < 0) return;
    ms.push_back(one);
  }
  if (runs < 2) return;
  std::printf("  the bulletin's CPU      over %d doors:", runs);
  for (double m : ms) std::printf(" %.2f", m);
  std::sort(ms.begin(), ms.end());
  std::printf(" ms; median %.2f ms (goal about 2)\n", ms[ms.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  // A second argument runs one part alone (for a profiler).
  std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "alone") MachineAlone(seconds);
  if (only.empty() || only == "in-process") InProcess(seconds);
  // As many bytes a wake-up as the door hands over (the in-process figure).
  double hostUsPerWake = 0;
  if (only.empty() || only == "host") hostUsPerWake = HostAlone(seconds, 48);
  if (only.empty() || only == "door") BuiltDoor(seconds >= 1 ? 5 : 1, hostUsPerWake);
  return 0;
}
