// The programs as a sysop installs them: `cmake --install` into a prefix of
// its own, the manual pages there rendering cleanly and naming every option
// the programs' help names, --version, and the example service unit passing
// systemd's own check against the installed programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/skip.h"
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

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

// Every long option and every setting (VISTORG_...) a help text names.
std::set<std::string> NamesIn(const std::string& text) {
  std::set<std::string> found;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t end = i;
    if (text.compare(i, 2, "--") == 0 && i + 2 < text.size() && text[i + 2] >= 'a' && text[i + 2] <= 'z') {
      end = i + 2;
      while (end < text.size() && IsNameChar(text[end])) ++end;
    } else if (text.compare(i, 8, "VISTORG_") == 0) {
      end = i + 8;
      while (end < text.size() && text[end] >= 'A' && text[end] <= 'Z') ++end;
    }
    if (end > i) {
      found.insert(text.substr(i, end - i));
      i = end - 1;
    }
  }
  return found;
}

// The commands sysx --help lists: "  name ARGS   what it does".
std::vector<std::string> CommandsIn(const std::string& help) {
  std::vector<std::string> found;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 2, "  ") != 0 || line.size() < 3 || line[2] < 'a' || line[2] > 'z') continue;
    size_t space = line.find(' ', 2);
    if (space != std::string::npos && space + 1 < line.size() && line[space + 1] >= 'A' && line[space + 1] <= 'Z')
      found.push_back(line.substr(2, space - 2));
  }
  return found;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A word broken at a hyphen across two lines, joined again.
std::string JoinHyphenatedBreaks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' && i + 1 < text.size() && text[i + 1] == '\n') {
      size_t next = i + 2;
      while (next < text.size() && text[next] == ' ') ++next;
      out += '-';
      i = next - 1;
      continue;
    }
    out += text[i];
  }
  return out;
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = RunProgram({VISTORG_CMAKE_COMMAND, "--install", VISTORG_BINARY_DIR, "--prefix", prefix_.path});
    ASSERT_EQ(r.code, 0) << r.out;
  }
  std::string Bin(const std::string& program) const { return prefix_.path + "/bin/" + program; }
  std::string ManPage(const std::string& program) const {
    return prefix_.path + "/share/man/man1/" + program + ".1.gz";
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
// help names is in the page. Each help fits a terminal of 80 columns.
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
    std::string joined = JoinHyphenatedBreaks(shown);
    for (const std::vector<std::string>& args : page.helps) {
      std::vector<std::string> argv = {Bin(page.program)};
      argv.insert(argv.end(), args.begin(), args.end());
      RunResult help = RunProgram(argv);
      EXPECT_EQ(help.code, 0) << help.out;
      // Read in a terminal of 80 columns, every line whole.
      std::istringstream lines(help.out);
      for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80u) << args[0] << ": " << line;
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
  if (Shell("command -v systemd-analyze").code != 0) VTEST_SKIP() << "no systemd-analyze on this machine";
  std::string unit = prefix_.path + "/share/doc/vistorg/examples/sysx-serve.service";
  std::ifstream in(unit);
  ASSERT_TRUE(in) << unit;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ExecStart=/usr/bin/sysx serve "), std::string::npos);
  fs::create_directories(prefix_.path + "/units");
  std::string copy = prefix_.path + "/units/sysx-serve.service";
  std::ofstream(copy) << ReplaceAll(text, "/usr/bin/", prefix_.path + "/bin/");
  RunResult r = Shell("MANPATH=" + Quote(prefix_.path + "/share/man") + " systemd-analyze verify " + Quote(copy) +
                      " 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

// The unit's first start, run as systemd would run it, makes a tree whose
// bulletin holds no made-up calls and whose settings give serve its way in;
// a second start leaves the tree alone.
TEST_F(Installed, TheExampleServiceUnitsFirstStartMakesATreeWithNoMadeUpCalls) {
  std::ifstream in(prefix_.path + "/share/doc/vistorg/examples/sysx-serve.service");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.find("\nExecStartPre=/bin/sh -c '");
  ASSERT_NE(at, std::string::npos) << text;
  at += 26;
  std::string script = text.substr(at, text.find("'\n", at) - at);
  TempDir state;
  script = ReplaceAll(ReplaceAll(script, "/var/lib/vistorg/", state.path + "/"), "/usr/bin/", prefix_.path + "/bin/");
  for (int start = 0; start < 2; ++start) {
    RunResult r = RunProgram({"/bin/sh", "-c", script});
    ASSERT_EQ(r.code, 0) << r.out;
  }
  EXPECT_EQ(fs::file_size(state.path + "/bbs/DATA/LASTCALL.DAT"), 0u);
  EXPECT_TRUE(fs::exists(state.path + "/bbs/CONFIG.4"));
  RunResult shown = RunProgram({Bin("sysx"), "show", state.path + "/bbs/SYSX.CFG"});
  EXPECT_NE(shown.out.find("  listen           0.0.0.0:2323  (line "), std::string::npos) << shown.out;
  EXPECT_NE(text.find("\nExecStart=/usr/bin/sysx serve /var/lib/vistorg/bbs\n"), std::string::npos) << text;
}

// The example unit keeps serve to what it needs: systemd rates its exposure
// 2.0 or lower ("OK"), against 7.9 for a unit with a few settings only.
TEST_F(Installed, TheExampleServiceUnitIsLockedDown) {
  if (Shell("systemd-analyze security --help 2>/dev/null | grep -q -- --offline").code != 0)
    VTEST_SKIP() << "no systemd-analyze security --offline on this machine";
  std::string unit = prefix_.path + "/share/doc/vistorg/examples/sysx-serve.service";
  RunResult r = Shell("systemd-analyze security --offline=yes --threshold=20 " + Quote(unit) + " 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Overall exposure level for sysx-serve.service: "), std::string::npos) << r.out;
}

// What the package's doc directory holds besides the example unit, and a
// stripped install when asked.
TEST_F(Installed, TheDocsAreInstalledAndStripIsHonoured) {
  for (const char* f : {"README.md", "copyright", "changelog.gz", "examples/sysx-serve.service"})
    EXPECT_TRUE(fs::is_regular_file(prefix_.path + "/share/doc/vistorg/" + f)) << f;
  RunResult log = Shell("gzip -dc " + Quote(prefix_.path + "/share/doc/vistorg/changelog.gz") + " | head -1");
  EXPECT_EQ(log.out.rfind("vistorg (" VISTORG_VERSION ") ", 0), 0u) << log.out;
  EXPECT_EQ(Shell("readelf -S " + Quote(Bin("sysx")) + " | grep -q '\\.symtab'").code, 0);
  TempDir stripped{"vistorg-strip"};
  RunResult r =
      RunProgram({VISTORG_CMAKE_COMMAND, "--install", VISTORG_BINARY_DIR, "--prefix", stripped.path, "--strip"});
  ASSERT_EQ(r.code, 0) << r.out;
  for (const char* program : {"vistorg", "sysx"})
    EXPECT_NE(Shell("readelf -S " + Quote(stripped.path + "/bin/" + program) + " | grep -q '\\.symtab'").code, 0)
        << program << " still has its symbols";
}

}  // namespace
