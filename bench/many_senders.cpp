// Many nodes sending at once: N built doors (default 20), each a remote
// caller's at 115200 on its own node, all started together; each caller has
// a reader thread of its own that stamps every arrival, so each node's rate
// is exact however busy the others are. The rate is the bulletin's bytes up
// to the pause prompt over the time from its first byte to the prompt; the
// first kSettleBytes are left out of the timing (the door's start, reading
// its files while nineteen others do, can hold up its first line, and a
// late first byte would only flatter the rest).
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
constexpr size_t kSettleBytes = 512;

struct Arrival {
  double first = 0, prompt = 0;  // the read that passed kSettleBytes, and the prompt's
  size_t firstBytes = 0, bytes = 0;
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
    d.received.append(buf, size_t(n));
    if (a.first == 0 && d.received.size() >= kSettleBytes) {
      a.first = now;
      a.firstBytes = d.received.size();
    }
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
  if (!bench::StartDoors(tree, nodes, doors)) return 1;
  std::vector<Arrival> arrivals(doors.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < doors.size(); ++i) readers.emplace_back([&, i] { arrivals[i] = Read(*doors[i]); });
  for (auto& t : readers) t.join();

  double worst = 1e9, sum = 0;
  int reached = 0;
  for (const Arrival& a : arrivals) {
    if (a.bytes <= a.firstBytes || a.prompt <= a.first) continue;
    double share = 100.0 * double(a.bytes - a.firstBytes) / (a.prompt - a.first) / kLineBytesPerSecond;
    if (getenv("SHOW")) std::printf("  node: %.2f%% (%.1f ms)\n", share, (a.prompt - a.first) * 1000);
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
