// sysx bans DIR: the bans serve holds for the tree, from the file serve
// keeps them in, and the sysop's lift of one, which serve takes from a
// file of requests beside it and writes to its log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>

#include "bbs/basics.h"
#include "bbs/command_line.h"
#include "bbs/commands.h"
#include "bbs/serve/serve_gate.h"
#include "bbs/serve/serve_log.h"
#include "bbs/tree/records.h"
#include "edges/unique_fd.h"

namespace sysx {

namespace {

const char kBansHelp[] =
    "Usage: sysx bans DIR [--lift ADDR]\n"
    "\n"
    "Lists the addresses sysx serve has banned for the tree in DIR (see\n"
    "sysx serve --ban-after): each address, when its ban ends, and how many bans\n"
    "it has had. --lift ADDR ends ADDR's ban now: a running serve takes the\n"
    "request within a second or two and logs it.\n";

// The bans in the file, as serve last wrote them.
BanTable ReadBans(const std::string& dir, std::time_t now) {
  BanTable bans(BanRule{});
  try {
    std::vector<uint8_t> text = ReadWholeFile(BansPath(dir));
    bans.Load(std::string(text.begin(), text.end()), now);
  } catch (const Failure&) {
  }
  return bans;
}

}  // namespace

int CmdBans(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  (void)err;
  CommandLine cl = ParseCommandLine(args, {"--lift"}, {});
  if (cl.help) {
    out << kBansHelp;
    return kExitOk;
  }
  if (cl.positional.size() != 1) throw UsageFailure("bans takes one BBS directory (sysx bans --help)");
  std::string dir = AbsolutePath(cl.positional[0]);
  if (!IsDirectory(dir)) throw Failure("no BBS directory at " + dir);
  std::time_t now = std::time(nullptr);

  if (!cl.Has("--lift")) {
    BanTable bans = ReadBans(dir, now);
    std::istringstream lines(bans.Text());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      std::istringstream f(line);
      std::string host;
      long long until;
      int strikes;
      f >> host >> until >> strikes;
      out << host << "  until " << Stamp(std::time_t(until)) << " (" << Duration(std::time_t(until) - now)
          << " left), ban " << strikes << "\n";
    }
    if (count == 0) out << "No address is banned.\n";
    return kExitOk;
  }

  std::string host = cl.Value("--lift");
  sockaddr_storage ss;
  // An address as the log and the list write it: 192.0.2.7, [2001:db8::1].
  if (!HostAddress(host, ss) && HostAddress("[" + host + "]", ss)) host = "[" + host + "]";
  if (!HostAddress(host, ss))
    throw UsageFailure("bans --lift " + EscapeBytes(host) + ": give an address as the list shows it");
  if (ReadBans(dir, now).Until(host) == 0) {
    out << host << " is not banned.\n";
    return kExitOk;
  }
  std::string request = host + "\n";
  {
    pc::host::UniqueFd fd(::open(LiftsPath(dir).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || !WriteAll(fd.Get(), request.data(), request.size()))
      throw Failure("cannot write " + LiftsPath(dir) + ": " + std::strerror(errno));
  }
  // serve looks for requests once a second.
  for (int i = 0; i < 30; ++i) {
    if (ReadBans(dir, std::time(nullptr)).Until(host) == 0) {
      out << host << "'s ban is lifted.\n";
      return kExitOk;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  out << "Asked serve to lift " << host << "'s ban; no serve has taken the request yet (is one running for "
      << dir << "?). A serve started later takes it.\n";
  return kExitOk;
}

}  // namespace sysx
