// A flood of WebSocket handshakes and a caller already on line: one web
// caller of the built `sysx serve --web` on loopback reads its bulletin at
// 2400 bps (so that it takes longer than the flood), while another thread
// opens RATE WebSocket handshakes a second (default 1000) for SECONDS
// (default 10), each closed as soon as it is open, as a client that only
// knocks. Every one of them costs serve a process, a handshake and a
// turned-away caller. The caller's rate is the bytes it received during
// the flood over the flood's time.
//
//   bench_web_flood [SECONDS] [RATE]
//
// Goal: the caller on line keeps at least 99% of its line's rate.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/web_client.h"

namespace {

constexpr double kBaud = 2400;

struct FloodCount {
  std::atomic<long> started{0}, opened{0}, refused{0};
};

// Opens `rate` handshakes a second for `seconds`, at most kInFlight at once.
void Flood(int port, double seconds, double rate, FloodCount& count) {
  constexpr size_t kInFlight = 1000;
  bench::WebClients clients(port);
  std::vector<size_t> open;
  double start = bench::Now(), end = start + seconds;
  size_t next = 0;  // the first connection not known to be over
  while (bench::Now() < end) {
    long due = long((bench::Now() - start) * rate);
    while (count.started < due && size_t(count.started) - next < kInFlight) {
      clients.Connect({});
      ++count.started;
    }
    clients.ServiceOnce(1);
    for (size_t i = next; i < clients.Size(); ++i) {
      bench::WebClients::Connection& c = clients.At(i);
      if (c.counted) continue;
      if (c.open) {
        ++count.opened;
        c.counted = true;
        clients.Close(i);
      } else if (c.failed) {
        ++count.refused;
        c.counted = true;
      }
    }
    while (next < clients.Size() && (clients.At(next).closed || clients.At(next).failed)) ++next;
  }
  clients.Until([&] {
    while (next < clients.Size() && (clients.At(next).closed || clients.At(next).failed)) ++next;
    return next == clients.Size();
  }, 5000);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  double rate = argc > 2 ? std::atof(argv[2]) : 1000;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  std::string root = std::filesystem::temp_directory_path() / ("vistorg-web-flood-" + std::to_string(::getpid()));
  bench::BbsTree tree = bench::MakeServeTree(root, 1);
  bench::ServeRun serve(tree, {"--web", "127.0.0.1:0", "--baud", "2400"});
  int port = serve.PortAfter(" web on 127.0.0.1:");
  if (!serve.Ready() || port == 0) {
    std::fprintf(stderr, "bench_web_flood: serve did not start\n%s", serve.log.c_str());
    return 1;
  }
  bench::WebClients clients(port);
  bench::WebCaller caller;
  caller.name = "Caller On Line";
  caller.connection = clients.Connect({});
  // On line: the door has started sending.
  if (!clients.Until([&] {
        caller.Step(clients);
        return caller.times.doorFirst != 0;
      }, 30000)) {
    std::fprintf(stderr, "bench_web_flood: the caller's door did not start\n");
    return 1;
  }
  clients.Until([&] { caller.Step(clients); return false; }, 1000);

  FloodCount count;
  bench::WebClients::Connection& c = clients.At(caller.connection);
  size_t bytesBefore = c.received.size();
  double floodStart = bench::Now();
  std::thread flood(Flood, port, seconds, rate, std::ref(count));
  clients.Until([&] { caller.Step(clients); return bench::Now() >= floodStart + seconds; }, int(seconds * 1000) + 1000);
  double floodEnd = bench::Now();
  size_t bytesDuring = c.received.size() - bytesBefore;
  bool finishedEarly = caller.prompted;
  flood.join();
  clients.Until([&] { return caller.Step(clients); }, 30000);
  clients.Send(caller.connection, " ");
  clients.Until([&] { return c.closed; }, 10000);
  std::filesystem::remove_all(root);

  double share = 100.0 * double(bytesDuring) / (floodEnd - floodStart) / (kBaud / 10);
  std::printf("handshake flood: %ld started in %.1f s (%.0f a second asked), %ld opened, %ld refused or failed\n",
              long(count.started), seconds, rate, long(count.opened), long(count.refused));
  std::printf("caller on line at %.0f bps during the flood: %.2f%% of its line%s (goal: >= 99%%)\n", kBaud, share,
              finishedEarly ? " (its bulletin ended within the flood)" : "");
  std::printf("%s\n", share >= 99.0 && !finishedEarly ? "goal met" : "goal NOT met");
  return 0;
}
