// A small option parser for sysx's commands: "--opt VALUE", "--opt=VALUE",
// flags, "--help" anywhere, "--" to end the options.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "bbs/commands.h"

namespace sysx {

// Sorts arguments into positionals, valued options and flags; options are keyed with their dashes,
// as in "--socket", and callers look them up the same way.
struct CommandLine {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool help = false;

  bool Has(const std::string& opt) const { return values.count(opt) != 0 || flags.count(opt) != 0; }
  // Empty both for an absent option and for one given as "--opt="; Has tells the two apart.
  std::string Value(const std::string& opt) const {
    auto it = values.find(opt);
    return it == values.end() ? std::string() : it->second;
  }
};

inline CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::set<std::string>& withValue,
                                    const std::set<std::string>& flags) {
  CommandLine cl;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is positional, but "-5" counts as an option unless "--" came before it.
    if (optionsDone || a.size() < 2 || a[0] != '-' || a == "-") {
      cl.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      cl.help = true;
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    // Only the first '=' splits: "--socket=a=b" gives the value "a=b".
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    if (withValue.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) throw UsageFailure(name + " needs a value");
        // Taken whatever it looks like, so "--socket --help" stores "--help" as the path.
        value = args[++i];
      }
      // A repeated option keeps its last value.
      cl.values[name] = value;
    } else if (flags.count(name) && !inlineValue) {
      // A flag with an inline value, such as "--watch=1", is refused below.
      cl.flags.insert(name);
    } else {
      throw UsageFailure("unknown option " + a + " (--help lists the options)");
    }
  }
  return cl;
}

}  // namespace sysx
