// sysx serve from outside, with a stand-in door script: the front end's own
// work (negotiation, name, nodes, drop file, the door's start, the log, the
// goodbye, busy nodes, closing) checked apart from the door.
#include <gtest/gtest.h>

#include <set>

#include "records/bbs_records.h"
#include "tests/sysx/serve_harness.h"

namespace {

using namespace sysx_test;

struct Log {
  std::vector<door::LastCallRecord> records;
};

Log ReadLog(const std::string& dir) {
  Log log;
  FILE* f = fopen((dir + "/DATA/LASTCALL.DAT").c_str(), "rb");
  if (f == nullptr) return log;
  door::LastCallRecord r;
  while (fread(r.raw.data(), 1, r.raw.size(), f) == r.raw.size()) {
    door::DecodeCallRecord(r);
    log.records.push_back(r);
  }
  fclose(f);
  return log;
}

class ServeFake : public ServeTreeTest {
 protected:
  std::unique_ptr<ServeProcess> Serve(std::vector<std::string> extra = {}) {
    return StartServe(FakeDoor(), std::move(extra));
  }
  // Connects, gives the name and waits until the door has started.
  std::unique_ptr<TelnetClient> Call(ServeProcess& s, const std::string& name, const std::string& type = "xterm") {
    auto c = std::make_unique<TelnetClient>(s.port(), type);
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->WaitFor("What is your name? ")) << c->text();
    c->Send(name + "\r\n");
    EXPECT_TRUE(c->WaitFor("Press a key")) << c->text();
    return c;
  }
};

