// Web callers at once: N WebSocket clients (default 100) call the built
// `sysx serve --web` on loopback together, each on a node of its own at
// 115200 bps, as the page would: the page's subprotocol, its Origin, the
// name at the prompt. Each one's bulletin rate is the rate he received his
// door's bytes at after its first 512, up to the pause prompt: the slope of
// his bytes against the time of each frame (bench::ReceivedShare; the
// figure from the first and last of those frames alone is shown beside it).
// With every caller at its prompt, serve's memory for each web caller is
// read: the proportional set size of serve's processes for the caller (the
// caller's process with the dialog, and the sandboxed opening beneath it
// with the WebSocket and the pump; the door, the program of its own
// beside the opening, is counted apart), and the CPU each process had and how long its threads waited in
// the run queue for a core (/proc/PID/task/*/schedstat), which tells a
// board whose cores are saturated from one that is not.
//
//   bench_web_callers [N] [CORES]
//
// serve and its doors run on CORES (default 3) of the machine's cores, as a
// small board's host would run them; the callers on the rest (on all of
// them when there is no other).
//
// Goals: every caller at least 99% of its line; memory is reported.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/web_client.h"

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  std::string root = std::filesystem::temp_directory_path() / ("vistorg-web-callers-" + std::to_string(::getpid()));
  bench::BbsTree tree = bench::MakeServeTree(root, n);
  std::string room = std::to_string(2 * n + 8);
  int cores = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  bench::CoreSplit split(cores);
  split.ForServe();
  bench::ServeRun serve(tree, {"--web", "127.0.0.1:0", "--max-callers", room, "--max-per-address", room,
                               "--max-openings-per-address", room});
  split.ForCallers();
  int port = serve.PortAfter(" web on 127.0.0.1:");
  if (!serve.Ready() || port == 0) {
    std::fprintf(stderr, "bench_web_callers: serve did not start\n%s", serve.log.c_str());
    return 1;
  }

  bench::WebClients clients(port);
  std::vector<bench::WebCaller> callers(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    callers[size_t(i)].name = "Web caller " + std::to_string(i + 1);
    callers[size_t(i)].connection = clients.Connect({});
  }
  auto all = [&](auto done) { return std::all_of(callers.begin(), callers.end(), done); };
  bool prompted = clients.Until([&] {
    for (auto& c : callers) c.Step(clients);
    return all([&](bench::WebCaller& c) { return c.prompted || clients.At(c.connection).closed || clients.At(c.connection).failed; });
  }, 120000);

  long callerPss = 0, callerPrivate = 0, doorPss = 0;
  int callerCount = 0, callerProcesses = 0, doorCount = 0;
  bench::SchedTimes callerSched, doorSched;
  const std::filesystem::path door = bench::DoorProgram();
  for (pid_t p : bench::ChildrenOf(serve.pid)) {
    ++callerCount;
    std::vector<pid_t> serves = {p};
    for (pid_t d : bench::ChildrenOf(p)) {
      std::error_code ec;
      if (std::filesystem::equivalent(std::filesystem::read_symlink("/proc/" + std::to_string(d) + "/exe", ec), door, ec)) {
        doorPss += bench::SmapsKiB(d);
        doorSched.Add(d);
        ++doorCount;
      } else {
        serves.push_back(d);
      }
    }
    for (pid_t s : serves) {
      callerPss += bench::SmapsKiB(s);
      callerPrivate += bench::SmapsKiB(s, "Private_Dirty:");
      callerSched.Add(s);
      ++callerProcesses;
    }
  }
  long servePss = bench::SmapsKiB(serve.pid);

  for (auto& c : callers) clients.Send(c.connection, " ");
  clients.Until([&] { return all([&](bench::WebCaller& c) { return clients.At(c.connection).closed || clients.At(c.connection).failed; }); }, 60000);

  std::vector<double> shares, twoFrame;
  int missing = 0;
  for (auto& c : callers) {
    if (!c.prompted) {
      ++missing;
      if (missing <= 3) {
        const std::string& got = clients.At(c.connection).received;
        const bench::WebClients::Connection& k = clients.At(c.connection);
        std::printf("  %s did not reach the prompt (%s%s, close %d %s): %s\n", c.name.c_str(),
                    k.failed ? "failed: " : "", k.error.c_str(), k.closeCode, k.closeReason.c_str(),
                    got.substr(got.size() > 200 ? got.size() - 200 : 0).c_str());
      }
      continue;
    }
    shares.push_back(bench::ReceivedShare(c.times, bench::SettledFrom(c), 115200));
    twoFrame.push_back(bench::TwoArrivalShare(c.times, bench::SettledFrom(c), 115200));
  }
  std::sort(shares.begin(), shares.end());
  std::sort(twoFrame.begin(), twoFrame.end());
  double mean = 0;
  for (double s : shares) mean += s;
  if (!shares.empty()) mean /= double(shares.size());
  std::printf("web callers at once: %d, at their pause prompt: %zu%s\n", n, shares.size(),
              prompted ? "" : " (timed out)");
  if (!shares.empty())
    std::printf("bulletin rate, share of a 115200 line: slowest %.2f%%, median %.2f%%, mean %.2f%% (goal: each >= 99%%)\n",
                shares.front(), shares[shares.size() / 2], mean);
  if (!twoFrame.empty())
    std::printf("  from the first and last frame alone: slowest %.2f%%, median %.2f%%\n", twoFrame.front(),
                twoFrame[twoFrame.size() / 2]);
  if (callerCount > 0 && doorCount > 0)
    std::printf("CPU per web caller to its prompt: serve's processes %.1f ms, its door %.1f ms; waiting for a "
                "core: serve's processes %.1f ms, its door %.1f ms (the most %.1f ms)\n",
                callerSched.runMs / callerCount, doorSched.runMs / doorCount, callerSched.waitMs / callerCount,
                doorSched.waitMs / doorCount, doorSched.mostWaitMs);
  if (callerCount > 0)
    std::printf("memory per web caller: serve's processes %.0f KiB PSS, %.0f KiB their own (private dirty) "
                "(%d processes for %d callers); its door %.0f KiB PSS (%d); serve's main process %ld KiB PSS\n",
                double(callerPss) / callerCount, double(callerPrivate) / callerCount, callerProcesses, callerCount,
                doorCount ? double(doorPss) / doorCount : 0.0, doorCount, servePss);
  std::filesystem::remove_all(root);
  bool ok = missing == 0 && !shares.empty() && shares.front() >= 99.0;
  std::printf("%s\n", ok ? "goal met" : "goal NOT met");
  return 0;
}
