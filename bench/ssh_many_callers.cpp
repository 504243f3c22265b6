// Many SSH callers at once: N (default 50) clients connect to `sysx serve
// --ssh` together, each on a thread of its own, and each must get through
// the key exchange and the login to the bulletin's pause prompt on a node
// of its own. Reports how many were served, how long the last one waited
// for its door's first byte, and the slowest bulletin's share of the line.
//
//   bench_ssh_many_callers [N]
//
// Goal: all N served.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/ssh_serve.h"

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::string root =
      (std::filesystem::temp_directory_path() / ("bench-ssh-many-" + std::to_string(getpid()))).string();
  bench::BbsTree tree = bench::MakeServeTree(root, n);
  int served = 0;
  double lastFirst = 0, lowShare = 1e9;
  std::vector<std::string> errors;
  {
    std::string count = std::to_string(n);
    bench::ServeRun serve(tree, {"--max-callers", count, "--max-per-address", count, "--max-openings-per-address", count});
    if (!serve.Ready()) {
      std::fprintf(stderr, "serve did not start:\n%s\n", serve.log.c_str());
      return 1;
    }
    std::vector<bench::CallTimes> times(static_cast<size_t>(n));
    std::vector<std::thread> callers;
    double start = bench::Now();
    for (int i = 0; i < n; ++i)
      callers.emplace_back([&, i] { times[size_t(i)] = bench::SshCall(serve.sshPort, "Caller " + std::to_string(i + 1), 120); });
    for (auto& t : callers) t.join();
    for (const auto& t : times) {
      if (!t.error.empty()) {
        errors.push_back(t.error);
        continue;
      }
      ++served;
      lastFirst = std::max(lastFirst, t.doorFirst - start);
      lowShare = std::min(lowShare, bench::LineShare(t));
    }
  }
  std::filesystem::remove_all(root);
  std::printf("%d SSH callers at once: %d served (goal all); the last door's first byte %.2f s after the start, "
              "slowest bulletin %.2f%% of the line\n",
              n, served, lastFirst, served ? lowShare : 0.0);
  for (size_t i = 0; i < errors.size() && i < 5; ++i) std::printf("  not served: %s\n", errors[i].c_str());
  return served == n ? 0 : 1;
}
