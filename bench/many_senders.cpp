// Many nodes sending at once: N built doors (default 20), each a remote
// caller's at 115200 on its own node, all started together; each caller has
// a reader thread of its own that stamps every arrival, so each node's rate
// is exact however busy the others are. The rate is the bulletin's bytes up
// to the pause prompt over the time from its first byte to the prompt.
//
//   bench_many_senders [N]
//
// Goal: every node at least 99% of its line's 11520 characters a second.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/door_process.h"

namespace {

constexpr double kLineBytesPerSecond = 11520.0;

struct Arrival {
  double first = 0, prompt = 0;
  size_t bytes = 0;
};

// One caller: reads until the prompt has come, stamping each read.
Arrival Read(bench::DoorProcess& d) {
  Arrival a;
  char buf[65536];
  double deadline = bench::Now() + 60;
  while (bench::Now() < deadline) {
    pollfd p{d.caller, POLLIN, 0};
    ::poll(&p, 1, 50);
    ssize_t n = ::read(d.caller, buf, sizeof buf);
    double now = bench::Now();
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n <= 0) continue;
    if (d.received.empty()) a.first = now;
    d.received.append(buf, size_t(n));
    size_t at = d.received.find(bench::kPausePrompt);
    if (at != std::string::npos) {
      a.prompt = now;
      a.bytes = at + std::string(bench::kPausePrompt).size();
      break;
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = std::clamp(argc > 1 ? std::atoi(argv[1]) : 20, 1, 255);
  std::string root = (std::filesystem::temp_directory_path() / ("vistorg_senders_" + std::to_string(getpid()))).string();
  bench::BbsTree tree = bench::MakeBbsTree(root, false, 115200, nodes);
  std::vector<std::unique_ptr<bench::DoorProcess>> doors;
  for (int n = 1; n <= nodes; ++n) {
    auto d = std::make_unique<bench::DoorProcess>();
    std::string error;
    if (!bench::StartDoor(tree, n, bench::LineKind::Fd, *d, error)) {
      std::printf("node %d: %s\n", n, error.c_str());
      return 1;
    }
    doors.push_back(std::move(d));
  }
  std::vector<Arrival> arrivals(doors.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < doors.size(); ++i) readers.emplace_back([&, i] { arrivals[i] = Read(*doors[i]); });
  for (auto& t : readers) t.join();

  double worst = 1e9, sum = 0;
  int reached = 0;
  for (const Arrival& a : arrivals) {
    if (a.bytes == 0 || a.prompt <= a.first) continue;
    double share = 100.0 * double(a.bytes - 1) / (a.prompt - a.first) / kLineBytesPerSecond;
    worst = std::min(worst, share);
    sum += share;
    ++reached;
  }
  std::printf("%d doors sending the bulletin at 115200 at once (%zu bytes each to the prompt):\n", nodes,
              arrivals.empty() ? size_t(0) : arrivals[0].bytes);
  if (reached < nodes) std::printf("  %d of %d callers never saw the prompt\n", nodes - reached, nodes);
  if (reached > 0)
    std::printf("  slowest node  %6.2f%% of the line   mean %6.2f%%   (goal: each at least 99%%) %s\n", worst,
                sum / reached, worst >= 99 && reached == nodes ? "met" : "NOT MET");
  for (auto& d : doors) d->WriteAll("\r", 1);
  for (auto& d : doors) d->Finish(10);
  std::filesystem::remove_all(root);
  return 0;
}