TEST_F(ServeFake, OneCallerGetsTheDoorWithItsDropFileAndIsLogged) {
  auto serve = Serve({"--nodes", "3"});
  TelnetClient c(serve->port(), "xterm");
  ASSERT_TRUE(c.WaitFor("What is your name? ")) << c.text();
  // The negotiation a BBS does: echo, go-ahead suppressed, binary both ways,
  // terminal type asked for.
  std::set<std::string> ev(c.events().begin(), c.events().end());
  for (const char* e : {"WILL 1", "WILL 3", "DO 3", "WILL 0", "DO 0", "DO 24", "TTYPE SEND"})
    EXPECT_TRUE(ev.count(e)) << e;
  // A telnet caller has no node until the name is given: the greeting
  // names the board alone, the welcome the node.
  EXPECT_EQ(c.text().find("\r\nA New System/X Board.\r\n"), 0u) << c.text();

  // Simple line editing: a mistake rubbed out, "@" refused.
  c.Send("Tesx\bt@er\r\n");
  ASSERT_TRUE(c.WaitFor("Press a key")) << c.text();
  const std::string& t = c.text();
  EXPECT_NE(t.find("Welcome, Tester! Starting the door, node 1...\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("FAKE DOOR node=1 com=1 args=1 system=" + tree.path + "/ cwd=" + tree.path + "/DOORS tty=no"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("CALLER name=[Tester] term=[ANS] seconds=3600 baud=115200 local=0"), std::string::npos) << t;
  EXPECT_NE(t.find("LOG calls=12"), std::string::npos) << t;

  c.Send("c");
  ASSERT_TRUE(c.WaitFor("Thanks for calling!")) << c.text();
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_TRUE(serve->WaitForOutput("\"Tester\"", 20000)) << serve->output();
  EXPECT_NE(serve->output().find("node 1 \"Tester\" 127.0.0.1:"), std::string::npos) << serve->output();
  EXPECT_NE(serve->output().find("Tester takes node 1 (terminal xterm, ANSI, "), std::string::npos) << serve->output();
  {  // the call's last line names the way in, as every other line does
    const std::string& out = serve->output();
    size_t at = out.find("node 1 \"Tester\" 127.0.0.1:");
    EXPECT_LT(out.find(" telnet utf8 ", at), out.find('\n', at)) << out;
  }
  EXPECT_NE(serve->output().find("door exit 0"), std::string::npos) << serve->output();

  Log log = ReadLog(tree.path);
  ASSERT_EQ(log.records.size(), 13u);
  const door::LastCallRecord& r = log.records.back();
  EXPECT_EQ(r.userName, "Tester");
  EXPECT_EQ(r.groupLocation, "Telnet");
  EXPECT_EQ(r.baudText, "115k");  // 115200 in the bulletin's five characters
  EXPECT_EQ(r.chatSysop, 1);
  EXPECT_EQ(r.lostCarrier, 0);
  EXPECT_NE(r.timeOn.find('m'), std::string::npos);  // "h:mmam"
  EXPECT_LE(r.timeOn.size(), 7u);
}

// Node 1 is the sysop's local login: by default callers get the others, and
// the door each one gets is told where to serve its console.
TEST_F(ServeFake, NodeOneIsLeftToTheLocalLoginUnlessNodesSaysOtherwise) {
  auto serve = Serve();
  EXPECT_NE(serve->output().find(", nodes 2,3, "), std::string::npos) << serve->output();
  auto first = Call(*serve, "First Remote");
  EXPECT_NE(first->text().find("FAKE DOOR node=2 com=2"), std::string::npos) << first->text();
  EXPECT_NE(first->text().find("CONSOLE [" + tree.path + "/CONSOLE/node2.sock]"), std::string::npos) << first->text();
  auto second = Call(*serve, "Second Remote");
  EXPECT_NE(second->text().find("FAKE DOOR node=3 com=3"), std::string::npos) << second->text();
  TelnetClient third(serve->port());
  EXPECT_TRUE(third.WaitFor("All nodes are busy")) << third.text();
  first->Send("x");
  second->Send("x");
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_TRUE(second->WaitClosed());

  auto ranged = Serve({"--nodes", "3-3"});
  EXPECT_NE(ranged->output().find(", nodes 3, "), std::string::npos) << ranged->output();

  TempDir single;
  ASSERT_EQ(RunProgram({SysxBinary(), "init", single.path}).code, 0);
  RunResult r = RunProgram({SysxBinary(), "serve", single.path, "--listen", "127.0.0.1:0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("node 1 is the sysop's local login"), std::string::npos) << r.out;
  for (const char* bad : {"0", "2-1", "1-256", "x"})
    EXPECT_EQ(RunProgram({SysxBinary(), "serve", tree.path, "--listen", "127.0.0.1:0", "--nodes", bad}).code, 2)
        << bad;
}

TEST_F(ServeFake, ClientsThatGiveNoTerminalTypeGetPlainText) {
  auto serve = Serve();
  {  // refuses TERMINAL-TYPE
    auto c = Call(*serve, "Plain Pete", "");
    EXPECT_NE(c->text().find("term=[ASC]"), std::string::npos) << c->text();
    c->Send("x");
    EXPECT_TRUE(c->WaitClosed());
  }
  {  // says nothing at all to the negotiation, like a raw socket
    TelnetClient c(serve->port(), "xterm", /*negotiate=*/false);
    ASSERT_TRUE(c.WaitFor("What is your name? ")) << c.text();
    c.Send("Raw Ruth\r\n");
    ASSERT_TRUE(c.WaitFor("Press a key")) << c.text();
    EXPECT_NE(c.text().find("term=[ASC]"), std::string::npos) << c.text();
    c.Send("x");
    EXPECT_TRUE(c.WaitClosed());
  }
  {  // a terminal type without ANSI
    auto c = Call(*serve, "Dumb Dora", "dumb");
    EXPECT_NE(c->text().find("term=[ASC]"), std::string::npos) << c->text();
    c->Send("x");
    EXPECT_TRUE(c->WaitClosed());
  }
}

// What a caller sends unasked before its name switches nothing on: an
// offer of compression and its start marker are refused and ignored (the
// name after them is read as sent), and a terminal type of 64 KB is dropped
// whole, none of it taken as the name.
TEST_F(ServeFake, WhatACallerSendsUnaskedTurnsNothingOnAndTheNameStillCounts) {
  auto serve = Serve({"--nodes", "3"});
  const std::string iac = "\xff", compress2 = "\x56";
  {
    TelnetClient c(serve->port(), "xterm");
    c.SendRaw(iac + "\xfb" + compress2 + iac + "\xfa" + compress2 + iac + "\xf0");  // WILL, then SB ... SE
    ASSERT_TRUE(c.WaitFor("What is your name? ")) << c.text();
    c.Send("Squeezed Sam\r\n");
    ASSERT_TRUE(c.WaitFor("Press a key")) << c.text();
    EXPECT_NE(c.text().find("CALLER name=[Squeezed Sam]"), std::string::npos) << c.text();
    EXPECT_NE(c.raw().find(iac + "\xfe" + compress2), std::string::npos) << "DONT COMPRESS2";
    EXPECT_EQ(c.raw().find(iac + "\xfd" + compress2), std::string::npos) << "never DO COMPRESS2";
    c.Send("x");
    EXPECT_TRUE(c.WaitFor("Thanks for calling!")) << c.text();
  }
  {
    TelnetClient c(serve->port(), "", /*negotiate=*/false);
    c.SendRaw(iac + "\xfb\x18" + iac + "\xfa\x18" + std::string(1, '\0') + std::string(65536, 'T') + iac + "\xf0" +
              "Terse Tom\r\n");
    ASSERT_TRUE(c.WaitFor("Press a key")) << c.text();
    ASSERT_TRUE(serve->WaitForOutput("Terse Tom takes node ", 10000)) << serve->output();
    size_t took = serve->output().find("Terse Tom takes node ");
    EXPECT_EQ(serve->output().find(" (terminal not given, ", took), took + 22) << serve->output();
    EXPECT_NE(c.text().find("CALLER name=[Terse Tom]"), std::string::npos) << c.text();
    c.Send("x");
    EXPECT_TRUE(c.WaitFor("Thanks for calling!")) << c.text();
  }
  ASSERT_TRUE(serve->WaitForNoCallers(10000));
  auto log = ReadLog(tree.path);
  ASSERT_GE(log.records.size(), 2u);
  EXPECT_EQ(log.records[log.records.size() - 2].userName, "Squeezed Sam");
  EXPECT_EQ(log.records.back().userName, "Terse Tom");
}

// A drop-file directory written as a DOS BBS writes it, with a drive letter
// and in another case than on the disk: serve finds it as the door does.
TEST_F(ServeFake, FindsTheDropFileDirectoryAsTheDoorDoes) {
  RunResult r = RunProgram({SysxBinary(), "set", tree.path + "/CONFIG.1", "dropFileDir=x:\\node1"});
  ASSERT_EQ(r.code, 0) << r.out;
  ServeProcess serve(tree.path, {"--door", FakeDoor()}, {"VISTORG_DRIVE_X=" + tree.path});
  ASSERT_GT(serve.port(), 0) << serve.output();
  auto c = Call(serve, "Drive Dan");
  EXPECT_NE(c->text().find("CALLER name=[Drive Dan]"), std::string::npos) << c->text();
  c->Send("x");
  EXPECT_TRUE(c->WaitClosed());
}

// A tree serve cannot write (here no node's drop file can be replaced, even
// by root: a directory stands in its place): the caller hears that the board
// cannot write its files, the log says which file and why, and no lost
// carrier or call is made up.
TEST_F(ServeFake, ATreeServeCannotWriteIsToldToTheCallerAndTheLog) {
  auto serve = Serve();
  for (int n = 1; n <= 3; ++n) {
    std::string drop = tree.path + "/NODE" + std::to_string(n) + "/SXDOOR." + std::to_string(n);
    std::filesystem::remove(drop);
    std::filesystem::create_directory(drop);
  }
  TelnetClient c(serve->port(), "xterm");
  ASSERT_TRUE(c.WaitFor("What is your name? ")) << c.text();
  c.Send("Stuck Stan\r\n");
  EXPECT_TRUE(c.WaitFor("the board cannot write this node's files")) << c.text();
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_TRUE(serve->WaitForOutput("\"Stuck Stan\"", 20000)) << serve->output();
  const std::string& out = serve->output();
  EXPECT_NE(out.find("door not run (cannot write " + tree.path + "/NODE"), std::string::npos) << out;
  EXPECT_EQ(out.find("carrier lost"), std::string::npos) << out;
  EXPECT_EQ(ReadLog(tree.path).records.size(), 12u);
}

// Found out at start instead: serve does not listen on a tree whose log
// directory it cannot write in.
TEST_F(ServeFake, ATreeServeCannotWriteIsRefusedAtStart) {
  std::filesystem::remove_all(tree.path + "/DATA");
  std::ofstream(tree.path + "/DATA") << "not a directory";
  RunResult r = RunProgram({SysxBinary(), "serve", tree.path, "--listen", "127.0.0.1:0", "--door", FakeDoor()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("sysx: cannot write in " + tree.path + "/DATA: Not a directory"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("serving"), std::string::npos) << r.out;
}

TEST_F(ServeFake, ACallerWhoHangsUpInTheDoorIsLoggedWithLostCarrier) {
  auto serve = Serve();
  auto c = Call(*serve, "Hangup Harry");
  c->Close();
  ASSERT_TRUE(serve->WaitForOutput("carrier lost", 20000)) << serve->output();
  Log log = ReadLog(tree.path);
  ASSERT_EQ(log.records.size(), 13u);
  EXPECT_EQ(log.records.back().userName, "Hangup Harry");
  EXPECT_EQ(log.records.back().lostCarrier, 1);
  EXPECT_EQ(log.records.back().chatSysop, 0);
}

TEST_F(ServeFake, ThreeCallersAtOnceGetThreeNodesAndAFourthIsToldTheBoardIsBusy) {
  auto serve = Serve({"--nodes", "3"});
  std::vector<std::unique_ptr<TelnetClient>> callers;
  std::set<std::string> nodes;
  for (const char* name : {"Alpha One", "Beta Two", "Gamma Three"}) {
    callers.push_back(Call(*serve, name));
    const std::string& t = callers.back()->text();
    size_t at = t.find("FAKE DOOR node=");
    ASSERT_NE(at, std::string::npos) << t;
    nodes.insert(t.substr(at + 15, 1));
  }
  EXPECT_EQ(nodes, (std::set<std::string>{"1", "2", "3"}));

  TelnetClient fourth(serve->port());
  EXPECT_TRUE(fourth.WaitFor("All nodes are busy, please call again later.")) << fourth.text();
  EXPECT_TRUE(fourth.WaitClosed());
  EXPECT_EQ(fourth.text().find("What is your name?"), std::string::npos);

  for (auto& c : callers) c->Send("x");
  for (auto& c : callers) EXPECT_TRUE(c->WaitFor("Thanks for calling!")) << c->text();
  ASSERT_TRUE(WaitUntil([&] { return ReadLog(tree.path).records.size() == 15u; }, 20000));

  // A node is free again once its caller has gone.
  ASSERT_TRUE(serve->WaitForOutput("\"Gamma Three\"", 20000));
  ASSERT_TRUE(serve->WaitForNoCallers(20000)) << ChildrenOf(serve->pid());
  auto again = Call(*serve, "Delta Four");
  EXPECT_NE(again->text().find("LOG calls=15"), std::string::npos) << again->text();
  again->Send("x");
  EXPECT_TRUE(again->WaitClosed());
}

TEST_F(ServeFake, SigtermLetsRunningDoorsShutDownAndLogsTheirCalls) {
  auto serve = Serve();
  auto c = Call(*serve, "Late Larry");
  TelnetClient waiting(serve->port());  // still at the name prompt
  ASSERT_TRUE(waiting.WaitFor("What is your name? "));
  EXPECT_EQ(serve->Stop(), 0) << serve->output();
  EXPECT_TRUE(c->WaitFor("FAKE DOOR closing on SIGTERM")) << c->text();
  EXPECT_TRUE(c->WaitFor("The board is closing")) << c->text();
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(waiting.WaitFor("The board is closing")) << waiting.text();
  EXPECT_TRUE(waiting.WaitClosed());
  Log log = ReadLog(tree.path);
  ASSERT_EQ(log.records.size(), 13u);
  EXPECT_EQ(log.records.back().userName, "Late Larry");
  EXPECT_NE(serve->output().find("closed"), std::string::npos) << serve->output();
}

}  // namespace

namespace {

// What serve says on standard error while it serves is stamped as its log
// is, so the two read as one when a service manager keeps them together.
TEST_F(ServeFake, ItsStandardErrorIsStampedAsItsLogIs) {
  ASSERT_EQ(RunProgram({SysxBinary(), "set", tree.path + "/CONFIG.3", "comPort=0"}).code, 0);
  vtest::ChildProcess::Options o;
  o.argv = {SysxBinary(), "serve", tree.path, "--listen", "127.0.0.1:0", "--door", FakeDoor(), "--nodes", "2-3"};
  o.stderrPath = tree.path + "/serve.err";
  vtest::ChildProcess serve(o);
  ASSERT_TRUE(serve.WaitForOutput(" serving ", std::chrono::seconds(20))) << serve.Output();
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(std::chrono::seconds(20)), 0) << serve.Output();
  std::ifstream f(o.stderrPath);
  std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string said = " sysx: node 3 is not served: " + tree.path + "/CONFIG.3: comPort is 0";
  size_t at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  ASSERT_EQ(at, 19u) << err;  // "2026-12-26 05:55:09" first, as on standard output
  EXPECT_EQ(err.substr(0, 11), serve.Output().substr(0, 11)) << err << serve.Output();  // the same day
  for (size_t i : {4u, 7u}) EXPECT_EQ(err[i], '-') << err;
  for (size_t i : {13u, 16u}) EXPECT_EQ(err[i], ':') << err;
}

}  // namespace
