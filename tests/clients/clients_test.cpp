// The programs callers really call in with, each driven in a tmux pane as a
// caller drives it: it calls sysx serve, gives a name, reads the bulletin of
// a board of nine calls and presses Space, and the door writes its drop
// file back. At the pause prompt the client's screen, cell by cell
// (characters and colours, as tmux shows them), is the door's own screen
// as its console socket tells it: the caller's rows 1-23 are the door's
// window, rows 3-25 under the sysop's status bar.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <sstream>

#include "edges/cp437_utf8.h"
#include "tests/e2e/door_console.h"
#include "tests/e2e/tmux_pane.h"
#include "tests/support/skip.h"
#include "tests/sysx/serve_harness.h"

namespace sysx_test {
namespace {

using e2e::ShellQuote;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- Screens, as a person sees them: a character and its colours per cell.

struct Cell {
  std::string glyph = " ";  // UTF-8
  uint8_t attr = 0x07;      // PC attribute: blink, background, foreground
};
using Screen = std::array<std::array<Cell, 80>, 25>;

std::string Utf8Of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | cp >> 6);
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xE0 | cp >> 12);
    s += char(0x80 | (cp >> 6 & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

Screen DoorScreen(const pc::host::ScreenImage& image) {
  Screen s;
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c) {
      s[r][c].glyph = Utf8Of(pc::host::CodePointOfCp437(image.chars[size_t(r * 80 + c)]));
      s[r][c].attr = image.attrs[size_t(r * 80 + c)];
    }
  return s;
}

// tmux's `capture-pane -e -p`: the rows as text with the SGR sequences that
// change the colours between cells. Bold makes the eight colours bright,
// as the door means its ESC[1m.
Screen PaneScreen(const std::string& captured) {
  static const uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  Screen s;
  int fg = 7, bg = 0;
  bool bold = false, blink = false, reverse = false;
  auto sgr = [&](const std::string& params) {
    std::vector<int> list;
    std::istringstream in(params);
    for (std::string p; std::getline(in, p, ';');) list.push_back(p.empty() ? 0 : std::atoi(p.c_str()));
    if (list.empty()) list.push_back(0);
    for (size_t i = 0; i < list.size(); ++i) {
      int v = list[i];
      if (v == 0) fg = 7, bg = 0, bold = blink = reverse = false;
      else if (v == 1) bold = true;
      else if (v == 22) bold = false;
      else if (v == 5 || v == 6) blink = true;
      else if (v == 25) blink = false;
      else if (v == 7) reverse = true;
      else if (v == 27) reverse = false;
      else if (v >= 30 && v <= 37) fg = kAnsiToPc[v - 30];
      else if (v == 39) fg = 7;
      else if (v >= 40 && v <= 47) bg = kAnsiToPc[v - 40];
      else if (v == 49) bg = 0;
      else if (v >= 90 && v <= 97) fg = kAnsiToPc[v - 90] | 8;
      else if (v >= 100 && v <= 107) bg = kAnsiToPc[v - 100] | 8;
      else if ((v == 38 || v == 48) && i + 2 < list.size() && list[i + 1] == 5) {
        int n = list[i + 2];
        int pc = n < 8 ? kAnsiToPc[n] : n < 16 ? (kAnsiToPc[n - 8] | 8) : 7;
        (v == 38 ? fg : bg) = pc;
        i += 2;
      }
    }
  };
  auto attr = [&] {
    int f = fg | (bold && fg < 8 ? 8 : 0), b = bg & 7;
    if (reverse) std::swap(f, b), b &= 7;
    return uint8_t((blink ? 0x80 : 0) | b << 4 | f);
  };
  int row = 0, col = 0;
  for (size_t i = 0; i < captured.size() && row < 25;) {
    unsigned char c = uint8_t(captured[i]);
    if (c == 0x1B && i + 1 < captured.size() && captured[i + 1] == '[') {
      size_t end = i + 2;
      while (end < captured.size() && !(captured[end] >= 0x40 && captured[end] <= 0x7E)) ++end;
      if (end < captured.size() && captured[end] == 'm') sgr(captured.substr(i + 2, end - i - 2));
      i = end + 1;
      continue;
    }
    if (c == '\n') {
      ++row, col = 0, ++i;
      continue;
    }
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (col < 80) s[row][col++] = {captured.substr(i, n), attr()};
    i += n;
  }
  return s;
}

// What a person tells apart in a cell: its character, and for a blank its
// background alone (no colour shows on it, nor blinking).
uint8_t Seen(const Cell& c, uint8_t attr) { return c.glyph == " " || c.glyph == "\xc2\xa0" ? attr & 0x70 : attr; }

// The door's white (colour F) goes out as ESC[0;1m, which ends the
// background at the caller: there, and only there, the caller sees black.
bool SameCell(const Cell& door, const Cell& caller) {
  if (door.glyph != caller.glyph) return false;
  if (Seen(door, door.attr) == Seen(caller, caller.attr)) return true;
  return (door.attr & 0x0F) == 0x0F && Seen(door, door.attr & 0x8F) == Seen(caller, caller.attr);
}

std::string RowText(const std::array<Cell, 80>& row) {
  std::string t;
  for (const Cell& c : row) t += c.glyph;
  return t;
}
std::string RowAttrs(const std::array<Cell, 80>& row) {
  std::string t;
  char hex[3];
  for (const Cell& c : row) {
    std::snprintf(hex, sizeof hex, "%02x", c.attr);
    t += hex;
  }
  return t;
}

// The rows where the caller's screen is not the door's window, shown both
// ways; empty when they are the same.
std::string Differences(const Screen& door, const Screen& caller) {
  std::string d;
  for (int r = 0; r < 25; ++r) {
    std::array<Cell, 80> want{};
    if (r < 23) want = door[size_t(r + 2)];
    bool same = true;
    for (int c = 0; c < 80; ++c) same = same && SameCell(want[size_t(c)], caller[size_t(r)][size_t(c)]);
    if (!same)
      d += "row " + std::to_string(r + 1) + ":\n door   " + RowText(want) + "\n caller " + RowText(caller[size_t(r)]) +
           "\n door   " + RowAttrs(want) + "\n caller " + RowAttrs(caller[size_t(r)]) + "\n";
  }
  return d;
}

// ---- The board and its ways in.

long long ModifiedNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

int PortAfter(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + text.size());
}

