// The tree's own settings file: what sysx keeps about a tree that the BBS's
// record files have no field for.
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <utility>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/tree/records.h"
#include "bbs/tree/tree_settings.h"
#include "edges/whole_number.h"

namespace sysx {

namespace {

// IsIdentityName reads this list both to keep a "#" in a value and to apply the text checks in
// ParseTreeSettings. A name added here also needs its own branch there, since the final else
// stores whatever is left as welcomeFile.
const char* const kIdentityNames[] = {"board-name", "sysop-name", "welcome", "welcome-file"};

// serve's options, and what serve does when neither the command line nor
// the file gives one.
const std::pair<const char*, const char*> kServeDefaults[] = {
    {"listen", "(no telnet)"},
    {"ssh", "(no SSH)"},
    {"ssh-host-key", "SSH/ssh_host_ed25519_key, made at the first start"},
    {"ssh-guest-names", "bbs,guest,new"},
    {"ssh-sysop-keys", "(no sysop console over SSH)"},
    {"ssh-legacy", "no"},
    {"rlogin", "(no rlogin)"},
    {"rlogin-allow", "127.0.0.0/8,::1"},
    {"web", "(no web page)"},
    {"web-cert", "(plain HTTP)"},
    {"web-key", "(plain HTTP)"},
    {"web-proxy", "(none)"},
    {"web-origin", "(the page's own only)"},
    {"door", "vistorg beside sysx"},
    {"nodes", "every node but 1 that has a CONFIG.<n>"},
    {"baud", "115200"},
    {"time", "3600"},
    {"login-timeout", "60"},
    {"max-callers", "twice the nodes, at least 32"},
    {"max-per-address", "4"},
    {"max-openings", "max-callers, at least 64"},
    {"max-openings-per-address", "8"},
    {"ban-after", "10/60"},
    {"ban-for", "600"},
    {"charset", "auto"},
};

// A text setting is one line; the bulletin and the greeting have no room
// for more.
constexpr size_t kLongestText = 200;

// The match is exact, case included: "Board-Name" is not an identity name.
bool IsIdentityName(const std::string& name) {
  for (const char* n : kIdentityNames)
    if (name == n) return true;
  return false;
}

// "name = value" with the blanks around each part removed; false for a
// blank line or a comment. A "#" starts a comment at the start of a line,
// or after a number or an address; a text (a board named "Node #1") keeps it.
bool SplitSetting(std::string line, std::string& name, std::string& value, bool& isSetting) {
  // std::getline splits at "\n" only, so a file with DOS line ends leaves a "\r" on every line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = Trim(line);
  isSetting = false;
  if (line.empty() || line[0] == '#') return false;
  // The first "=" divides the line, so a value may hold more of them. A line with none returns
  // true with isSetting still false, which lets the caller tell a malformed line from one to skip.
  size_t eq = line.find('=');
  if (eq == std::string::npos) return true;
  isSetting = true;
  name = Trim(line.substr(0, eq));
  value = line.substr(eq + 1);
  // The name must be trimmed before this test, as it decides what "#" means. "baud = 2400 # slow"
  // yields "2400", the blank before the "#" going in the last Trim, while "board-name = Node #1"
  // yields "Node #1".
  if (!IsIdentityName(name))
    if (size_t hash = value.find('#'); hash != std::string::npos) value.erase(hash);
  value = Trim(value);
  return true;
}

}  // namespace

// Built once, on the first call; the reference stays good for the rest of the run.
const std::vector<std::string>& ServeSettingNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& [name, byDefault] : kServeDefaults) v.push_back(name);
    return v;
  }();
  return names;
}

// The text is for display, not for parsing: several defaults are descriptions, such as "(no
// telnet)" for listen. max-calls stands in neither table, so it is answered by itself.
std::string SettingDefaultText(const std::string& name) {
  if (name == "max-calls") return std::to_string(kDefaultMaxCalls);
  if (name == "board-name") return kDefaultBoardName;
  if (name == "sysop-name" || name == "welcome" || name == "welcome-file") return "";
  for (const auto& [n, byDefault] : kServeDefaults)
    if (name == n) return byDefault;
  return "";
}

// The identity names come first, then max-calls, then serve's options in table order.
const std::vector<std::string>& TreeSettingNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v(std::begin(kIdentityNames), std::end(kIdentityNames));
    v.push_back("max-calls");
    for (const std::string& n : ServeSettingNames()) v.push_back(n);
    return v;
  }();
  return names;
}

bool IsTreeSettingName(const std::string& name) {
  for (const std::string& n : TreeSettingNames())
    if (name == n) return true;
  return false;
}

std::string TreeSettingsPath(const std::string& bbsDir) { return bbsDir + "/SYSX.CFG"; }

// A tree without the file gets plain defaults with an empty given map.
TreeSettings ReadTreeSettings(const std::string& bbsDir) {
  std::string path = TreeSettingsPath(bbsDir);
  if (!PathExists(path)) return TreeSettings{};
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  return ParseTreeSettings(std::string(bytes.begin(), bytes.end()), path);
}

