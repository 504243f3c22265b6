/*
 * Turns sysx serve's arguments and the tree's settings file into one checked ServeOptions, or
 * throws before a caller is taken. ParseServeOptions splits the arguments into a CommandLine,
 * TakeTreeSettings fills the gaps in it from the tree, and ParseServeCommandLine then reads that
 * merged CommandLine without caring, but for --ssh-legacy, where a value came from. The board's
 * name, sysop's name and welcome go another way: TakeBoardTexts takes them straight from
 * TreeSettings once the tree's directory is settled. The order matters, since later defaults are
 * worked out from earlier results, and the record of where each option came from must exist before
 * a refusal can be traced to a line of the file.
 */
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
#include "edges/whole_number.h"

namespace sysx {

// The extern declaration in the header is what lets other sources link to this array; a const at
// namespace scope would otherwise be private to this source. The defaults and ranges named in the
// text are written out by hand, so a changed default in ParseServeCommandLine has to be changed
// here too.
const char kServeHelp[] =
    "Usage: sysx serve DIR [--listen HOST:PORT] [--ssh HOST:PORT]\n"
    "                  [--rlogin HOST:PORT] [--door PATH]\n"
    "                  [--web HOST:PORT [--web-cert FILE --web-key FILE]\n"
    "                  [--web-proxy ADDR] [--web-origin ORIGIN,...]\n"
    "                  [--web-grace SECONDS]]\n"
    "                  [--nodes-from-tree | --nodes N | --nodes A-B]\n"
    "                  [--baud B] [--time SECONDS] [--login-timeout SECONDS]\n"
    "                  [--max-callers N] [--max-per-address N]\n"
    "                  [--max-openings N] [--max-openings-per-address N]\n"
    "                  [--ban-after N/SECONDS|off] [--ban-for SECONDS]\n"
    "                  [--charset auto|cp437|utf8] [--ssh-host-key FILE]\n"
    "                  [--ssh-guest-names LIST] [--ssh-sysop-keys FILE]\n"
    "                  [--ssh-legacy] [--rlogin-allow LIST]\n"
    "\n"
    "Answers callers for the BBS tree in DIR (see sysx init): telnet, SSH, rlogin,\n"
    "and web browsers (--web). Each caller\n"
    "gets a free node: the name is asked, the node's drop file written, and the\n"
    "door run as \"PATH NODE\" in DIR/DOORS with SYSTEM=DIR/ and the caller's\n"
    "connection as its line (VISTORG_COM<comPort>=fd:N,telnet, and ,utf8 for a\n"
    "caller whose terminal speaks UTF-8, ,vt for one of the xterm family). When\n"
    "the door\n"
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
    "Every option may also be kept in the tree's settings, DIR/SYSX.CFG, without\n"
    "its \"--\" (listen = 0.0.0.0:2323); one given here wins. Paths in the file\n"
    "are the tree's (web-cert = TLS/cert.pem is DIR/TLS/cert.pem). There too:\n"
    "the board's name and welcome, which every caller is greeted with, and the\n"
    "sysop's name, which no caller may take (nor \"Sysop\", nor a name without a\n"
    "letter or digit). sysx show DIR/SYSX.CFG lists every setting.\n"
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
    "                      name, unless it is a guest name or names an account\n"
    "                      (root, admin and the like, this machine's system\n"
    "                      accounts, serve's own user): then the name is asked;\n"
    "                      only a shell on a terminal is offered\n"
    "  --ssh-host-key FILE the SSH host key (default: DIR/SSH/ssh_host_ed25519_key,\n"
    "                      made at the first start; its fingerprint is logged)\n"
    "  --ssh-guest-names LIST\n"
    "                      SSH user names for which the name is asked\n"
    "                      (default bbs,guest,new)\n"
    "  --ssh-sysop-keys FILE\n"
    "                      the sysop's public keys, one a line as in\n"
    "                      authorized_keys (no options): a login signed by one\n"
    "                      of them, under a name that is not a guest name, gets\n"
    "                      the sysop's console (sysx console) instead of the\n"
    "                      door; never a password, never a guest name\n"
    "  --ssh-legacy        also offer what old BBS terminal programs need, weak\n"
    "                      against an attacker on the path: CBC ciphers, SHA-1\n"
    "                      key exchange and MAC, ssh-rsa host keys (an RSA key is\n"
    "                      made beside the host key, ssh_host_rsa_key); warned of\n"
    "                      at start (in DIR/SYSX.CFG: ssh-legacy = yes)\n"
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
    "  --web-grace SECONDS a web caller whose connection drops keeps the call this\n"
    "                      long for the page to come back (default 60; 0: none)\n"
    "  --door PATH         the door (default: vistorg beside sysx)\n"
    "  --nodes-from-tree   serve every node but 1 that has a CONFIG.<n> (the default)\n"
    "  --nodes N           serve nodes 1 to N only, node 1 included (sysx init\n"
    "                      --nodes N makes nodes 1 to N, node 1 the sysop's)\n"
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
    "                      (default: --max-callers, at least 64). They hold no\n"
    "                      node. rlogin's boards count in the total only.\n"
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

// The value of a number option, or def when neither the command line nor the tree gave it. def is
// returned as it is, without a check against lo and hi, so callers must pass one that makes sense.
// The message begins with the option's name and a space, which ParseServeOptions relies on to find
// the settings line at fault.
int32_t ParseNumberOption(const CommandLine& cl, const std::string& opt, int32_t def, int32_t lo, int32_t hi) {
  if (!cl.Has(opt)) return def;
  std::string t = cl.Value(opt);
  std::optional<long long> v = pc::host::ParseWholeNumber(t, lo, hi);
  if (!v)
    throw UsageFailure(opt + " " + t + ": give a whole number from " + std::to_string(lo) + " to " +
                       std::to_string(hi));
  // Cannot lose anything: the value lies between lo and hi, which are themselves int32_t.
  return int32_t(*v);
}

// The door hands the drop file's speed to the serial driver, which sets 110
// to 115200 bps and takes 0 as "keep the speed the port has"; any other
// value it refuses without a word, and the caller's line runs at whatever
// speed the port had.
int32_t ParseLineSpeed(const CommandLine& cl) {
  // The upper bound is left wide open so that a speed that is too high reaches the check below and
  // gets the message about the serial driver. 200000 passes here and is refused there, as is 50,
  // while 0 passes both.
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
    // first stays 1 when a single number is given: "4" yields nodes 1, 2, 3 and 4, while "3-5"
    // yields 3, 4 and 5.
    int first = 1, last;
    // Both forms go through this one check, so each end of a range is held to 1 to kMaxNodes, and
    // the message quotes the whole option rather than the half that failed.
    auto number = [&](const std::string& part) {
      std::optional<long long> n = pc::host::ParseWholeNumber(part, 1, kMaxNodes);
      if (!n)
        throw UsageFailure("--nodes " + t + ": give N (nodes 1 to N) or A-B, node numbers 1 to " +
                           std::to_string(kMaxNodes));
      return int(*n);
    };
    if (dash == std::string::npos) {
      last = number(t);
    } else {
      first = number(t.substr(0, dash));
      last = number(t.substr(dash + 1));
      // Equal ends are allowed: "3-3" serves node 3 alone. With this check the loop below adds at
      // least one node, so the explicit form never returns an empty list.
      if (last < first) throw UsageFailure("--nodes " + t + ": the first node comes before the last");
    }
    // Whether these nodes exist in the tree is not asked here. ServedNodes later drops the ones
    // that do not load and names them on err.
    for (int i = first; i <= last; ++i) wanted.push_back(i);
    return wanted;
  }
  // Node 1 is left out only on this default path; a range given with --nodes keeps it, which is
  // how a sysop lets callers have it.
  for (int n : NodesInTree(dir))
    if (n != 1) wanted.push_back(n);
  if (wanted.empty())
    throw Failure(dir + " has no node for callers: node 1 is the sysop's local login (make more nodes with "
                  "sysx nodes add " + dir + " N, or give --nodes 1 to let callers have it)");
  return wanted;
}

}  // namespace