// One client: the program it needs, how it is started in the pane, what
// it types to reach the name prompt, and the name it calls in under.
struct Client {
  const char* test;
  const char* program;  // must be installed
  std::string (*command)(const struct Ports&);
  const char* name;
  bool asked = true;            // the way in does not bring the name
  const char* leave = "Space";  // the keys that end the pause, as tmux names them
  // The client names its terminal, so the board draws for it. A raw
  // connection names none: it gets what a PC terminal would (plain text,
  // code page 437, no home after a clear), and its screen is not compared.
  bool named = true;
};

struct Ports {
  int telnet = 0, ssh = 0, rlogin = 0, web = 0;
  std::string hostKey;  // SHA256:...
};

std::string Port(int p) { return std::to_string(p); }

const Client kClients[] = {
    {"DebianTelnet", "/usr/bin/inetutils-telnet",
     [](const Ports& p) { return "inetutils-telnet 127.0.0.1 " + Port(p.telnet); }, "Debian Telnet"},
    {"PlinkTelnet", "/usr/bin/plink", [](const Ports& p) { return "plink -telnet -P " + Port(p.telnet) + " 127.0.0.1"; },
     "Plink Telnet"},
    {"PlinkRlogin", "/usr/bin/plink",
     [](const Ports& p) { return "plink -rlogin -P " + Port(p.rlogin) + " -l PlinkRlogin 127.0.0.1"; }, "PlinkRlogin",
     false, "Space Enter"},  // PuTTY edits the line itself, without telnet's echo, and sends it with Enter
    {"PlinkRaw", "/usr/bin/plink", [](const Ports& p) { return "plink -raw -P " + Port(p.telnet) + " 127.0.0.1"; },
     "Plink Raw", true, "Space Enter", false},
    {"PlinkSsh", "/usr/bin/plink",
     [](const Ports& p) {
       return "plink -ssh -batch -P " + Port(p.ssh) + " -hostkey " + p.hostKey + " -l guest 127.0.0.1";
     },
     "Plink Ssh"},
    {"CKermit", "/usr/bin/kermit", [](const Ports& p) { return "kermit -J 127.0.0.1 " + Port(p.telnet); },
     "Kermit Caller"},
    {"LibtelnetClient", "/usr/bin/telnet-client",
     [](const Ports& p) { return "telnet-client 127.0.0.1 " + Port(p.telnet); }, "Libtelnet Caller"},
    {"Tintin", "/usr/games/tt++",
     [](const Ports& p) { return "/usr/games/tt++ -e '#session bbs 127.0.0.1 " + Port(p.telnet) + "'"; },
     "Tintin Caller"},
    {"OpenSsh", "/usr/bin/ssh",
     [](const Ports& p) {
       return "ssh -F /dev/null -p " + Port(p.ssh) +
              " -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=no"
              " -o LogLevel=ERROR guest@127.0.0.1";
     },
     "OpenSsh Caller"},
    {"RshRedoneRlogin", "/usr/bin/rsh-redone-rlogin",
     [](const Ports& p) { return "rsh-redone-rlogin -p " + Port(p.rlogin) + " -l RshRlogin 127.0.0.1"; },
     "RshRlogin", false},
    {"PythonWebsockets", "/usr/bin/python3",
     [](const Ports& p) {
       return "/usr/bin/python3 " + ShellQuote(std::string(VISTORG_SOURCE_DIR) + "/tests/clients/ws_terminal.py") +
              " ws://127.0.0.1:" + Port(p.web) + "/call";
     },
     "Websockets Caller"},
};

