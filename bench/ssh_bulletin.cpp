// An SSH caller's bulletin through `sysx serve --ssh` at 115200: the door's
// bytes as they arrive at the client, after libssh's encryption on both
// sides and serve's pump between the session and the door's socket pair,
// against the line's 11520 characters a second. The same calls over rlogin
// (a pump without encryption) are the yardstick on the same machine at the
// same time.
//
//   bench_ssh_bulletin [CALLS]
//
// CALLS (default 10) callers each way, taking turns; each one's share of
// the line is the bulletin's bytes after its first read over the time from
// that read to the pause prompt (the bulletin lasts about 0.28 s, so a
// millisecond of the machine's scheduling is a third of a per cent).
// Goal: the SSH callers' mean at least 99%.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/ssh_serve.h"

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::string root =
      (std::filesystem::temp_directory_path() / ("bench-ssh-bulletin-" + std::to_string(getpid()))).string();
  bench::BbsTree tree = bench::MakeServeTree(root, 2);  // the last call's node may not be free yet
  struct Figures {
    const char* way;
    int done = 0, failed = 0;
    double low = 1e9, sum = 0;
  } ways[2] = {{"ssh"}, {"rlogin"}};
  {
    bench::ServeRun serve(tree, {});
    if (!serve.Ready()) {
      std::fprintf(stderr, "serve did not start:\n%s\n", serve.log.c_str());
      return 1;
    }
    for (int i = 0; i < calls; ++i) {
      for (Figures& f : ways) {
        bench::CallTimes t = f.way[0] == 's' ? bench::SshCall(serve.sshPort, "Bench Caller")
                                             : bench::RloginCall(serve.rloginPort, "Bench Caller");
        // The node is free again once serve has logged the call.
        serve.WaitFor("\"Bench Caller\"", 10);
        serve.log.clear();
        if (!t.error.empty()) {
          std::printf("  %s call %d: %s\n", f.way, i + 1, t.error.c_str());
          ++f.failed;
          continue;
        }
        double share = bench::LineShare(t);
        if (getenv("SHOW")) std::printf("  %s call %d: %.2f%%\n", f.way, i + 1, share);
        ++f.done;
        f.low = std::min(f.low, share);
        f.sum += share;
      }
    }
  }
  std::filesystem::remove_all(root);
  for (const Figures& f : ways)
    if (f.done > 0)
      std::printf("%-6s caller's bulletin at 115200 (%d calls): mean %.2f%%, slowest %.2f%% of the line%s\n", f.way,
                  f.done, f.sum / f.done, f.low, f.way[0] == 's' ? " (goal: mean 99%)" : "");
  return ways[0].failed + ways[1].failed ? 1 : 0;
}
