// The front door under a flood, as a board on the internet meets one: the
// built `sysx serve` on every way in (telnet, SSH, rlogin, web), CONNS
// silent connections on each (default 200) from 50 loopback addresses
// (127.0.0.10 to 127.0.0.59), and one more address (127.0.0.99) that
// connects RATE times a second (default 50) and goes, for the whole run.
// Meanwhile a caller on each way in logs in from 127.0.0.1 and reads the
// bulletin at 115200; each one's share of the line is its bulletin's bytes
// after the first read over the time to the pause prompt. serve's main
// process is watched throughout: its processor time, its descriptors and
// its memory, and how many processes it has; and for 5 s after the calls,
// with the flood held and the knocks going on, its processor time again.
// The memory of all its processes, the callers' and their sandboxed
// openings', is summed while nobody calls.
//
//   bench_front_door_flood [CONNS] [RATE]
//
// Goals: each caller at least 99% of the line; serve's main process
// bounded (its figures are reported).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/ssh_serve.h"
#include "bench/web_client.h"

namespace {

// A connection from a loopback address that says nothing; -1 when it
// cannot be made.
int Silent(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &b.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int CountFds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The most of serve's main process seen while it is watched, and of all
// its processes (the callers' and, under them, their sandboxed openings):
// how many, and their proportional set sizes summed, each shared page
// counted once in all. All of them are looked at only while no caller
// calls: reading every process's memory map takes time on the callers'
// cores.
struct Watch {
  int fds = 0, processes = 0, all = 0;
  long rssKiB = 0, allPssKiB = 0;
  void Look(pid_t pid, bool everyProcess = false) {
    fds = std::max(fds, CountFds(pid));
    processes = std::max(processes, int(bench::ChildrenOf(pid).size()));
    rssKiB = std::max(rssKiB, bench::SmapsKiB(pid, "Rss:"));
    if (!everyProcess) return;
    std::vector<pid_t> tree{pid};
    long pss = 0;
    for (size_t i = 0; i < tree.size(); ++i) {
      pss += bench::SmapsKiB(tree[i], "Pss:");
      for (pid_t c : bench::ChildrenOf(tree[i])) tree.push_back(c);
    }
    all = std::max(all, int(tree.size()) - 1);
    allPssKiB = std::max(allPssKiB, pss);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int conns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  double rate = argc > 2 ? std::atof(argv[2]) : 50;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  std::string root =
      (std::filesystem::temp_directory_path() / ("vistorg-front-door-flood-" + std::to_string(::getpid()))).string();
  bench::BbsTree tree = bench::MakeServeTree(root, 4);
  bench::ServeRun serve(tree, {"--web", "127.0.0.1:0"});
  int telnet = serve.PortAfter(" on 127.0.0.1:"), web = serve.PortAfter(" web on 127.0.0.1:");
  if (!serve.Ready() || telnet == 0 || web == 0) {
    std::fprintf(stderr, "bench_front_door_flood: serve did not start\n%s", serve.log.c_str());
    return 1;
  }
  Watch before;
  before.Look(serve.pid, true);

  // The hammering address, for the whole run.
  std::atomic<bool> stop{false};
  std::atomic<long> knocks{0};
  std::thread hammer([&] {
    double start = bench::Now();
    while (!stop) {
      while (knocks < long((bench::Now() - start) * rate)) {
        int fd = Silent(telnet, "127.0.0.99");
        if (fd >= 0) ::close(fd);
        ++knocks;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  double start = bench::Now();
  double cpuBefore = bench::ProcessCpuSeconds(serve.pid);
  std::vector<int> silent;
  int ports[] = {telnet, serve.sshPort, serve.rloginPort, web};
  for (int i = 0; i < conns; ++i)
    for (int port : ports) {
      int fd = Silent(port, "127.0.0." + std::to_string(10 + i % 50));
      if (fd >= 0) silent.push_back(fd);
    }
  Watch during;
  for (double end = bench::Now() + 1; bench::Now() < end;) {
    serve.ReadLog(50);
    during.Look(serve.pid, true);
  }

  // A caller on each way in, all at once, while the flood holds on.
  bench::CallTimes times[4];
  std::thread callers[] = {
      std::thread([&] { times[0] = bench::TelnetCall(telnet, "Telnet Flood Caller"); }),
      std::thread([&] { times[1] = bench::SshCall(serve.sshPort, "Ssh Flood Caller"); }),
      std::thread([&] { times[2] = bench::RloginCall(serve.rloginPort, "Rlogin Flood Caller"); }),
      std::thread([&] {
        bench::WebClients clients(web);
        bench::WebCaller caller;
        caller.name = "Web Flood Caller";
        caller.connection = clients.Connect({});
        clients.Until([&] { return caller.Step(clients); }, 60000);
        if (caller.prompted) clients.Send(caller.connection, " ");
        clients.Until([&] { return clients.At(caller.connection).closed; }, 5000);
        times[3] = caller.times;
        if (!caller.prompted) times[3].error = "no pause prompt";
      }),
  };
  std::atomic<bool> called{false};
  std::thread watcher([&] {
    while (!called) {
      during.Look(serve.pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (std::thread& t : callers) t.join();
  called = true;
  watcher.join();
  double seconds = bench::Now() - start;
  double cpu = bench::ProcessCpuSeconds(serve.pid) - cpuBefore;
  // Then the flood held on and the knocks going on, with nobody calling:
  // what the board costs while it is besieged.
  double holdStart = bench::Now(), holdCpu = bench::ProcessCpuSeconds(serve.pid);
  for (double end = holdStart + 5; bench::Now() < end;) {
    serve.ReadLog(50);
    during.Look(serve.pid, true);
  }
  double held = bench::Now() - holdStart;
  holdCpu = bench::ProcessCpuSeconds(serve.pid) - holdCpu;
  stop = true;
  hammer.join();
  for (int i = 0; i < 20; ++i) serve.ReadLog(50);

  size_t opened = silent.size();
  for (int fd : silent) ::close(fd);
  auto lines = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = serve.log.find(what); at != std::string::npos; at = serve.log.find(what, at + 1)) ++n;
    return n;
  };
  std::printf("flood: %zu silent connections (%d per way in, from 50 addresses), %ld knocks from 127.0.0.99 at "
              "%.0f a second over %.1f s\n",
              opened, conns, long(knocks), rate, seconds + held);
  std::printf("serve's log: %zu openings dropped, %zu bans, %zu busy lines\n", lines("opening dropped"),
              lines("ban: 127.0.0.99 banned"), lines("busy: "));
  std::printf("serve's main process: %.1f%% of a core while the flood came and the callers called, %.2f%% in the "
              "%.0f s after with the flood held and the knocks going on\n",
              100.0 * cpu / seconds, 100.0 * holdCpu / held, held);
  std::printf("serve's main process: at most %d descriptors (%d before), %ld KiB resident (%ld "
              "before); at most %d processes of its own\n",
              during.fds, before.fds, during.rssKiB, before.rssKiB, during.processes);
  std::printf("all of serve's processes: at most %d beside the main one, %ld KiB in all (proportional set size; "
              "%ld before)\n",
              during.all, during.allPssKiB, before.allPssKiB);
  const char* ways[] = {"telnet", "ssh", "rlogin", "web"};
  bool ok = true;
  for (int w = 0; w < 4; ++w) {
    if (!times[w].error.empty()) {
      std::printf("%-6s caller: %s\n", ways[w], times[w].error.c_str());
      ok = false;
      continue;
    }
    double share = bench::LineShare(times[w]);
    std::printf("%-6s caller's bulletin at 115200 during the flood: %.2f%% of the line (goal: >= 99%%)\n", ways[w],
                share);
    ok = ok && share >= 99.0;
  }
  std::filesystem::remove_all(root);
  std::printf("%s\n", ok ? "goal met" : "goal NOT met");
  return 0;
}
