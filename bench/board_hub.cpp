// A hub's burst: N board callers (default 200) of one board, all from one
// address (loopback), arriving within a second at the built `sysx serve
// --rlogin`, each with the board's password and "[HUB]name", each on a node
// of its own at the speed its opening names (default 115200). Serve's cap
// per address stays at its default (4): a board's callers are held to the
// board's cap instead. Each caller's share of its line is the rate he
// received the bulletin at after his first read of it, up to the pause
// prompt: the slope of his bytes against the time of each read
// (bench::ReceivedShare; the figure from the first and last of those reads
// alone is shown beside it).
//
//   bench_board_hub [N] [SPEED] [plain]
//
// Goals: all N served; each at least 99% of its line. "plain" sends the
// same burst as callers of no board (with the address cap lifted), as the
// yardstick on the same machine.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/ssh_serve.h"

namespace {

// plain: the same caller as no board's (the yardstick: what the board's
// password check, node request and cap cost).
bench::CallTimes BoardCall(int port, const std::string& user, int speed, bool plain) {
  bench::CallTimes t;
  int fd = bench::ConnectLoopback(port, t);
  if (fd < 0) return t;
  std::string opening = std::string(1, '\0') + "hub-password" + '\0' + (plain ? "" : "[HUB]") + user + '\0' +
                        "ansi/" + std::to_string(speed) + '\0';
  [[maybe_unused]] ssize_t w = ::write(fd, opening.data(), opening.size());
  bench::ReadToPrompt(fd, t, 120, [](const char* p, size_t n) { return std::string(p, n); });
  // Serve's answer to a refusal is its first byte: 1.
  if (!t.got.empty() && t.got[0] == '\x01') t.error = "refused: " + t.got.substr(1, t.got.find('\r') - 1);
  ::close(fd);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  int speed = argc > 2 ? std::atoi(argv[2]) : 115200;
  bool plain = argc > 3 && std::string(argv[3]) == "plain";
  std::string root = (std::filesystem::temp_directory_path() / ("bench-board-hub-" + std::to_string(getpid()))).string();
  bench::BbsTree tree = bench::MakeServeTree(root, n);
  auto sysx = [](const std::vector<std::string>& args) {
    std::ostringstream out, err;
    return sysx::RunSysx(args, out, err) == sysx::kExitOk;
  };
  if (!sysx({"board", "add", root, "HUB", "--secret", "hub-password", "--from", "127.0.0.1", "--max",
             std::to_string(n), "--name", "The Hub"})) {
    std::fprintf(stderr, "bench_board_hub: sysx board add failed\n");
    return 1;
  }
  std::vector<bench::CallTimes> calls(static_cast<size_t>(n));
  int failed = 0;
  {
    std::vector<std::string> options = {"--max-callers", std::to_string(2 * n + 8)};
    if (plain) options.insert(options.end(), {"--max-per-address", std::to_string(2 * n + 8)});
    bench::ServeRun serve(tree, options);
    if (!serve.Ready()) {
      std::fprintf(stderr, "bench_board_hub: serve did not start\n%s", serve.log.c_str());
      return 1;
    }
    // Arrivals spread evenly over the first second.
    double start = bench::Now();
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < n; ++i)
      callers.emplace_back([&, i] {
        double at = start + double(i) / n;
        while (bench::Now() < at) std::this_thread::sleep_for(std::chrono::microseconds(200));
        calls[size_t(i)] = BoardCall(serve.rloginPort, "Hub caller " + std::to_string(i + 1), speed, plain);
        ++done;
      });
    double last = 0;
    while (done < n) serve.ReadLog(50);  // serve's log read as it comes, so none of it is dropped
    for (auto& c : callers) c.join();
    for (const auto& c : calls) last = std::max(last, c.connect - start);
    serve.WaitFor("\"Hub caller " + std::to_string(n) + "\"", 30);
    std::printf("%s from one address: %d, the last arriving %.2f s after the first\n",
                plain ? "callers of no board" : "board callers", n, last);
  }
  std::filesystem::remove_all(root);
  std::vector<double> shares, twoRead;
  for (int i = 0; i < n; ++i) {
    const bench::CallTimes& t = calls[size_t(i)];
    if (!t.error.empty()) {
      if (++failed <= 5) std::printf("  caller %d: %s\n", i + 1, t.error.c_str());
      continue;
    }
    shares.push_back(bench::ReceivedShare(t, t.doorStart + t.doorFirstBytes, speed));
    twoRead.push_back(bench::TwoArrivalShare(t, t.doorStart + t.doorFirstBytes, speed));
  }
  std::sort(shares.begin(), shares.end());
  std::sort(twoRead.begin(), twoRead.end());
  std::printf("served: %zu of %d (goal: all)\n", shares.size(), n);
  if (!shares.empty())
    std::printf("bulletin rate, share of a %d line: slowest %.2f%%, 5th percentile %.2f%%, median %.2f%%; %ld of %zu "
                "at 99%% or more (goal: each >= 99%%)\n",
                speed, shares.front(), shares[shares.size() / 20], shares[shares.size() / 2],
                long(shares.end() - std::lower_bound(shares.begin(), shares.end(), 99.0)), shares.size());
  if (!twoRead.empty())
    std::printf("  from the first and last read alone: slowest %.2f%%, median %.2f%%; %ld at 99%% or more\n",
                twoRead.front(), twoRead[twoRead.size() / 2],
                long(twoRead.end() - std::lower_bound(twoRead.begin(), twoRead.end(), 99.0)));
  if (!shares.empty() && shares.front() < 99.0) std::printf("  rate goal NOT MET on this machine now\n");
  // Only a caller not served fails the run: the rate is the machine's as
  // much as serve's (the "plain" burst shows how much).
  return failed == 0 ? 0 : 1;
}
