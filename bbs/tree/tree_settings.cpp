// The tree's own settings file: what sysx keeps about a tree that the BBS's
// record files have no field for.
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/tree/records.h"
#include "bbs/tree/tree_settings.h"

namespace sysx {

std::string TreeSettingsPath(const std::string& bbsDir) { return bbsDir + "/SYSX.CFG"; }

TreeSettings ReadTreeSettings(const std::string& bbsDir) {
  TreeSettings s;
  std::string path = TreeSettingsPath(bbsDir);
  if (!PathExists(path)) return s;
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::string where = path + " line " + std::to_string(number);
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    auto trim = [](std::string t) {
      size_t a = t.find_first_not_of(" \t\r"), b = t.find_last_not_of(" \t\r");
      return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    line = trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) throw Failure(where + ": \"" + EscapeBytes(line) + "\" is not NAME = VALUE");
    std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (name != "max-calls") throw Failure(where + ": no setting \"" + EscapeBytes(name) + "\" (max-calls)");
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno == ERANGE || v < 0 || v > 10000000)
      throw Failure(where + ": max-calls \"" + EscapeBytes(value) +
                    "\": give a whole number from 0 (keep every call) to 10000000");
    s.maxCalls = int32_t(v);
  }
  return s;
}

std::string TreeSettingsText(const TreeSettings& s) {
  return "# sysx's settings for this BBS tree (see sysx(1)).\n"
         "\n"
         "# The last-call log (DATA/LASTCALL.DAT) keeps the newest calls, this many;\n"
         "# the oldest go first. 0 keeps every call.\n"
         "max-calls = " +
         std::to_string(s.maxCalls) + "\n";
}

}  // namespace sysx
