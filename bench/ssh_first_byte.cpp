// How soon a caller sees the door: the time from the TCP connection to the
// door's first byte at the client, over SSH (key exchange, login, the
// terminal's requests, serve's dialog) and over rlogin (the opening), on
// loopback through the built `sysx serve`.
//
//   bench_ssh_first_byte [CALLS]
//
// CALLS (default 10) calls each way, one after another; the median and the
// slowest. serve waits 150 ms after its welcome line before it starts the
// door (for a client's late bytes), which is part of both figures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "bench/ssh_serve.h"

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::string root =
      (std::filesystem::temp_directory_path() / ("bench-ssh-first-byte-" + std::to_string(getpid()))).string();
  bench::BbsTree tree = bench::MakeServeTree(root, 2);  // the last call's node may not be free yet
  int failed = 0;
  {
    bench::ServeRun serve(tree, {});
    if (!serve.Ready()) {
      std::fprintf(stderr, "serve did not start:\n%s\n", serve.log.c_str());
      return 1;
    }
    struct Way {
      const char* name;
      std::function<bench::CallTimes()> call;
    } ways[] = {{"ssh", [&] { return bench::SshCall(serve.sshPort, "Bench Caller"); }},
                {"rlogin", [&] { return bench::RloginCall(serve.rloginPort, "Bench Caller"); }}};
    for (const Way& w : ways) {
      std::vector<double> ms;
      for (int i = 0; i < calls; ++i) {
        bench::CallTimes t = w.call();
        serve.WaitFor("\"Bench Caller\"", 10);
        serve.log.clear();
        if (!t.error.empty() || t.doorFirst == 0) {
          std::printf("  %s call %d: %s\n", w.name, i + 1, t.error.c_str());
          ++failed;
          continue;
        }
        ms.push_back((t.doorFirst - t.connect) * 1000);
      }
      if (ms.empty()) continue;
      std::sort(ms.begin(), ms.end());
      std::printf("%-6s TCP connect to the door's first byte: median %.0f ms, slowest %.0f ms (%zu calls)\n", w.name,
                  ms[ms.size() / 2], ms.back(), ms.size());
    }
  }
  std::filesystem::remove_all(root);
  return failed ? 1 : 0;
}
