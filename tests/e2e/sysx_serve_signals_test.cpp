// sysx serve and the signals a sysop may send it, and one door per node:
// a board closed by its terminal going away still ends and logs its calls,
// and no serve, however the last one ended, puts a caller on a node where
// a door still runs.
#include <gtest/gtest.h>
#include <sys/file.h>

#include "records/bbs_records.h"
#include "tests/sysx/serve_harness.h"

namespace {

using namespace sysx_test;

class ServeSignals : public ServeTreeTest {
 protected:
  std::unique_ptr<TelnetClient> Call(ServeProcess& s, const std::string& name) {
    auto c = std::make_unique<TelnetClient>(s.port(), "xterm");
    EXPECT_TRUE(c->WaitFor("What is your name? ")) << c->text();
    c->Send(name + "\r\n");
    EXPECT_TRUE(c->WaitFor("Press a key")) << c->text();
    return c;
  }
  std::string DropName(int node) {
    door::DropFileRecord rec;
    std::ifstream f(tree.path + "/NODE" + std::to_string(node) + "/SXDOOR." + std::to_string(node),
                    std::ios::binary);
    f.read(reinterpret_cast<char*>(rec.raw.data()), std::streamsize(rec.raw.size()));
    door::DecodeDropFile(rec);
    return rec.callerName;
  }
};

}  // namespace

// The sysop's terminal closing (SIGHUP) and Ctrl-\ (SIGQUIT) close the board
// as SIGTERM does: the doors are asked to end and each call is logged. The
// signals that would end serve without a word are ignored.
TEST_F(ServeSignals, EverySignalASysopSendsEndsTheCallsInOrderOrIsIgnored) {
  for (int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    auto serve = StartServe(FakeDoor());
    auto a = Call(*serve, "Early Eve"), b = Call(*serve, "Late Larry");
    serve->Signal(sig);
    EXPECT_TRUE(a->WaitFor("FAKE DOOR closing on SIGTERM")) << a->text();
    EXPECT_TRUE(b->WaitFor("FAKE DOOR closing on SIGTERM")) << b->text();
    ASSERT_TRUE(serve->WaitForOutput(" closed\n", 20000)) << serve->output();
    const std::string& out = serve->output();
    EXPECT_NE(out.find("\"Early Eve\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"Late Larry\""), std::string::npos) << out;
    EXPECT_EQ(serve->Stop(), 0);
  }

  auto serve = StartServe(FakeDoor());
  auto a = Call(*serve, "Steady Sue");
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) serve->Signal(sig);
  auto b = Call(*serve, "Second Sam");  // still taking callers
  a->Send("x");
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(serve->WaitForOutput("\"Steady Sue\"", 20000)) << serve->output();
  EXPECT_EQ(serve->output().find("closing"), std::string::npos) << serve->output();
}

// A serve killed outright leaves its callers' doors running; the one started
// after it finds their nodes locked, skips them, and puts no caller there
// until the door on the node has ended.
TEST_F(ServeSignals, ARestartedServeNeverPutsACallerOnABusyNode) {
  auto first = StartServe(FakeDoor());
  auto a = Call(*first, "Orphan Olga"), b = Call(*first, "Orphan Oscar");
  first->Signal(SIGKILL);
  first->Stop();
  first.reset();

  auto second = StartServe(FakeDoor());
  TelnetClient turned(second->port(), "xterm");
  EXPECT_TRUE(turned.WaitFor("All nodes are busy")) << turned.text();
  EXPECT_TRUE(second->WaitForOutput("node 2 skipped: another door runs on it", 5000)) << second->output();
  EXPECT_TRUE(second->WaitForOutput("node 3 skipped: another door runs on it", 5000)) << second->output();
  EXPECT_EQ(DropName(2), "Orphan Olga");
  EXPECT_EQ(DropName(3), "Orphan Oscar");

  // Olga's door ends: her node is free again, Oscar's is still his.
  a->Send("x");
  EXPECT_TRUE(a->WaitClosed());
  std::unique_ptr<TelnetClient> c;
  ASSERT_TRUE(WaitUntil(
      [&] {
        c = std::make_unique<TelnetClient>(second->port(), "xterm");
        return c->WaitFor("What is your name? ", 5000);
      },
      20000));
  c->Send("New Nora\r\n");
  ASSERT_TRUE(c->WaitFor("Press a key")) << c->text();
  EXPECT_NE(c->text().find("FAKE DOOR node=2 "), std::string::npos) << c->text();
  EXPECT_EQ(DropName(3), "Orphan Oscar");
  b->Close();
  c->Close();
}

// The door started by hand on a node whose lock another holds is refused
// before it writes anything; on a free node it takes the lock for its run.
TEST_F(ServeSignals, ADoorOnALockedNodeIsRefusedBeforeItWritesAnything) {
  std::filesystem::create_directories(tree.path + "/LOCKS");
  std::string lockPath = tree.path + "/LOCKS/node2.lock";
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  std::string drop = tree.path + "/NODE2/SXDOOR.2";
  auto before = std::filesystem::last_write_time(drop);
  std::string name = DropName(2);

  vtest::ChildProcess::Options o;
  o.env = {"SYSTEM=" + tree.path + "/", "VISTORG_NODE_LOCK=fd:0"};  // a claim that holds nothing
  o.workDir = tree.path + "/DOORS";
  // Every spelling the door reads as node 2 is node 2's lock.
  for (const char* spelling : {"2", "02", "+2", " 2", "0002", "$2", "$02"}) {
    o.argv = {DoorBinary(), spelling};
    RunResult r = vtest::RunToEnd(o);
    EXPECT_EQ(r.code, 1) << "'" << spelling << "': " << r.out;
    EXPECT_NE(r.out.find("vistorg: node 2 is in use: another door runs on it (" + lockPath + " is locked)"),
              std::string::npos)
        << "'" << spelling << "': " << r.out;
  }
  EXPECT_EQ(std::filesystem::last_write_time(drop), before);
  EXPECT_EQ(DropName(2), name);
  o.argv = {DoorBinary(), "2"};

  // Free, the node's lock is the door's while it runs: serve skips the node.
  close(lock);
  o.env = {"SYSTEM=" + tree.path + "/", "VISTORG_COM2=listen:127.0.0.1:0"};
  vtest::ChildProcess door(o);
  ASSERT_TRUE(WaitUntil(
      [&] {
        int probe = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        bool held = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0;
        if (probe >= 0) close(probe);
        return held;
      },
      10000));
  auto serve = StartServe(FakeDoor());
  auto c = Call(*serve, "Third Tom");
  EXPECT_NE(c->text().find("FAKE DOOR node=3 "), std::string::npos) << c->text();
  EXPECT_TRUE(serve->WaitForOutput("node 2 skipped", 5000)) << serve->output();
}
