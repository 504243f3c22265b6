// The programs as a sysop installs them: `cmake --install` into a prefix of
// its own, the manual pages there rendering cleanly and naming every option
// the programs' help names, --version, and the example service unit passing
// systemd's own check against the installed programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sysx/serve_harness.h"

namespace {

namespace fs = std::filesystem;
using sysx_test::RunProgram;
using sysx_test::RunResult;
using sysx_test::TempDir;

RunResult Shell(const std::string& command) { return RunProgram({"/bin/sh", "-c", command}); }

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Every long option and every setting (VISTORG_...) a help text names.
std::set<std::string> NamesIn(const std::string& text) {
  static const std::regex name("--[a-z][a-z-]*|VISTORG_[A-Z]+");
  std::set<std::string> found;
  for (std::sregex_iterator i(text.begin(), text.end(), name), end; i != end; ++i) found.insert(i->str());
  return found;
}

// The commands sysx --help lists: "  name ARGS   what it does".
std::vector<std::string> CommandsIn(const std::string& help) {
  static const std::regex command("\n  ([a-z]+) [A-Z]");
  std::vector<std::string> found;
  for (std::sregex_iterator i(help.begin(), help.end(), command), end; i != end; ++i) found.push_back((*i)[1]);
  return found;
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = RunProgram({VISTORG_CMAKE_COMMAND, "--install", VISTORG_BINARY_DIR, "--prefix", prefix_.path});
    ASSERT_EQ(r.code, 0) << r.out;
  }
  std::string Bin(const std::string& program) const { return prefix_.path + "/bin/" + program; }
  std::string ManPage(const std::string& program) const {
    return prefix_.path + "/share/man/man1/" + program + ".1";
  }
  // The page as man shows it, in plain ASCII; groff's warnings go to `warnings`.
  std::string Render(const std::string& program, std::string& warnings) const {
    std::string errPath = prefix_.path + "/man.err";
    RunResult r = Shell("LC_ALL=C MANWIDTH=80 man --warnings -l " + Quote(ManPage(program)) + " 2>" +
                        Quote(errPath));
    std::ifstream err(errPath);
    warnings.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    EXPECT_EQ(r.code, 0) << warnings;
    return r.out;
  }
  TempDir prefix_;
};

TEST_F(Installed, ProgramsInBinTellTheirVersion) {
  for (const std::string program : {"vistorg", "sysx"}) {
    ASSERT_TRUE(fs::exists(Bin(program))) << program;
    EXPECT_EQ(fs::status(Bin(program)).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    RunResult r = RunProgram({Bin(program), "--version"});
    EXPECT_EQ(r.code, 0) << program;
    EXPECT_EQ(r.out, program + " " VISTORG_VERSION "\n");
  }
}

// A page that falls behind its program's help is caught here: each command
// sysx lists has a section of its own, and each option and setting that a
// help names is in the page.
TEST_F(Installed, ManPagesRenderCleanlyAndNameEverythingTheHelpNames) {
  RunResult sysxHelp = RunProgram({Bin("sysx"), "--help"});
  ASSERT_EQ(sysxHelp.code, 0) << sysxHelp.out;
  std::vector<std::string> commands = CommandsIn(sysxHelp.out);
  EXPECT_GE(commands.size(), 5u) << sysxHelp.out;
  struct Page {
    std::string program;
    std::vector<std::vector<std::string>> helps;
  };
  Page sysx{"sysx", {{"--help"}}};
  for (const std::string& c : commands) sysx.helps.push_back({c, "--help"});
  const Page pages[] = {{"vistorg", {{"--help"}}}, sysx};
  for (const Page& page : pages) {
    SCOPED_TRACE(page.program);
    ASSERT_TRUE(fs::exists(ManPage(page.program)));
    std::string warnings;
    std::string shown = Render(page.program, warnings);
    EXPECT_EQ(warnings, "");
    EXPECT_NE(shown.find("NAME\n       " + page.program + " - "), std::string::npos) << shown;
    EXPECT_NE(shown.find("--version"), std::string::npos);
    // Words broken across lines would hide a name: join hyphenated breaks.
    std::string joined = std::regex_replace(shown, std::regex("-\n +"), "-");
    for (const std::vector<std::string>& args : page.helps) {
      std::vector<std::string> argv = {Bin(page.program)};
      argv.insert(argv.end(), args.begin(), args.end());
      RunResult help = RunProgram(argv);
      EXPECT_EQ(help.code, 0) << help.out;
      if (args.size() == 2) {  // a sysx command: its section heading
        EXPECT_NE(joined.find("\n   " + args[0] + " "), std::string::npos) << args[0] << " has no section";
      }
      for (const std::string& name : NamesIn(help.out))
        EXPECT_NE(joined.find(name), std::string::npos) << name << " of " << args[0] << " is not in the page";
    }
  }
}

// systemd's check of the example unit, with its programs at the prefix; it
// also looks up the manual pages the unit names.
TEST_F(Installed, TheExampleServiceUnitPassesSystemdsCheck) {
  if (Shell("command -v systemd-analyze").code != 0) GTEST_SKIP() << "no systemd-analyze on this machine";
  std::string unit = prefix_.path + "/share/doc/vistorg/examples/sysx-serve.service";
  std::ifstream in(unit);
  ASSERT_TRUE(in) << unit;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ExecStart=/usr/bin/sysx serve "), std::string::npos);
  fs::create_directories(prefix_.path + "/units");
  std::string copy = prefix_.path + "/units/sysx-serve.service";
  std::ofstream(copy) << std::regex_replace(text, std::regex("/usr/bin/"), prefix_.path + "/bin/");
  RunResult r = Shell("MANPATH=" + Quote(prefix_.path + "/share/man") + " systemd-analyze verify " + Quote(copy) +
                      " 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

}  // namespace
