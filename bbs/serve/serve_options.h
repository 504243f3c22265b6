// sysx serve's command line: what every caller's process needs to know,
// and where to listen.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bbs/serve/charset.h"
#include "bbs/serve/door_runner.h"
#include "bbs/serve/serve_gate.h"
#include "bbs/tree/tree_settings.h"
#include "bbs/ways_in/transport_web.h"
#include "bbs/ways_in/way_in.h"

namespace sysx {

struct ServeSettings : DoorSettings {
  int32_t baud = 115200;
  int32_t seconds = 3600;
  int32_t loginSeconds = 60;
  int32_t maxCallers = 32;
  int32_t maxPerAddress = 4;
  CharsetChoice charset = CharsetChoice::Auto;
  // The board as callers meet it, in code page 437: its name, the sysop's
  // name (no caller may take it) and the welcome (a line, or the bytes of
  // a text or ANSI file) every caller reads before the name prompt.
  std::string boardName = kDefaultBoardName, sysopName, welcome;
};

// The front gate's bounds: connections in their opening, in total and from
// one address, and the bans.
struct GateSettings {
  int32_t maxOpenings = 64;
  int32_t maxOpeningsPerAddress = 8;
  BanRule banRule;
  std::string proxy;  // --web-proxy: its own address is never banned nor bounded as one caller
};

struct ServeOptions {
  bool help = false;  // --help: nothing else was read
  ServeSettings settings;
  // Where each way in listens, HOST:PORT by its entry's option (--listen,
  // --ssh, --rlogin, --web); "" for a way in not given.
  std::map<const WayIn*, std::string> addresses;
  std::string& AddressOf(const WayIn& way) { return addresses[&way]; }
  std::string Address(const WayIn& way) const {
    auto it = addresses.find(&way);
    return it == addresses.end() ? "" : it->second;
  }
  std::string sshHostKey;  // --ssh-host-key FILE ("": the tree's own)
  std::vector<std::string> sshGuestNames;  // --ssh-guest-names
  bool sshLegacy = false;  // --ssh-legacy: the old algorithms too, and an RSA host key
  std::string sshSysopKeys;  // --ssh-sysop-keys FILE ("": no console over SSH)
  std::string rloginAllow = "127.0.0.0/8,::1";  // --rlogin-allow, checked
  WebOptions webOptions;   // --web-cert, --web-key, --web-proxy, --web-origin
  GateSettings gate;       // --max-openings, --max-openings-per-address, --ban-after, --ban-for
  std::vector<int> nodes;  // the nodes callers may get, each one checked
  // serve's options given, by name without "--", with where each came from:
  // the command line, or the tree's settings file and line.
  std::map<std::string, SettingValue> given;
};

// Reads and checks the command line, the tree and the door; a node that
// cannot be served is named on err. Throws UsageFailure or Failure.
ServeOptions ParseServeOptions(const std::vector<std::string>& args, std::ostream& err);

extern const char kServeHelp[];

}  // namespace sysx