namespace {

// The options a tree's settings file may also give: each a path is taken
// from the tree's directory, as a sysop who writes "web-cert = TLS/cert.pem"
// beside the tree means it.
bool IsPathOption(const std::string& name) {
  // Names are compared without their "--", as the settings file writes them. A new option that
  // takes a path must be added here, or a relative value in the file will not be joined to the
  // tree's directory. welcome-file is not in the list because TakeBoardTexts resolves it itself.
  return name == "ssh-host-key" || name == "ssh-sysop-keys" || name == "web-cert" || name == "web-key" ||
         name == "door";
}

// What the tree's settings give that the command line does not, put into
// cl; given records where each option in force came from.
void TakeTreeSettings(CommandLine& cl, const TreeSettings& tree, const std::string& dir,
                      std::map<std::string, SettingValue>& given) {
  for (const std::string& name : ServeSettingNames()) {
    std::string opt = "--" + name;
    // --nodes-from-tree counts as an answer to the file's nodes setting. Without that case the
    // setting would be copied in as --nodes, and ParseServeCommandLine would refuse the two
    // together, so the flag could not override the file.
    if (cl.Has(opt) || (name == "nodes" && cl.Has("--nodes-from-tree"))) {
      given[name] = {cl.Value(opt), "command line"};
      continue;
    }
    auto it = tree.given.find(name);
    // An option given in neither place stays out of both cl and given, so the later Has tests fail
    // and the built-in default applies.
    if (it == tree.given.end()) continue;
    std::string value = it->second.value;
    // An empty value is left empty; joined, it would turn into the tree's directory itself. A path
    // that starts with "/" is also left alone.
    if (IsPathOption(name) && !value.empty() && value[0] != '/') value = dir + "/" + value;
    // The value goes into cl.values and not into cl.flags, even for an option that is a bare flag
    // on the command line. ParseServeCommandLine uses that difference to tell a typed --ssh-legacy
    // from the file's yes or no.
    cl.values[opt] = value;
    given[name] = {value, it->second.from};
  }
}

// The board's texts, typed in UTF-8 in the settings, in code page 437 as
// callers' terminals are given them. The welcome file is read now: a file
// that is missing stops serve at start, not at the first caller.
void TakeBoardTexts(ServeSettings& s, const TreeSettings& tree, std::ostream& err) {
  const std::string file = TreeSettingsPath(s.dir);
  // The second argument names the file and the setting, so that anything said on err about a text
  // points to where it was typed.
  s.boardName = Cp437FromTyped(tree.boardName, file + " board-name", err);
  s.sysopName = Cp437FromTyped(tree.sysopName, file + " sysop-name", err);
  s.welcome = Cp437FromTyped(tree.welcome, file + " welcome", err);
  // Without a welcome file, the one-line welcome converted above stands; with one, the file's
  // content replaces it at the end.
  if (tree.welcomeFile.empty()) return;
  std::string path = tree.welcomeFile[0] == '/' ? tree.welcomeFile : s.dir + "/" + tree.welcomeFile;
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadWholeFile(path);
  } catch (const Failure& f) {
    // The reason is thrown again with the setting's own place in front. This needs tree.given to
    // hold "welcome-file" whenever welcomeFile is not empty, since at() throws on a missing key.
    throw Failure(tree.given.at("welcome-file").from + ": welcome-file: " + f.what());
  }
  constexpr size_t kLargestWelcome = 64 * 1024;
  // The limit is on the file as stored, before the cut at Ctrl-Z, so a trailing SAUCE record
  // counts towards it. Exactly 65536 bytes is still accepted.
  if (bytes.size() > kLargestWelcome)
    throw Failure(tree.given.at("welcome-file").from + ": welcome-file " + path + " is " +
                  std::to_string(bytes.size()) + " bytes; a welcome may be 64 KiB");
  // An ANSI artist's file ends at Ctrl-Z; what follows (a SAUCE record, the
  // artist's credits) is for the viewer, not the screen.
  std::string text(bytes.begin(), bytes.end());
  if (size_t eof = text.find('\x1a'); eof != std::string::npos) text.erase(eof);
  // Unlike the typed texts, the file's bytes are not converted: they are kept as code page 437 and
  // must be written that way. A file that begins with Ctrl-Z leaves an empty welcome.
  s.welcome = text;
}

