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
// serve runs on all of the machine's cores but one, the hub's side (one
// thread) on that one.
//
// Goals: all N served; each at least 99% of its line. "plain" sends the
// same burst as callers of no board (with the address cap lifted), as the
// yardstick on the same machine.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ssh_serve.h"

namespace {

// The hub's side: every caller's connection in one thread, as a hub's
// machine carries them, each reading its bulletin to the pause prompt and
// pressing Space there. One thread on poll, not a thread a caller: two
// hundred threads each woken for every burst of its bulletin took a good
// part of the cores serve runs on, and stamped their reads late when they
// waited for one. plain: the same callers as no board's (the yardstick:
// what the board's password check, node request and cap cost).
struct HubCaller {
  int fd = -1;
  bool started = false, prompted = false, done = false;
  bench::CallTimes t;
};

void CallAll(std::vector<HubCaller>& callers, bench::ServeRun& serve, int speed, bool plain, double start) {
  const size_t n = callers.size();
  size_t started = 0, done = 0;
  double limit = start + 120;
  std::vector<pollfd> fds;
  std::vector<size_t> whose;
  char buf[16384];
  while (done < n && bench::Now() < limit) {
    for (; started < n && bench::Now() >= start + double(started) / double(n); ++started) {
      HubCaller& c = callers[started];
      c.started = true;
      c.fd = bench::ConnectLoopback(serve.rloginPort, c.t);
      if (c.fd < 0) {
        c.done = true;
        ++done;
        continue;
      }
      std::string user = "Hub caller " + std::to_string(started + 1);
      std::string opening = std::string(1, '\0') + "hub-password" + '\0' + (plain ? "" : "[HUB]") + user + '\0' +
                            "ansi/" + std::to_string(speed) + '\0';
      [[maybe_unused]] ssize_t w = ::write(c.fd, opening.data(), opening.size());
    }
    fds.assign(1, pollfd{serve.out, POLLIN, 0});  // serve's log read as it comes, so none of it is dropped
    whose.assign(1, n);
    for (size_t i = 0; i < started; ++i)
      if (!callers[i].done) {
        fds.push_back({callers[i].fd, POLLIN, 0});
        whose.push_back(i);
      }
    double next = started < n ? start + double(started) / double(n) : bench::Now() + 0.1;
    int waitMs = int(std::clamp((next - bench::Now()) * 1000.0, 0.0, 100.0));
    if (::poll(fds.data(), fds.size(), waitMs) <= 0) continue;
    if (fds[0].revents) serve.ReadLog(0);
    for (size_t k = 1; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      HubCaller& c = callers[whose[k]];
      ssize_t got = ::read(c.fd, buf, sizeof buf);
      double now = bench::Now();
      if (got <= 0) {
        ::close(c.fd);
        c.done = true;
        ++done;
        continue;
      }
      if (!c.prompted && bench::TakeArrival(c.t, buf, size_t(got), now)) {
        c.prompted = true;
        [[maybe_unused]] ssize_t w = ::write(c.fd, " ", 1);
      }
    }
  }
  for (HubCaller& c : callers) {
    if (!c.done && c.fd >= 0) ::close(c.fd);
    if (!c.t.error.empty()) continue;
    // Serve's answer to a refusal is its first byte: 1.
    if (!c.t.got.empty() && c.t.got[0] == '\x01')
      c.t.error = "refused: " + c.t.got.substr(1, c.t.got.find('\r') - 1);
    else if (!c.prompted)
      c.t.error = c.started ? "no pause prompt" : "never called";
  }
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
  std::vector<HubCaller> callers(static_cast<size_t>(n));
  int failed = 0;
  {
    std::vector<std::string> options = {"--max-callers", std::to_string(2 * n + 8)};
    if (plain) options.insert(options.end(), {"--max-per-address", std::to_string(2 * n + 8)});
    bench::CoreSplit split(0);
    split.ForServe();
    bench::ServeRun serve(tree, options);
    split.ForCallers();
    if (!serve.Ready()) {
      std::fprintf(stderr, "bench_board_hub: serve did not start\n%s", serve.log.c_str());
      return 1;
    }
    // Arrivals spread evenly over the first second.
    double start = bench::Now();
    CallAll(callers, serve, speed, plain, start);
    double last = 0;
    for (const auto& c : callers) last = std::max(last, c.t.connect - start);
    serve.WaitFor("\"Hub caller " + std::to_string(n) + "\"", 30);
    std::printf("%s from one address: %d, the last arriving %.2f s after the first\n",
                plain ? "callers of no board" : "board callers", n, last);
  }
  std::filesystem::remove_all(root);
  std::vector<double> shares, twoRead;
  for (int i = 0; i < n; ++i) {
    const bench::CallTimes& t = callers[size_t(i)].t;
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
