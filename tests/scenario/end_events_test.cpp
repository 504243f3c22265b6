// What the door tells its host beside its screen: the events of a run (a
// chat, why it ended) and the hint after a start-up message, each as the
// whole door sends them, on the virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/door_harness.h"
#include "tests/support/scripted_line.h"

namespace {

namespace fs = std::filesystem;
using vtest::DoorWorld;
using vtest::ScriptedLine;
namespace scan = vtest::scan;

const char kPrompt[] = "Space to Resume";

struct Told {
  std::vector<std::string> events, hints;
};

// Runs the whole door in w with its host outputs caught.
Told RunCatching(DoorWorld& w) {
  Told told;
  w.machine().SetEventOutput([&](const std::string& e) { told.events.push_back(e); });
  w.machine().SetHintOutput([&](const std::string& h) { told.hints.push_back(h); });
  w.Run();
  return told;
}

void AtPrompt(DoorWorld& w, std::function<void()> action) {
  w.When([&w] { return w.ScreenHas(kPrompt); }, std::move(action));
}

TEST(EndEvents, EachWayTheDoorEndsIsToldOnce) {
  struct Case {
    const char* what;
    std::function<void(DoorWorld&)> script;
    std::vector<std::string> events;
    double atSeconds;  // when the door ends, on its own clock (-1: any time)
  };
  auto remote = [](DoorWorld& w) -> ScriptedLine& {
    w.SetDrop("localLogin", 0);
    return ScriptedLine::Attach(w.machine(), 0);
  };
  const Case cases[] = {
      {"the caller's key", [&](DoorWorld& w) { remote(w).SendWhenReceived(kPrompt, "\r"); }, {"end key caller"}, -1},
      {"the sysop's key", [](DoorWorld& w) { AtPrompt(w, [&w] { w.Key(' '); }); }, {"end key sysop"}, -1},
      {"carrier lost", [&](DoorWorld& w) { remote(w).DropCarrierWhenReceived(kPrompt); }, {"end carrier"}, -1},
      {"idle", [](DoorWorld&) {}, {"end idle"}, 300},
      {"time used up", [](DoorWorld& w) { w.SetDrop("secondsLeft", 20); }, {"end time"}, 20},
      {"Alt-H", [](DoorWorld& w) { AtPrompt(w, [&w] { w.Ext(scan::AltH); }); }, {"end alt-h"}, -1},
      {"Alt-X", [](DoorWorld& w) { AtPrompt(w, [&w] { w.Ext(scan::AltX); }); }, {"end alt-x"}, -1},
      {"a macro", [](DoorWorld& w) { AtPrompt(w, [&w] { w.Ext(scan::ShiftF1); }); }, {"end macro"}, -1},
      {"a chat",
       [](DoorWorld& w) {
         AtPrompt(w, [&w] {
           w.Ext(scan::F1);
           w.Text("hello\rexit\r");
         });
       },
       {"chat begin", "chat end", "end chat"},
       -1},
  };
  for (const Case& c : cases) {
    DoorWorld w;
    c.script(w);
    Told told = RunCatching(w);
    EXPECT_EQ(w.exitCode, 0) << c.what;
    EXPECT_EQ(told.events, c.events) << c.what;
    EXPECT_TRUE(told.hints.empty()) << c.what;
    if (c.atSeconds >= 0) {
      EXPECT_NEAR(w.Seconds(), c.atSeconds, 0.5) << c.what;
    }
  }
}

TEST(EndEvents, ARunTimeErrorIsToldWithItsTextAndKeepsItsExitCode) {
  DoorWorld w;
  fs::resize_file(w.bbs / "DATA" / "LASTCALL.DAT", 100);  // not a whole record
  Told told = RunCatching(w);
  EXPECT_EQ(w.exitCode, 100);
  EXPECT_EQ(told.events, std::vector<std::string>{"end error Runtime error 100 (disk read error) at ..\\DATA\\LASTCALL.DAT"});
}

TEST(EndEvents, AnEndWhoseDropFileCannotBeWrittenTellsBoth) {
  DoorWorld w;
  w.When([&w] { return w.ScreenHas(kPrompt); }, [&w] { fs::remove_all(w.nodes); });
  Told told = RunCatching(w);
  EXPECT_EQ(w.exitCode, 3);
  ASSERT_EQ(told.events.size(), 2u);
  EXPECT_EQ(told.events[0], "end idle");
  EXPECT_EQ(told.events[1].rfind("end error Runtime error 3 (path not found) at ", 0), 0u) << told.events[1];
}

// A start-up message names DOS things only; the hint beside it says what
// the host has: here the drive's directory, which is the test's own.
TEST(EndEvents, AStartUpMessageIsToldAndFollowedByTheHostsHint) {
  DoorWorld w;
  w.writeConfig = false;
  fs::create_directories(w.bbs / "config.1" / "inside");  // a directory where the file should be
  Told told = RunCatching(w);
  EXPECT_EQ(w.exitCode, 0);
  EXPECT_EQ(told.events, std::vector<std::string>{"end start File Not Found: C:\\BBS\\CONFIG.1"});
  ASSERT_EQ(told.hints.size(), 1u);
  EXPECT_EQ(told.hints[0], "looked for " + (w.bbs / "CONFIG.1").string() + ": it is a directory, not a file (CONFIG.1 is config.1)")
      << told.hints[0];
}

TEST(EndEvents, APortThatWillNotOpenSaysWhatItsStatusMeansAndWhichSettingToLookAt) {
  struct Case {
    int comPort;
    std::string base, status, look;
  };
  const Case cases[] = {
      {9, "", "8906", "look at comPort (the door has COM1 to COM8) in CONFIG.1: comPort=9 "},
      {2, "$3E0", "8906", "look at comBaseText (empty or 0 keeps the port's standard address) in CONFIG.1: comPort=2 "},
  };
  for (const Case& c : cases) {
    DoorWorld w;
    w.SetDrop("localLogin", 0);
    w.SetConfig("comPort", c.comPort);
    w.SetConfig("comBaseText", c.base);
    Told told = RunCatching(w);
    EXPECT_EQ(told.events, std::vector<std::string>{"end start Failed to open port: " + c.status}) << c.comPort;
    ASSERT_EQ(told.hints.size(), 1u) << c.comPort;
    EXPECT_EQ(told.hints[0].rfind("port status " + c.status + ": nothing answers at the port's I/O address", 0), 0u)
        << told.hints[0];
    EXPECT_NE(told.hints[0].find(c.look), std::string::npos) << told.hints[0];
    EXPECT_NE(told.hints[0].find("comBaseText=\"" + c.base + "\" comIrq="), std::string::npos) << told.hints[0];
  }
}

}  // namespace