// Reads the merged options into o, with the checks that need only the options themselves mostly
// ahead of those that look at the tree and the door. Expects one positional argument, which
// ParseServeOptions has made sure of, and has o.given filled already.
void ParseServeCommandLine(const CommandLine& cl, ServeOptions& o, std::ostream& err) {
  bool anyWay = false;
  std::string ways;
  for (const WayIn* w : kWaysIn) {
    anyWay = anyWay || cl.Has(w->option);
    // Builds the list of ways for the message from kWaysIn, so a new entry there shows up by
    // itself. The separator goes before each entry but the first, and " or " before the last:
    // three entries read "A HOST:PORT, B HOST:PORT or C HOST:PORT".
    ways += std::string(ways.empty() ? "" : w == kWaysIn[std::size(kWaysIn) - 1] ? " or " : ", ") + w->option +
            " HOST:PORT";
  }
  if (!anyWay)
    throw UsageFailure("serve needs a way in: " + ways + ", on the command line or in " +
                       TreeSettingsPath(AbsolutePath(cl.positional[0])) + " (sysx serve --help)");
  // Only reached when both were typed on the command line, because TakeTreeSettings does not copy
  // the file's nodes in beside --nodes-from-tree.
  if (cl.Has("--nodes") && cl.Has("--nodes-from-tree"))
    throw UsageFailure("give --nodes N or --nodes-from-tree, not both");
  // Has to come before the checks below, which ask o.Address whether SSH or rlogin is in use at
  // all.
  for (const WayIn* w : kWaysIn) o.AddressOf(*w) = cl.Value(w->option);
  for (const char* opt : {"--ssh-host-key", "--ssh-guest-names", "--ssh-sysop-keys", "--ssh-legacy"})
    if (cl.Has(opt) && o.Address(kSshWay).empty()) throw UsageFailure(std::string(opt) + " goes with --ssh HOST:PORT");
  if (cl.Has("--rlogin-allow") && o.Address(kRloginWay).empty()) throw UsageFailure("--rlogin-allow goes with --rlogin HOST:PORT");
  if (cl.Has("--ssh-host-key")) o.sshHostKey = AbsolutePath(cl.Value("--ssh-host-key"));
  if (cl.Has("--ssh-sysop-keys")) o.sshSysopKeys = AbsolutePath(cl.Value("--ssh-sysop-keys"));
  // A flag here, "yes" or "no" in the tree's settings.
  if (cl.Has("--ssh-legacy")) {
    std::string v = Lower(cl.Value("--ssh-legacy"));
    // The bare flag has no word to check, so only a value from the settings is held to yes or no,
    // in either case of letters. "No" becomes "no" and leaves sshLegacy false.
    if (!cl.flags.count("--ssh-legacy") && v != "yes" && v != "no")
      throw UsageFailure("--ssh-legacy " + cl.Value("--ssh-legacy") + ": give yes or no");
    o.sshLegacy = cl.flags.count("--ssh-legacy") != 0 || v == "yes";
  }
  o.sshGuestNames = ParseGuestNames(cl.Has("--ssh-guest-names") ? cl.Value("--ssh-guest-names") : "bbs,guest,new");
  if (cl.Has("--rlogin-allow")) o.rloginAllow = cl.Value("--rlogin-allow");
  // The result is not kept; the call is there so that a malformed list is found at start. What o
  // carries on is the text.
  AddressList::Parse(o.rloginAllow, "--rlogin-allow");
  for (const char* opt : {"--web-cert", "--web-key", "--web-proxy", "--web-origin", "--web-grace"})
    if (cl.Has(opt) && !cl.Has("--web")) throw UsageFailure(std::string(opt) + " is for --web HOST:PORT");
  o.webOptions.certFile = cl.Has("--web-cert") ? AbsolutePath(cl.Value("--web-cert")) : "";
  o.webOptions.keyFile = cl.Has("--web-key") ? AbsolutePath(cl.Value("--web-key")) : "";
  o.webOptions.proxy = cl.Value("--web-proxy");
  o.webOptions.graceSeconds = ParseNumberOption(cl, "--web-grace", 60, 0, 3600);
  // Splits the list at commas and skips empty items. For "x,,y" the first pass adds x, the second
  // finds a comma at its own start and adds nothing, and the third finds none, takes the size 4 as
  // the end and adds y; at is then 5 and the loop stops. Spaces around an item are kept.
  for (size_t at = 0, comma; at < cl.Value("--web-origin").size(); at = comma + 1) {
    std::string list = cl.Value("--web-origin");
    comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    if (comma > at) o.webOptions.origins.push_back(list.substr(at, comma - at));
  }

  ServeSettings& s = o.settings;
  s.dir = AbsolutePath(cl.positional[0]);
  // This is where a missing directory is reported: ParseServeOptions just skips reading the
  // settings when there is none.
  if (!IsDirectory(s.dir)) throw Failure("no BBS directory at " + s.dir + " (make one with sysx init)");
  if (!IsDirectory(s.dir + "/DOORS")) throw Failure("no " + s.dir + "/DOORS, the door's working directory");
  s.door = cl.Has("--door") ? AbsolutePath(cl.Value("--door")) : DefaultDoor();
  // Tried once here, so that a door that cannot be run stops serve at start instead of failing for
  // the first caller.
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
  // The closing slash counts: a directory path of 79 characters makes exactly 80 and is kept,
  // while one of 80 makes 81 and becomes "../". The short form holds only while the door is
  // started in DIR/DOORS.
  if (s.system.size() > 80) s.system = "../";

  // Must follow the directory checks and come before the caller limit, whose default counts the
  // nodes that really loaded rather than those asked for.
  o.nodes = ServedNodes(s.dir, WantedNodes(cl, s.dir), err);
  // With 10 nodes the default is 32, with 20 it is 40. A number given by the sysop is taken as it
  // is, even when it is below the count of nodes.
  s.maxCallers = ParseNumberOption(cl, "--max-callers", std::max(32, 2 * int(o.nodes.size())), 1, 100000);
  // As many openings at once as callers, at least: a burst of callers who
  // all come in is not cut down while it opens.
  GateSettings& g = o.gate;
  // Depends on maxCallers being settled above: 40 callers give 64 openings, 100 callers give 100.
  g.maxOpenings = ParseNumberOption(cl, "--max-openings", std::max(64, int(s.maxCallers)), 1, 100000);
  g.maxOpeningsPerAddress = ParseNumberOption(cl, "--max-openings-per-address", 8, 1, 100000);
  if (cl.Has("--ban-after")) g.banRule = ParseBanAfter(cl.Value("--ban-after"), "--ban-after");
  // Set after --ban-after on purpose: that line replaces the whole banRule, and a ban length
  // stored earlier would be lost with it.
  g.banRule.banSeconds = ParseNumberOption(cl, "--ban-for", 600, 1, 24 * 3600);
  g.proxy = o.webOptions.proxy;
}

}  // namespace

