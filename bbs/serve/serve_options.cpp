#include "bbs/serve/serve_options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "bbs/command_line.h"
#include "bbs/serve/serve_nodes.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/tree/records.h"
#include "bbs/ways_in/transport_rlogin.h"
#include "bbs/ways_in/transport_ssh.h"

namespace sysx {

const char kServeHelp[] =
    "Usage: sysx serve DIR [--listen HOST:PORT] [--ssh HOST:PORT]\n"
    "                  [--rlogin HOST:PORT] [--door PATH]\n"
    "                  [--web HOST:PORT [--web-cert FILE --web-key FILE]\n"
    "                  [--web-proxy ADDR] [--web-origin ORIGIN,...]]\n"
    "                  [--nodes-from-tree | --nodes N | --nodes A-B]\n"
    "                  [--baud B] [--time SECONDS] [--login-timeout SECONDS]\n"
    "                  [--max-callers N] [--max-per-address N]\n"
    "                  [--max-openings N] [--max-openings-per-address N]\n"
    "                  [--ban-after N/SECONDS|off] [--ban-for SECONDS]\n"
    "                  [--charset auto|cp437|utf8] [--ssh-host-key FILE]\n"
    "                  [--ssh-guest-names LIST] [--rlogin-allow LIST]\n"
    "\n"
    "Answers callers for the BBS tree in DIR (see sysx init): telnet, SSH, rlogin,\n"
    "and web browsers (--web). Each caller\n"
    "gets a free node: the name is asked, the node's drop file written, and the\n"
    "door run as \"PATH NODE\" in DIR/DOORS with SYSTEM=DIR/ and the caller's\n"
    "connection as its line (VISTORG_COM<comPort>=fd:N,telnet, and ,utf8 for a\n"
    "caller whose terminal speaks UTF-8). When the door\n"
    "ends, the call goes into DIR/DATA/LASTCALL.DAT and the caller is let go.\n"
    "A node is busy while a caller is on it, and while any door runs on it:\n"
    "the door holds DIR/LOCKS/node<N>.lock, and a node another door holds is\n"
    "skipped. With every node busy a caller is told so. One line per call on\n"
    "standard output. SIGINT, SIGTERM, SIGHUP (the terminal closing) or SIGQUIT:\n"
    "no new callers; running doors are asked to end (SIGTERM), waited for and\n"
    "logged. SIGUSR1, SIGUSR2, SIGALRM and SIGPIPE are ignored.\n"
    "A tree serve cannot write (DIR/DATA, DIR/LOCKS, DIR/CONSOLE, each node's\n"
    "drop-file directory) is refused at start, with the path and why.\n"
    "\n"
    "Node 1 is the sysop's own, for the local login at the console: callers get\n"
    "the other nodes unless --nodes names node 1 too.\n"
    "\n"
    "Every door serves its console at DIR/CONSOLE/node<N>.sock (a directory only\n"
    "this user may enter): \"sysx nodes DIR\" lists the nodes in use and\n"
    "\"sysx attach DIR N\" shows node N's screen and takes its sysop keys.\n"
    "\n"
    "  --listen HOST:PORT  where to listen for telnet, e.g. 127.0.0.1:2323 (port 0:\n"
    "                      any free port; the first line of output names it)\n"
    "  --ssh HOST:PORT     where to listen for SSH callers: any user name and\n"
    "                      password log in, and the user name is the caller's\n"
    "                      name; only a shell on a terminal is offered\n"
    "  --ssh-host-key FILE the SSH host key (default: DIR/SSH/ssh_host_ed25519_key,\n"
    "                      made at the first start; its fingerprint is logged)\n"
    "  --ssh-guest-names LIST\n"
    "                      SSH user names for which the name is asked\n"
    "                      (default bbs,guest,new)\n"
    "  --rlogin HOST:PORT  where to listen for boards and door servers sending\n"
    "                      callers over rlogin: the user name is the caller's\n"
    "                      name, the terminal's speed the caller's speed\n"
    "  --rlogin-allow LIST who may send rlogin callers, ADDR[/BITS],... (default\n"
    "                      127.0.0.0/8,::1: this machine only)\n"
    "  --web HOST:PORT     also (or only) serve the terminal page for web browsers\n"
    "                      there: http://HOST:PORT/ (https:// with --web-cert),\n"
    "                      its WebSocket at /call (subprotocols vistorg, binary,\n"
    "                      telnet); plain HTTP away from loopback is warned of\n"
    "  --web-cert FILE     the certificate chain (PEM) for HTTPS and WSS\n"
    "  --web-key FILE      its private key (PEM)\n"
    "  --web-proxy ADDR    the address of a reverse proxy in front of --web: its\n"
    "                      X-Forwarded-For names the caller; anyone else's is\n"
    "                      ignored\n"
    "  --web-origin LIST   origins besides the page's own whose pages may call in\n"
    "                      (https://bbs.example.org,...)\n"
    "  --door PATH         the door (default: vistorg beside sysx)\n"
    "  --nodes-from-tree   serve every node but 1 that has a CONFIG.<n> (the default)\n"
    "  --nodes N           serve nodes 1 to N only\n"
    "  --nodes A-B         serve nodes A to B only\n"
    "  --baud B            the line speed written to the drop file, 110 to 115200\n"
    "                      (default 115200; 0: the port's own); the call log\n"
    "                      shows it in 5 characters, 115200 as 115k\n"
    "  --time SECONDS      each caller's time (default 3600)\n"
    "  --login-timeout SECONDS\n"
    "                      a caller who has not given a name this long after\n"
    "                      connecting is let go (default 60)\n"
    "  --max-callers N     callers at once who came in (on nodes, or being told the\n"
    "                      board is busy); beyond it a caller is told so at once,\n"
    "                      without a process (default: twice the nodes, at least 32)\n"
    "  --max-per-address N callers at once from one address (default 4)\n"
    "  --max-openings N    connections at once still opening (a key exchange, a\n"
    "                      handshake, an rlogin opening, a telnet caller who has\n"
    "                      not given a name); beyond it the oldest is dropped\n"
    "                      (default 64). They hold no node.\n"
    "  --max-openings-per-address N\n"
    "                      the same from one address (default 8)\n"
    "  --ban-after N/SECONDS\n"
    "                      an address that connects N times in SECONDS is banned\n"
    "                      (default 10/60; off: never); its connections are\n"
    "                      closed unread. 127.0.0.1, ::1, the web proxy and the\n"
    "                      addresses in DIR/ALLOW are never banned; DIR/DENY lists\n"
    "                      addresses and prefixes that may never call. Both are\n"
    "                      read again when they change. sysx bans DIR lists bans.\n"
    "  --ban-for SECONDS   the first ban's length (default 600); each later ban of\n"
    "                      the same address is twice the last, at most a day\n"
    "  --charset C         the characters of callers' terminals: cp437, utf8, or\n"
    "                      auto (the default): UTF-8 for the xterm, screen, tmux,\n"
    "                      linux and vt terminal types and for a client whose\n"
    "                      LANG or LC_ALL names UTF-8; code page 437 for ANSI,\n"
    "                      SyncTERM and the like, and when the client says nothing\n"
    "                      (until the caller's name comes in UTF-8)\n";

namespace {

int32_t ParseNumberOption(const CommandLine& cl, const std::string& opt, int32_t def, int32_t lo, int32_t hi) {
  if (!cl.Has(opt)) return def;
  std::string t = cl.Value(opt);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (t.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
    throw UsageFailure(opt + " " + t + ": give a whole number from " + std::to_string(lo) + " to " +
                       std::to_string(hi));
  return int32_t(v);
}

// The door hands the drop file's speed to the serial driver, which sets 110
// to 115200 bps and takes 0 as "keep the speed the port has"; any other
// value it refuses without a word, and the caller's line runs at whatever
// speed the port had.
int32_t ParseLineSpeed(const CommandLine& cl) {
  int32_t baud = ParseNumberOption(cl, "--baud", 115200, 0, INT32_MAX);
  if (baud != 0 && (baud < 110 || baud > 115200))
    throw UsageFailure("--baud " + cl.Value("--baud") +
                       ": the door's serial driver sets 110 to 115200 bps (0 keeps the port's speed)");
  return baud;
}

// The nodes callers may get: --nodes N (1 to N) or A-B, else every node
// of the tree but node 1, which is the sysop's local login.
std::vector<int> WantedNodes(const CommandLine& cl, const std::string& dir) {
  std::vector<int> wanted;
  if (cl.Has("--nodes")) {
    std::string t = cl.Value("--nodes");
    size_t dash = t.find('-');
    int first = 1, last;
    auto number = [&](const std::string& part) {
      if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 3 ||
          std::stoi(part) < 1 || std::stoi(part) > kMaxNodes)
        throw UsageFailure("--nodes " + t + ": give N (nodes 1 to N) or A-B, node numbers 1 to " +
                           std::to_string(kMaxNodes));
      return std::stoi(part);
    };
    if (dash == std::string::npos) {
      last = number(t);
    } else {
      first = number(t.substr(0, dash));
      last = number(t.substr(dash + 1));
      if (last < first) throw UsageFailure("--nodes " + t + ": the first node comes before the last");
    }
    for (int i = first; i <= last; ++i) wanted.push_back(i);
    return wanted;
  }
  for (int n : NodesInTree(dir))
    if (n != 1) wanted.push_back(n);
  if (wanted.empty())
    throw Failure(dir + " has no node for callers: node 1 is the sysop's local login (make more nodes with "
                  "sysx init DIR --nodes N, or give --nodes 1 to let callers have it)");
  return wanted;
}

}  // namespace

ServeOptions ParseServeOptions(const std::vector<std::string>& args, std::ostream& err) {
  CommandLine cl = ParseCommandLine(
      args,
      {"--listen", "--door", "--nodes", "--baud", "--time", "--login-timeout", "--max-callers", "--max-per-address",
       "--charset", "--ssh", "--ssh-host-key", "--ssh-guest-names", "--rlogin", "--rlogin-allow",
       "--web", "--web-cert", "--web-key", "--web-proxy", "--web-origin", "--max-openings",
       "--max-openings-per-address", "--ban-after", "--ban-for"},
      {"--nodes-from-tree"});
  ServeOptions o;
  if (cl.help) {
    o.help = true;
    return o;
  }
  if (cl.positional.size() != 1) throw UsageFailure("serve takes one BBS directory (sysx serve --help)");
  if (!cl.Has("--listen") && !cl.Has("--ssh") && !cl.Has("--rlogin") && !cl.Has("--web"))
    throw UsageFailure("serve needs a way in: --listen HOST:PORT, --ssh HOST:PORT, --rlogin HOST:PORT or "
                       "--web HOST:PORT (sysx serve --help)");
  if (cl.Has("--nodes") && cl.Has("--nodes-from-tree"))
    throw UsageFailure("give --nodes N or --nodes-from-tree, not both");
  if (cl.Has("--listen")) o.listen = cl.Value("--listen");
  if (cl.Has("--ssh")) o.ssh = cl.Value("--ssh");
  if (cl.Has("--rlogin")) o.rlogin = cl.Value("--rlogin");
  for (const char* opt : {"--ssh-host-key", "--ssh-guest-names"})
    if (cl.Has(opt) && o.ssh.empty()) throw UsageFailure(std::string(opt) + " goes with --ssh HOST:PORT");
  if (cl.Has("--rlogin-allow") && o.rlogin.empty()) throw UsageFailure("--rlogin-allow goes with --rlogin HOST:PORT");
  if (cl.Has("--ssh-host-key")) o.sshHostKey = AbsolutePath(cl.Value("--ssh-host-key"));
  o.sshGuestNames = ParseGuestNames(cl.Has("--ssh-guest-names") ? cl.Value("--ssh-guest-names") : "bbs,guest,new");
  if (cl.Has("--rlogin-allow")) o.rloginAllow = cl.Value("--rlogin-allow");
  AddressList::Parse(o.rloginAllow, "--rlogin-allow");
  o.web = cl.Value("--web");
  for (const char* opt : {"--web-cert", "--web-key", "--web-proxy", "--web-origin"})
    if (cl.Has(opt) && !cl.Has("--web")) throw UsageFailure(std::string(opt) + " is for --web HOST:PORT");
  o.webOptions.certFile = cl.Has("--web-cert") ? AbsolutePath(cl.Value("--web-cert")) : "";
  o.webOptions.keyFile = cl.Has("--web-key") ? AbsolutePath(cl.Value("--web-key")) : "";
  o.webOptions.proxy = cl.Value("--web-proxy");
  for (size_t at = 0, comma; at < cl.Value("--web-origin").size(); at = comma + 1) {
    std::string list = cl.Value("--web-origin");
    comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    if (comma > at) o.webOptions.origins.push_back(list.substr(at, comma - at));
  }

  ServeSettings& s = o.settings;
  s.dir = AbsolutePath(cl.positional[0]);
  if (!IsDirectory(s.dir)) throw Failure("no BBS directory at " + s.dir + " (make one with sysx init)");
  if (!IsDirectory(s.dir + "/DOORS")) throw Failure("no " + s.dir + "/DOORS, the door's working directory");
  s.door = cl.Has("--door") ? AbsolutePath(cl.Value("--door")) : DefaultDoor();
  if (::access(s.door.c_str(), X_OK) != 0)
    throw Failure("cannot run the door " + s.door + ": " + std::strerror(errno) + " (give --door PATH)");
  s.baud = ParseLineSpeed(cl);
  s.seconds = ParseNumberOption(cl, "--time", 3600, 1, INT32_MAX);
  s.loginSeconds = ParseNumberOption(cl, "--login-timeout", 60, 1, 24 * 3600);
  s.maxPerAddress = ParseNumberOption(cl, "--max-per-address", 4, 1, 100000);
  if (cl.Has("--charset")) s.charset = ParseCharsetChoice(cl.Value("--charset"));
  // The door keeps at most 80 characters of SYSTEM; from DIR/DOORS the
  // parent directory names the same tree in three.
  s.system = s.dir + "/";
  if (s.system.size() > 80) s.system = "../";

  GateSettings& g = o.gate;
  g.maxOpenings = ParseNumberOption(cl, "--max-openings", 64, 1, 100000);
  g.maxOpeningsPerAddress = ParseNumberOption(cl, "--max-openings-per-address", 8, 1, 100000);
  if (cl.Has("--ban-after")) g.banRule = ParseBanAfter(cl.Value("--ban-after"), "--ban-after");
  g.banRule.banSeconds = ParseNumberOption(cl, "--ban-for", 600, 1, 24 * 3600);
  g.proxy = o.webOptions.proxy;

  o.nodes = ServedNodes(s.dir, WantedNodes(cl, s.dir), err);
  s.maxCallers = ParseNumberOption(cl, "--max-callers", std::max(32, 2 * int(o.nodes.size())), 1, 100000);
  return o;
}

}  // namespace sysx
