// How fast the door takes in what its caller sends, from outside: the built
// door at its pause prompt, the caller sending letters (which do not end the
// prompt) and then Enter (which does). The door can see the Enter only after
// it has taken every letter through the UART, so the letters and the Enter
// over the time from the first byte sent to the door's answer is its intake.
//
//   bench_line_input [SECONDS] [SPEED...]
//
// For each line kind (fd:, fd:,telnet, tty:) and speed (default 2400 to
// 115200): a caller typing at exactly the line's rate for SECONDS (default
// 3), and a caller flooding the same number of bytes at once, with the
// door's processor time while it takes them in. Goals: at least 99% of
// baud/10, never above 100.5%; the flood costs no more processor time than
// typing at the line's rate; nothing lost (the door would not see the Enter).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/door_process.h"

namespace {

struct Intake {
  bool ok = false;
  std::string why;
  double rate = 0;  // bytes a second
  double cpu = 0;   // the door's share of a core while taking them in
};

std::string Letters(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

Intake Measure(const std::string& root, bench::LineKind kind, int baud, double seconds, bool flood) {
  Intake r;
  bench::BbsTree tree = bench::MakeBbsTree(root, false, baud);
  bench::DoorProcess door;
  if (!bench::StartDoor(tree, 1, kind, door, r.why)) return r;
  double bulletinSeconds = 3000.0 / (baud / 10.0) + 5;
  if (!door.WaitFor(bench::kPausePrompt, bulletinSeconds)) {
    r.why = "no pause prompt";
    return r;
  }
  // The prompt's colours come after its text: wait until the door is quiet.
  for (size_t had = 0; had != door.received.size();) {
    had = door.received.size();
    pollfd p{door.caller, POLLIN, 0};
    ::poll(&p, 1, 300);
    door.ReadSome();
  }
  const size_t shown = door.received.size();
  const double perSecond = baud / 10.0;
  const std::string text = Letters(std::max<size_t>(size_t(seconds * perSecond), 20)) + "\r";
  const double cpu0 = bench::ProcessCpuSeconds(door.pid);
  const double t0 = bench::Now();
  if (flood) {
    door.WriteAll(text.data(), text.size());
  } else {
    size_t sent = 0;
    while (sent < text.size()) {
      size_t due = std::min(text.size(), size_t((bench::Now() - t0) * perSecond) + 1);
      if (due > sent) {
        door.WriteAll(text.data() + sent, due - sent);
        sent = due;
      }
      ::usleep(200);
    }
  }
  // The answer: anything the door sends once it has the Enter.
  double limit = t0 + double(text.size()) / perSecond * 3 + 5;
  while (door.received.size() == shown && bench::Now() < limit) {
    pollfd p{door.caller, POLLIN, 0};
    ::poll(&p, 1, 5);
    if (!door.ReadSome()) break;
  }
  const double t1 = bench::Now();
  const double cpu1 = bench::ProcessCpuSeconds(door.pid);
  if (door.received.size() == shown) {
    r.why = "the door never answered the Enter";
    return r;
  }
  r.ok = true;
  r.rate = double(text.size()) / (t1 - t0);
  r.cpu = (cpu1 - cpu0) / (t1 - t0);
  door.Finish(10);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  std::vector<int> speeds;
  for (int i = 2; i < argc; ++i) speeds.push_back(std::atoi(argv[i]));
  if (speeds.empty()) speeds = {2400, 9600, 19200, 38400, 57600, 115200};
  std::string root = (std::filesystem::temp_directory_path() / ("vistorg_input_" + std::to_string(getpid()))).string();
  std::printf("caller input at the pause prompt, %.1f s of letters then Enter (goal: 99%% to 100.5%% of baud/10)\n",
              seconds);
  std::printf("%-11s %7s  %-22s %-22s %s\n", "line", "speed", "typing at line rate", "flood", "flood CPU vs typing");
  for (bench::LineKind kind : {bench::LineKind::Fd, bench::LineKind::Telnet, bench::LineKind::Tty}) {
    for (int baud : speeds) {
      Intake typed = Measure(root, kind, baud, seconds, false);
      Intake flood = Measure(root, kind, baud, seconds, true);
      auto show = [&](const Intake& i) {
        char b[64];
        if (!i.ok) std::snprintf(b, sizeof b, "(%s)", i.why.c_str());
        else std::snprintf(b, sizeof b, "%6.2f%% %5.1f%% CPU", 100.0 * i.rate / (baud / 10.0), 100.0 * i.cpu);
        return std::string(b);
      };
      std::printf("%-11s %7d  %-22s %-22s %s\n", bench::KindName(kind), baud, show(typed).c_str(), show(flood).c_str(),
                  typed.ok && flood.ok ? (flood.cpu <= typed.cpu * 1.1 + 0.005 ? "no more (goal)" : "MORE") : "-");
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(root);
  return 0;
}