ServeOptions ParseServeOptions(const std::vector<std::string>& args, std::ostream& err) {
  // The first list holds the options that take a value, the second the bare flags. --ssh-legacy is
  // a flag here although the settings file gives it a word.
  CommandLine cl = ParseCommandLine(
      args,
      {"--listen", "--door", "--nodes", "--baud", "--time", "--login-timeout", "--max-callers", "--max-per-address",
       "--charset", "--ssh", "--ssh-host-key", "--ssh-guest-names", "--ssh-sysop-keys", "--rlogin", "--rlogin-allow",
       "--web", "--web-cert", "--web-key", "--web-proxy", "--web-origin", "--web-grace", "--max-openings",
       "--max-openings-per-address", "--ban-after", "--ban-for"},
      {"--nodes-from-tree", "--ssh-legacy"});
  ServeOptions o;
  // Returns before the directory is asked for, so --help works without one, and the rest of o
  // keeps its defaults.
  if (cl.help) {
    o.help = true;
    return o;
  }
  if (cl.positional.size() != 1) throw UsageFailure("serve takes one BBS directory (sysx serve --help)");
  const std::string dir = AbsolutePath(cl.positional[0]);
  TreeSettings tree;
  if (IsDirectory(dir)) tree = ReadTreeSettings(dir);
  // Fills o.given before the try below, so the handler can look up where a refused option came
  // from even though parsing stopped halfway.
  TakeTreeSettings(cl, tree, dir, o.given);
  // A value from the file that serve refuses is named by its file and line.
  try {
    ParseServeCommandLine(cl, o, err);
  } catch (const UsageFailure& f) {
    std::string what = f.what();
    // Matches a message to its option by the opening "--name ". The space after the name keeps
    // "--web" from claiming a message about "--web-cert". A match from the file is thrown as a
    // Failure with the file's place in front and the dashes dropped, so "--time 0: ..." becomes
    // "<place>: time 0: ...". Options typed on the command line, and messages that open
    // differently, go on as the UsageFailure they were.
    for (const auto& [name, v] : o.given)
      if (v.from != "command line" && what.rfind("--" + name + " ", 0) == 0)
        throw Failure(v.from + ": " + what.substr(2));
    throw;
  }
  // Needs settings.dir, which ParseServeCommandLine has just set. It stays outside the try because
  // the welcome file's failures already name their place in the settings.
  TakeBoardTexts(o.settings, tree, err);
  // The web side gets the name as typed, in UTF-8, while settings.boardName holds the code page
  // 437 form for terminals.
  o.webOptions.boardName = tree.boardName;
  return o;
}

}  // namespace sysx
