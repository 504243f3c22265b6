// An SSH caller's bulletin through `sysx serve --ssh` at 115200: the door's
// bytes as they arrive at the client, after libssh's encryption on both
// sides and serve's pump between the session and the door's socket pair,
// against the line's 11520 characters a second.
//
//   bench_ssh_bulletin [CALLS]
//
// CALLS (default 5) callers one after another; each one's share of the line
// is the bulletin's bytes after its first read over the time from that read
// to the pause prompt. Goal: every one at least 99%.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/ssh_serve.h"

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string root = (std::filesystem::temp_directory_path() / ("bench-ssh-bulletin-" + std::to_string(getpid()))).string();
  bench::BbsTree tree = bench::MakeServeTree(root, 2);  // the last call's node may not be free yet
  int failed = 0;
  double low = 1e9, sum = 0;
  {
    bench::ServeRun serve(tree, {});
    if (!serve.Ready()) {
      std::fprintf(stderr, "serve did not start:\n%s\n", serve.log.c_str());
      return 1;
    }
    for (int i = 0; i < calls; ++i) {
      bench::CallTimes t = bench::SshCall(serve.sshPort, "Bench Caller");
      // The node is free again once serve has logged the call.
      serve.WaitFor("\"Bench Caller\"", 10);
      serve.log.clear();
      if (!t.error.empty()) {
        std::printf("  call %d: %s\n", i + 1, t.error.c_str());
        ++failed;
        continue;
      }
      double share = bench::LineShare(t);
      std::printf("  call %d: %zu bytes, %.2f%% of the line\n", i + 1, t.promptEnd - t.doorStart, share);
      low = std::min(low, share);
      sum += share;
    }
  }
  std::filesystem::remove_all(root);
  if (failed == calls) return 1;
  std::printf("SSH caller's bulletin at 115200: slowest %.2f%%, mean %.2f%% of the line (goal 99%%)%s\n", low,
              sum / (calls - failed), failed ? ", some calls failed" : "");
  return failed ? 1 : 0;
}