class RealClient : public ::testing::TestWithParam<Client> {
 protected:
  void SetUp() override {
    if (!e2e::HaveTmux()) VTEST_SKIP() << "tmux is not installed";
    if (::access(GetParam().program, X_OK) != 0) VTEST_SKIP() << GetParam().program << " is not installed";
    if (std::string(GetParam().test) == "PythonWebsockets" &&
        std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
      VTEST_SKIP() << "python3-websockets is not installed";
    RunResult init = RunProgram({SysxBinary(), "init", tree.path, "--nodes", "3", "--no-calls", "--force"});
    ASSERT_EQ(init.code, 0) << init.out;
    // Nine calls, one name beyond ASCII among them.
    for (int i = 1; i <= 9; ++i) {
      std::string name = i == 5 ? "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m" : "Caller Number " + std::to_string(i);
      RunResult add = RunProgram({SysxBinary(), "addcall", tree.path, "--name", name, "--group",
                                  i == 5 ? "Caf\xc3\xa9 \xc3\x9c" "berall" : "Town " + std::to_string(i)});
      ASSERT_EQ(add.code, 0) << add.out;
    }
    serve = std::make_unique<ServeProcess>(
        tree.path, std::vector<std::string>{"--door", DoorBinary(), "--nodes", "2-3", "--ssh", "127.0.0.1:0",
                                            "--rlogin", "127.0.0.1:0", "--web", "127.0.0.1:0"});
    const std::string& log = serve->output();
    ports.telnet = serve->port();
    ports.ssh = PortAfter(log, " ssh on 127.0.0.1:");
    ports.rlogin = PortAfter(log, " rlogin on 127.0.0.1:");
    ports.web = PortAfter(log, " web on 127.0.0.1:");
    ASSERT_TRUE(ports.telnet > 0 && ports.ssh > 0 && ports.rlogin > 0 && ports.web > 0) << log;
    ASSERT_TRUE(serve->WaitForOutput("ssh host key ", 5000)) << serve->output();
    size_t at = serve->output().find("SHA256:");
    ports.hostKey = serve->output().substr(at, serve->output().find('\n', at) - at);
  }

  TempDir tree;
  std::unique_ptr<ServeProcess> serve;
  Ports ports;
};

TEST_P(RealClient, CallsInReadsTheBulletinAsTheSysopSeesItAndLeaves) {
  const Client& client = GetParam();
  const std::string dropFile = tree.path + "/NODE2/SXDOOR.2";
  const long long written = ModifiedNs(dropFile);
  e2e::TmuxPane pane(80, 25, std::chrono::seconds(30));
  ASSERT_TRUE(pane.Started());
  pane.Command("clear; " + client.command(ports));
  if (client.asked) {
    ASSERT_TRUE(pane.WaitFor("What is your name?")) << pane.Screen() << serve->output();
    pane.Type(client.name);
    pane.Keys("Enter");
  }
  ASSERT_TRUE(pane.WaitFor("Space to Resume")) << pane.Screen() << serve->output();

  // Both at rest at the pause prompt: the two screens alike.
  if (client.named) {
    e2e::RawAttacher door(tree.path + "/CONSOLE/node2.sock");
    ASSERT_GE(door.fd, 0);
    std::string differences;
    WaitUntil(
        [&] {
          door.ReadUntil([] { return false; }, 100);
          differences = Differences(DoorScreen(door.image), PaneScreen(pane.Run("capture-pane -e -N -p -t pane")));
          return differences.empty();
        },
        10000);
    EXPECT_EQ(differences, "") << "the caller's screen is not the sysop's:\n" << differences;
    std::string caller = pane.Screen();
    EXPECT_TRUE(Has(caller, "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m")) << caller;
    EXPECT_TRUE(Has(pane.Row(1), "__      __")) << "the bulletin starts at the top:\n" << caller;
  } else {
    EXPECT_TRUE(Has(pane.Screen(), "Caller Number 9 Town 9")) << pane.Screen();
    EXPECT_TRUE(Has(serve->output(), "(terminal not given, plain text, cp437)")) << serve->output();
  }

  pane.Keys(client.leave);
  ASSERT_TRUE(pane.WaitFor("Thanks for calling!")) << pane.Screen() << serve->output();
  ASSERT_TRUE(serve->WaitForOutput("door exit 0", 20000)) << serve->output();
  EXPECT_TRUE(Has(serve->output(), "node 2 \"" + std::string(client.name) + "\" 127.0.0.1:")) << serve->output();
  EXPECT_GT(ModifiedNs(dropFile), written) << "the door writes its drop file back";
  std::string drop = RunProgram({SysxBinary(), "show", dropFile}).out;
  EXPECT_TRUE(Has(drop, "\"" + std::string(client.name) + "\"")) << drop;
}

INSTANTIATE_TEST_SUITE_P(Matrix, RealClient, ::testing::ValuesIn(kClients),
                         [](const ::testing::TestParamInfo<Client>& info) { return std::string(info.param.test); });

}  // namespace
}  // namespace sysx_test
