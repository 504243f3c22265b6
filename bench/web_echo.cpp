// A key and its echo in a chat, through the web way in: a WebSocket client
// calls the built `sysx serve --web` on loopback as the page does, the
// sysop opens a chat (F1 through the door's console socket), and the
// caller types; each key goes WebSocket -> serve's pump -> the door, whose
// chat echoes it back the same way. The time is from the key's frame
// handed to libwebsockets to the echo's frame handed back.
//
//   bench_web_echo [KEYS]
//
// Goals: median under 5 ms, 99th percentile under 10 ms.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bbs/console/console_paths.h"
#include "bench/web_client.h"
#include "edges/console_protocol.h"

namespace console = pc::host::console;

int main(int argc, char** argv) {
  int keys = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
  std::string root = std::filesystem::temp_directory_path() / ("vistorg-web-echo-" + std::to_string(::getpid()));
  bench::BbsTree tree = bench::MakeServeTree(root, 1);
  bench::ServeRun serve(tree, {"--web", "127.0.0.1:0"});
  int port = serve.PortAfter(" web on 127.0.0.1:");
  if (!serve.Ready() || port == 0) {
    std::fprintf(stderr, "bench_web_echo: serve did not start\n%s", serve.log.c_str());
    return 1;
  }
  bench::WebClients clients(port);
  bench::WebCaller caller;
  caller.name = "Echo Caller";
  caller.connection = clients.Connect({});
  if (!clients.Until([&] { return caller.Step(clients) || clients.At(caller.connection).closed; }, 30000)) {
    std::fprintf(stderr, "bench_web_echo: no pause prompt\n");
    return 1;
  }

  // The sysop's keyboard on the door's console: F1 opens the chat.
  int con = console::ConnectUnix(sysx::ConsoleSocket(root, 2)).Release();
  if (con < 0) {
    std::fprintf(stderr, "bench_web_echo: no console for node 2\n");
    return 1;
  }
  std::string out = console::HelloMessage(console::Mode::Keyboard);
  console::AppendMessage(out, console::msg::kKey, std::string("\0\x3b", 2));
  [[maybe_unused]] ssize_t w = ::write(con, out.data(), out.size());
  ::fcntl(con, F_SETFL, O_NONBLOCK);
  auto drainConsole = [&] {
    char buf[65536];
    while (::read(con, buf, sizeof buf) > 0) {
    }
  };
  bench::WebClients::Connection& c = clients.At(caller.connection);
  if (!clients.Until([&] { drainConsole(); return c.received.find("How can I help you?") != std::string::npos; }, 10000)) {
    std::fprintf(stderr, "bench_web_echo: the chat did not open\n");
    return 1;
  }
  clients.Until([&] { drainConsole(); return false; }, 300);

  std::vector<double> ms;
  for (int i = 0; i < keys; ++i) {
    bool enter = i % 50 == 49;
    char key = enter ? '\r' : char('a' + i % 26);
    size_t before = c.received.size();
    double start = bench::Now();
    clients.Send(caller.connection, std::string(1, key));
    bool echoed = clients.Until([&] { return c.received.find(key == '\r' ? '\n' : key, before) != std::string::npos; },
                                2000);
    if (!echoed || c.closed) break;
    double end = c.arrivals.back();
    if (!enter) ms.push_back((end - start) * 1000.0);
    drainConsole();
    clients.Until([&] { return false; }, 5);  // a pause, as between keys typed
  }
  clients.Send(caller.connection, "\rexit\r");
  clients.Until([&] { drainConsole(); return c.closed; }, 10000);
  ::close(con);
  std::filesystem::remove_all(root);

  if (ms.size() < 10) {
    std::fprintf(stderr, "bench_web_echo: only %zu echoes\n", ms.size());
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2], p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("web key to echo in a chat, %zu keys: median %.2f ms, 99th percentile %.2f ms, slowest %.2f ms "
              "(goals: under 5 and 10 ms)\n",
              ms.size(), median, p99, ms.back());
  std::printf("%s\n", median < 5 && p99 < 10 ? "goal met" : "goal NOT met");
  return 0;
}
