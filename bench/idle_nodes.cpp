// What a board full of idle nodes costs: N built doors (default 1000), each a
// remote caller's on its own node (a tree of 255 nodes at most, as many
// trees as it takes), all waiting at the pause prompt, pinned to
// two cores as a small host would run them. Their processor time over a
// window of SECONDS (default 10), all together, and the largest peak resident
// set among them.
//
//   bench_idle_nodes [N] [SECONDS]
//
// Goals: all N together under 5% of one core; each under 4 MiB peak RSS.
// For comparison it also measures the host's own floor: N processes that do
// nothing but wait on a socket and a pipe a tick at a time, as an idle door
// must, on the same two cores.
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/door_process.h"

extern char** environ;

namespace {

// The floor: a wait per BIOS tick on two descriptors, and nothing else.
[[noreturn]] void Sleeper() {
  int sv[2], p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || ::pipe(p) != 0) std::exit(1);
  pollfd fds[2] = {{sv[0], POLLIN, 0}, {p[0], POLLIN, 0}};
  for (;;) {
    timespec tick{0, 54925494};
    ::ppoll(fds, 2, &tick, nullptr);
  }
}

// CPU of `count` sleepers on the cores the bench runs on, over `seconds`.
double FloorShare(const char* self, int count, double seconds) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    char arg[] = "--sleeper";
    char* argv[] = {const_cast<char*>(self), arg, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0) pids.push_back(pid);
  }
  ::usleep(500000);
  auto cpu = [&] {
    double sum = 0;
    for (pid_t p : pids) sum += bench::ProcessCpuSeconds(p);
    return sum;
  };
  double c0 = cpu(), t0 = bench::Now();
  ::usleep(useconds_t(seconds * 1e6));
  double c1 = cpu(), t1 = bench::Now();
  for (pid_t p : pids) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  return 100.0 * (c1 - c0) / (t1 - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--sleeper") Sleeper();
  int nodes = argc > 1 ? std::atoi(argv[1]) : 1000;
  double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  nodes = std::clamp(nodes, 1, 4000);
  if (seconds <= 0) seconds = 10.0;
  std::string root = (std::filesystem::temp_directory_path() / ("vistorg_idle_nodes_" + std::to_string(getpid()))).string();
  std::vector<bench::BbsTree> trees;
  for (int left = nodes, k = 0; left > 0; left -= 255, ++k) {
    std::filesystem::create_directories(root);
    trees.push_back(bench::MakeBbsTree(root + "/" + std::to_string(k), false, 115200, std::min(left, 255)));
  }

  // The doors inherit the two cores.
  cpu_set_t two;
  CPU_ZERO(&two);
  int pinned = 0;
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  for (int c = 0; c < CPU_SETSIZE && pinned < 2; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &two);
      ++pinned;
    }
  sched_setaffinity(0, sizeof two, &two);

  std::vector<std::unique_ptr<bench::DoorProcess>> doors;
  for (size_t k = 0; k < trees.size(); ++k)
    if (!bench::StartDoors(trees[k], std::min(255, nodes - int(k) * 255), doors)) return 1;
  sched_setaffinity(0, sizeof all, &all);  // the callers' side may use the rest

  // Every caller reads its bulletin up to the pause prompt.
  double deadline = bench::Now() + 60;
  size_t waiting = doors.size();
  std::vector<bool> atPrompt(doors.size(), false);
  while (waiting > 0 && bench::Now() < deadline) {
    std::vector<pollfd> fds;
    for (auto& d : doors) fds.push_back({d->caller, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 50);
    for (size_t i = 0; i < doors.size(); ++i) {
      if (atPrompt[i]) continue;
      doors[i]->ReadSome();
      if (doors[i]->received.find(bench::kPausePrompt) != std::string::npos) {
        atPrompt[i] = true;
        --waiting;
      }
    }
  }
  if (waiting > 0) {
    std::printf("%zu of %d doors never reached the pause prompt\n", waiting, nodes);
    return 1;
  }
  ::usleep(500000);  // the prompt's last colours, then quiet

  auto totalCpu = [&] {
    double sum = 0;
    for (auto& d : doors) sum += bench::ProcessCpuSeconds(d->pid);
    return sum;
  };
  double c0 = totalCpu(), t0 = bench::Now();
  while (bench::Now() - t0 < seconds) {
    ::usleep(100000);
    for (auto& d : doors) d->ReadSome();  // nothing should come; keep the lines drained
  }
  double c1 = totalCpu(), t1 = bench::Now();
  long peak = 0;
  for (auto& d : doors) peak = std::max(peak, bench::PeakRssKiB(d->pid));

  double share = 100.0 * (c1 - c0) / (t1 - t0);
  for (auto& d : doors) d->WriteAll("\r", 1);
  for (auto& d : doors) d->Finish(10);
  sched_setaffinity(0, sizeof two, &two);
  double floor = FloorShare(argv[0], nodes, seconds);
  sched_setaffinity(0, sizeof all, &all);
  std::printf("%d idle doors at the pause prompt on 2 cores, %.1f s:\n", nodes, t1 - t0);
  std::printf("  all together  %6.2f%% of one core   (goal: under 5%%)   %s\n", share, share < 5 ? "met" : "NOT MET");
  std::printf("  largest peak  %6.2f MiB RSS        (goal: under 4 MiB) %s\n", double(peak) / 1024,
              peak < 4096 ? "met" : "NOT MET");
  std::printf("  the host's floor: %d processes that only wait a tick at a time cost %.2f%% of one core\n", nodes,
              floor);
  std::filesystem::remove_all(root);
  return 0;
}
