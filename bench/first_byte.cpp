// How soon a caller sees the door: the time from the TCP connection to the
// door's first byte at the client, on each way in through the built
// `sysx serve`, beside what a sysop would otherwise put in front of the
// door, called turn about in the same run:
//
//   telnet  serve --listen (negotiation, terminal type, name prompt)
//           against socat handing each connection to `sysx door --stdio`
//   rlogin  serve --rlogin (the opening), against the same socat
//   ssh     serve --ssh (key exchange, guest login, pty, shell), against
//           Debian's sshd with ForceCommand running `sysx door --stdio`
//   web     serve --web (the page's WebSocket), against websockify in
//           front of serve --listen
//
//   bench_first_byte [CALLS]
//
// CALLS (default 10) calls each way and each peer; the median and the
// slowest of each, and our median as a multiple of the peer's. The peers
// run on loopback, started and ended here; a peer whose program is not
// installed (scripts/install-deps.sh bench) is said so and left out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "bench/peers.h"
#include "bench/web_client.h"

namespace {

// A web caller from the connection to the pause prompt; through websockify
// its frames carry serve's telnet, which a telnet client answers.
bench::CallTimes WebCall(int port, bool throughWebsockify) {
  bench::WebClients clients(port);
  bench::WebClients::Call call;
  if (throughWebsockify) {
    call.protocol = "binary";
    call.path = "/";
  }
  bench::WebCaller w;
  w.name = "Bench Caller";
  w.times.connect = bench::Now();
  w.connection = clients.Connect(call);
  bench::TelnetClient telnet(w.name);
  std::string plain;
  size_t frames = 0;
  bool done = clients.Until(
      [&] {
        bench::WebClients::Connection& c = clients.At(w.connection);
        if (c.failed || c.closed) return true;
        if (!throughWebsockify) return w.Step(clients);
        size_t end = frames == 0 ? 0 : c.arrivalEnds[frames - 1];
        for (; frames < c.arrivals.size(); ++frames) {
          std::string reply;
          std::string data = telnet.Take(c.received.data() + end, c.arrivalEnds[frames] - end, reply);
          end = c.arrivalEnds[frames];
          if (!reply.empty()) clients.Send(w.connection, reply);
          if (bench::TakeArrival(w.times, data.data(), data.size(), c.arrivals[frames])) return true;
        }
        return false;
      },
      30000);
  bench::WebClients::Connection& c = clients.At(w.connection);
  if (!done || w.times.doorFirst == 0) w.times.error = c.failed ? c.error : "no door's first byte";
  if (c.open) {
    clients.Send(w.connection, " ");
    clients.Until([&] { return clients.At(w.connection).closed; }, 5000);
  }
  return w.times;
}

struct Figure {
  std::vector<double> ms;
  int failed = 0;
  double Median() const { return ms.empty() ? 0 : ms[ms.size() / 2]; }
  void Take(const bench::CallTimes& t, const char* what) {
    if (!t.error.empty() || t.doorFirst == 0) {
      std::printf("  %s: %s\n", what, t.error.empty() ? "no first byte" : t.error.c_str());
      ++failed;
      return;
    }
    ms.push_back((t.doorFirst - t.connect) * 1000);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::string root =
      (std::filesystem::temp_directory_path() / ("bench-first-byte-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(root);
  bench::BbsTree tree = bench::MakeServeTree(root + "/serve", 2);  // the last call's node may not be free yet
  int failed = 0;
  {
    bench::ServeRun serve(tree, {"--web", "127.0.0.1:0"});
    if (!serve.Ready()) {
      std::fprintf(stderr, "serve did not start:\n%s\n", serve.log.c_str());
      return 1;
    }
    int webPort = serve.PortAfter(" web on 127.0.0.1:");
    bench::Peers peers(root + "/peers", serve.telnetPort);
    struct Way {
      const char* name;
      const char* peerName;
      std::function<bench::CallTimes()> ours, peer;
      Figure a = {}, b = {};
    };
    std::vector<Way> ways = {
        {"telnet", "socat + sysx door --stdio", [&] { return bench::TelnetCall(serve.telnetPort, "Bench Caller"); },
         peers.socatPort ? std::function<bench::CallTimes()>([&] { return bench::PlainCall(peers.socatPort); })
                         : nullptr},
        {"rlogin", "socat + sysx door --stdio", [&] { return bench::RloginCall(serve.rloginPort, "Bench Caller"); },
         peers.socatPort ? std::function<bench::CallTimes()>([&] { return bench::PlainCall(peers.socatPort); })
                         : nullptr},
        {"ssh", "sshd, ForceCommand sysx door --stdio",
         [&] { return bench::SshCall(serve.sshPort, "Bench Caller"); },
         peers.sshdPort ? std::function<bench::CallTimes()>([&] {
           return bench::SshCall(peers.sshdPort, peers.sshUser, 60, peers.sshKey, true);
         })
                        : nullptr},
        {"web", "websockify + serve --listen", [&] { return WebCall(webPort, false); },
         peers.websockifyPort ? std::function<bench::CallTimes()>([&] { return WebCall(peers.websockifyPort, true); })
                              : nullptr},
    };
    for (const std::string& why : peers.missing) std::printf("peer left out: %s\n", why.c_str());
    // A first call each, unmeasured: the programs' pages into memory, the
    // bridge's tree made.
    for (Way& w : ways) {
      w.ours();
      if (w.peer) w.peer();
      serve.log.clear();
    }
    for (int i = 0; i < calls; ++i) {
      for (Way& w : ways) {
        w.a.Take(w.ours(), w.name);
        serve.WaitFor("\"Bench Caller\"", 10);
        serve.log.clear();
        if (w.peer) w.b.Take(w.peer(), w.peerName);
        serve.log.clear();
      }
    }
    std::printf("TCP connect to the door's first byte, median (slowest) of %d calls each, turn about:\n", calls);
    for (Way& w : ways) {
      std::sort(w.a.ms.begin(), w.a.ms.end());
      std::sort(w.b.ms.begin(), w.b.ms.end());
      failed += w.a.failed + w.b.failed;
      if (w.a.ms.empty()) continue;
      std::printf("  %-6s %6.1f ms (%6.1f)", w.name, w.a.Median(), w.a.ms.back());
      if (!w.b.ms.empty()) {
        double ratio = w.a.Median() / w.b.Median();
        std::printf("   %s %6.1f ms (%6.1f): %.2fx, %s", w.peerName, w.b.Median(), w.b.ms.back(), ratio,
                    ratio <= 1 ? "ahead" : "behind");
      }
      std::printf("\n");
    }
  }
  std::filesystem::remove_all(root);
  return failed ? 1 : 0;
}