// The first bad line throws, so a caller gets either the whole file's settings or none of them.
TreeSettings ParseTreeSettings(const std::string& text, const std::string& path) {
  TreeSettings s;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines count too, so the number agrees with what an editor shows.
    ++number;
    std::string where = path + " line " + std::to_string(number);
    std::string name, value;
    bool isSetting;
    if (!SplitSetting(line, name, value, isSetting)) continue;
    if (!isSetting) throw Failure(where + ": \"" + EscapeBytes(Trim(line)) + "\" is not NAME = VALUE");
    if (!IsTreeSettingName(name))
      throw Failure(where + ": no setting \"" + EscapeBytes(name) +
                    "\" (max-calls, board-name, sysop-name, welcome, welcome-file, or one of serve's options "
                    "without its --, such as listen or baud)");
    if (s.given.count(name)) throw Failure(where + ": " + name + " is given twice (also " + s.given[name].from + ")");
    s.given[name] = {value, where};
    if (name == "max-calls") {
      std::optional<long long> v = pc::host::ParseWholeNumber(value, 0, 10000000);
      if (!v)
        throw Failure(where + ": max-calls \"" + EscapeBytes(value) +
                      "\": give a whole number from 0 (keep every call) to 10000000");
      // The accepted range ends at 10000000, well inside int32_t, so the cast loses nothing.
      s.maxCalls = int32_t(*v);
      continue;
    }
    // serve's options stay as text in given; their values are not checked here.
    if (!IsIdentityName(name)) continue;
    // The limit counts bytes, not characters: 100 letters of two UTF-8 bytes each fill it.
    if (value.size() > kLongestText)
      throw Failure(where + ": " + name + " is " + std::to_string(value.size()) + " bytes; at most " +
                    std::to_string(kLongestText));
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative and refuse them
    // as control characters. A tab inside the text is refused too.
    for (char c : value)
      if (uint8_t(c) < 0x20 || c == 0x7F) throw Failure(where + ": " + name + " holds a control character");
    if (name == "board-name") {
      if (value.empty()) throw Failure(where + ": board-name is empty; give the board a name");
      s.boardName = value;
    } else if (name == "sysop-name") {
      s.sysopName = value;
    } else if (name == "welcome") {
      s.welcome = value;
    } else {
      s.welcomeFile = value;
    }
  }
  return s;
}

// Only the board name, sysop name, welcome and max-calls come from s. welcome-file and serve's
// options appear as "#" lines, which the parser skips.
std::string TreeSettingsText(const TreeSettings& s) {
  return "# sysx's settings for this BBS tree (see sysx(1)). Change one with\n"
         "#   sysx set DIR/SYSX.CFG NAME=VALUE\n"
         "# and see every setting in force with  sysx show DIR/SYSX.CFG\n"
         "\n"
         "# The board's name: every caller is greeted with it, whichever way they\n"
         "# come, and it is the web page's title.\n"
         "board-name = " +
         s.boardName +
         "\n"
         "# The sysop's name: no caller may log in under it (nor as \"Sysop\").\n"
         "sysop-name = " +
         s.sysopName +
         "\n"
         "# A line every caller reads before the name prompt; or welcome-file, a\n"
         "# file (of code page 437 text or ANSI art, from DIR) shown instead.\n"
         "welcome = " +
         s.welcome +
         "\n"
         "# welcome-file = WELCOME.ANS\n"
         "\n"
         "# The last-call log (DATA/LASTCALL.DAT) keeps the newest calls, this many;\n"
         "# the oldest go first. 0 keeps every call.\n"
         "max-calls = " +
         std::to_string(s.maxCalls) +
         "\n"
         "\n"
         "# sysx serve's options may be kept here too, without their \"--\"; one\n"
         "# given on serve's command line wins. For instance:\n"
         "# listen = 0.0.0.0:2323\n"
         "# ssh = 0.0.0.0:2222\n"
         "# web = 127.0.0.1:8080\n"
         "# time = 3600\n"
         "# charset = auto\n";
}

// Neither name nor value is checked here; ParseTreeSettings on the result is what would refuse
// them.
std::string WithSetting(const std::string& text, const std::string& name, const std::string& value) {
  std::istringstream in(text);
  std::string out;
  bool done = false;
  for (std::string line; std::getline(in, line);) {
    std::string n, v;
    bool isSetting;
    // Only the first line giving the name is replaced. SplitSetting works on a copy, so other
    // lines go out as they were read. A commented "# welcome-file = WELCOME.ANS" is no match, so
    // setting welcome-file leaves it and adds a line at the end.
    if (!done && SplitSetting(line, n, v, isSetting) && isSetting && n == name) {
      out += name + " = " + value + "\n";
      done = true;
      continue;
    }
    // A last line without a line end gains one here, so a setting added below starts on its own
    // line.
    out += line + "\n";
  }
  if (!done) out += name + " = " + value + "\n";
  return out;
}

}  // namespace sysx
