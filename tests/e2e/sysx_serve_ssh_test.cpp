// sysx serve's SSH and rlogin ways in from outside, as callers and sysops
// meet them: Debian's OpenSSH client and rlogin client in tmux panes against
// the built serve and door, and `sysx attach` showing the node.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/tmux_pane.h"
#include "tests/support/loopback.h"
#include "tests/support/skip.h"
#include "tests/sysx/serve_harness.h"

namespace sysx_test {
namespace {

using e2e::ShellQuote;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives 0 when the file can't be read, so a missing file counts as older than any real one.
// Nanoseconds are kept because two writes to a drop file can fall within the same second.
long long ModifiedNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// A field's value as `sysx show` lists it.
std::string Field(const std::string& shown, const std::string& name) {
  // Each line is taken as offset, name, value. The value is the rest of the line after the
  // padding, so a quoted name with spaces in it stays whole. An absent field gives "", which atoi
  // turns into 0, and a lower bound such as 3000 then fails.
  std::istringstream in(shown);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string offset, field, value;
    if (words >> offset >> field && field == name) {
      std::getline(words >> std::ws, value);
      return value;
    }
  }
  return "";
}

int PortAfter(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + text.size());
}

class ServeSshRlogin : public ServeTreeTest {
 protected:
  void SetUp() override {
    if (!e2e::HaveTmux()) VTEST_SKIP() << "tmux is not installed";
    if (::access("/usr/bin/ssh", X_OK) != 0) VTEST_SKIP() << "openssh-client is not installed";
    ServeTreeTest::SetUp();
  }
  // stderrPath: "-" the test's own, "" into serve's output.
  void Serve(std::vector<std::string> args = {}, const std::string& stderrPath = "-") {
    args.insert(args.end(), {"--door", DoorBinary(), "--ssh", "127.0.0.1:0", "--rlogin", "127.0.0.1:0"});
    serve = std::make_unique<ServeProcess>(tree.path, args, std::vector<std::string>{}, stderrPath);
    sshPort = PortAfter(serve->output(), " ssh on 127.0.0.1:");
    rloginPort = PortAfter(serve->output(), " rlogin on 127.0.0.1:");
    ASSERT_GT(sshPort, 0) << serve->output();
    ASSERT_GT(rloginPort, 0) << serve->output();
    ASSERT_TRUE(serve->WaitForOutput("ssh host key ", 5000)) << serve->output();
  }
  // The client with its built-in defaults, a known-hosts file of the test's
  // own, and the board known by one name whatever port a start of serve
  // takes.
  std::string Ssh(const std::string& user, const std::string& checking, const std::string& more = "") {
    return "ssh -F /dev/null -p " + std::to_string(sshPort) + " -o UserKnownHostsFile=" +
           ShellQuote(knownHosts.path + "/known_hosts") +
           " -o GlobalKnownHostsFile=/dev/null -o HostKeyAlias=vistorg-board -o StrictHostKeyChecking=" + checking +
           " -o LogLevel=ERROR " + more + " " + ShellQuote(user) + "@127.0.0.1";
  }
  std::string Fingerprint() {
    const std::string& out = serve->output();
    size_t at = out.find("SHA256:");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }
  std::string DropFile() {
    return RunProgram({SysxBinary(), "show", tree.path + "/NODE2/SXDOOR.2"}).out;
  }

  // Belongs to the fixture, so a key accepted in one call is still known after serve is started
  // again in the same test, while another test begins with no known hosts.
  TempDir knownHosts;
  std::unique_ptr<ServeProcess> serve;
  int sshPort = 0, rloginPort = 0;
};

TEST_F(ServeSshRlogin, AnSshCallerGetsTheBulletinUnderHerNameAndTheHostKeyLastsAcrossStarts) {
  Serve();
  std::string fingerprint = Fingerprint();
  EXPECT_TRUE(Has(serve->output(), "(made now)")) << serve->output();

  e2e::TmuxPane caller(80, 25), sysop(80, 26);
  // accept-new records an unknown host key without asking. The shell prints the exit code at the
  // end, and the command as typed holds "$?" rather than a digit, so waiting for "ssh exit=0"
  // can't match the typed line.
  caller.Command("TERM=ansi " + Ssh("alice", "accept-new") + "; echo \"ssh exit=$?\"");
  ASSERT_TRUE(caller.WaitFor("Space to Resume")) << caller.Screen() << serve->output();
  EXPECT_TRUE(Has(caller.Screen(), "Qwerty Quarterm")) << caller.Screen();
  // Taken while the door waits at its prompt, after serve has written the file for it, so a later
  // time at the end shows a write made after this point.
  long long writtenForTheDoor = ModifiedNs(tree.path + "/NODE2/SXDOOR.2");

  sysop.Command("env LANG=C.UTF-8 " + ShellQuote(SysxBinary()) + " attach " + ShellQuote(tree.path) + " 2");
  ASSERT_TRUE(sysop.WaitFor("Space to Resume")) << sysop.Screen();
  EXPECT_TRUE(Has(sysop.Row(1), "alice")) << sysop.Screen();  // the status bar

  caller.Keys("Space");
  ASSERT_TRUE(caller.WaitFor("ssh exit=0")) << caller.Screen() << serve->output();
  EXPECT_TRUE(Has(caller.Screen(), "Thanks for calling!")) << caller.Screen();
  // The client can be gone before serve has logged the call, so the log is waited for before it is
  // searched.
  ASSERT_TRUE(serve->WaitForOutput("door exit 0", 10000)) << serve->output();
  EXPECT_TRUE(Has(serve->output(), "node 2 \"alice\" 127.0.0.1:")) << serve->output();
  EXPECT_TRUE(Has(serve->output(), " ssh cp437 ")) << serve->output();
  // The door wrote its drop file back: this caller, the time she has left.
  std::string drop = DropFile();
  EXPECT_EQ(Field(drop, "callerName"), "\"alice\"") << drop;
  EXPECT_GT(std::atoi(Field(drop, "secondsLeft").c_str()), 3000) << drop;
  EXPECT_GT(ModifiedNs(tree.path + "/NODE2/SXDOOR.2"), writtenForTheDoor);
  ASSERT_TRUE(serve->WaitForNoCallers(10000));
  EXPECT_EQ(serve->Stop(), 0);

  // Started again: the same key, which the client's known hosts accept
  // without a question; a generic user is asked the name.
  Serve();
  EXPECT_EQ(Fingerprint(), fingerprint);
  EXPECT_FALSE(Has(serve->output(), "(made now)")) << serve->output();
  // The screen is cleared first, or the waits below would match the prompt and exit line of
  // alice's call. With "yes" the client refuses an unknown or changed key, so reaching the name
  // question shows that the recorded key still holds.
  caller.Command("clear; " + Ssh("guest", "yes") + "; echo \"ssh exit=$?\"");
  ASSERT_TRUE(caller.WaitFor("What is your name?")) << caller.Screen() << serve->output();
  caller.Type("Gina");
  caller.Keys("Enter");
  ASSERT_TRUE(caller.WaitFor("Space to Resume")) << caller.Screen();
  caller.Keys("Space");
  ASSERT_TRUE(caller.WaitFor("ssh exit=0")) << caller.Screen();
  ASSERT_TRUE(serve->WaitForOutput("\"Gina\"", 10000)) << serve->output();
  EXPECT_EQ(serve->Stop(), 0);
}

// A sysop's key gets the console: the node list, a node attached, F1 to chat
// with its caller, Ctrl-] back to the list. Any other key, a password, or
// the sysop's key under a guest name gets a caller's door; an account's
// name is asked for the caller's own.
TEST_F(ServeSshRlogin, ASysopsKeyGetsTheConsoleAndEveryOtherLoginTheDoor) {
  TempDir keys;
  for (const char* k : {"sysop", "other"})
    ASSERT_EQ(RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys.path + "/" + k}).code, 0);
  ASSERT_EQ(RunProgram({"/bin/sh", "-c",
                        "{ echo '# the sysop'; cat " + ShellQuote(keys.path + "/sysop.pub") + "; } > " +
                            ShellQuote(keys.path + "/authorized")})
                .code,
            0);
  Serve({"--ssh-sysop-keys", keys.path + "/authorized"});
  EXPECT_TRUE(Has(serve->output(), "the sysop's console for 1 key of " + keys.path + "/authorized"))
      << serve->output();
  auto withKey = [&](const std::string& key, const std::string& user) {
    return Ssh(user, "accept-new", "-i " + ShellQuote(keys.path + "/" + key) + " -o IdentitiesOnly=yes");
  };

  e2e::TmuxPane caller(80, 25), sysop(80, 30);
  caller.Command("TERM=ansi " + withKey("other", "root") + "; echo \"ssh exit=$?\"");
  ASSERT_TRUE(caller.WaitFor("What is your name?")) << caller.Screen() << serve->output();
  caller.Type("Carla");
  caller.Keys("Enter");
  ASSERT_TRUE(caller.WaitFor("Space to Resume")) << caller.Screen();

  sysop.Command(withKey("sysop", "night") + "; echo \"ssh exit=$?\"");
  ASSERT_TRUE(sysop.WaitFor("Node to attach")) << sysop.Screen() << serve->output();
  EXPECT_TRUE(Has(sysop.Screen(), "Sysop's console of A New System/X Board")) << sysop.Screen();
  EXPECT_TRUE(Has(sysop.Screen(), "2 name=\"Carla\" since=")) << sysop.Screen();
  auto attach = [&] {
    sysop.Type("2");
    sysop.Keys("Enter");
    ASSERT_TRUE(sysop.WaitFor("Ctrl-] detaches")) << sysop.Screen();
    ASSERT_TRUE(sysop.WaitFor("Space to Resume")) << sysop.Screen();
  };
  attach();
  sysop.Keys("C-]");
  ASSERT_TRUE(sysop.WaitFor("Detached from node 2; the door goes on.")) << sysop.Screen();
  ASSERT_TRUE(sysop.WaitFor("Node to attach")) << sysop.Screen();
  attach();
  sysop.Keys("F1");
  ASSERT_TRUE(caller.WaitFor("How can I help you?")) << caller.Screen() << serve->output();
  caller.Type("hello from Carla");
  ASSERT_TRUE(sysop.WaitFor("hello from Carla")) << sysop.Screen();
  // The sysop ends the chat; a chat at the bulletin's prompt ends the door,
  // and the console goes back to its list.
  sysop.Keys("Escape");
  ASSERT_TRUE(caller.WaitFor("ssh exit=0")) << caller.Screen();
  EXPECT_TRUE(Has(caller.Screen(), "Ending Chat.")) << caller.Screen();
  ASSERT_TRUE(sysop.WaitFor("node 2: the door has ended")) << sysop.Screen();
  // The list is the nodes as they stand when it is drawn: the call's own
  // process may still be closing the node the door has left. The sysop
  // looks again, as the prompt offers, until it is free.
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (sysop.WaitFor("none: no door is running", std::chrono::milliseconds(500))) return true;
        sysop.Keys("Enter");
        return false;
      },
      20000))
      << sysop.Screen();
  sysop.Type("q");
  sysop.Keys("Enter");
  ASSERT_TRUE(sysop.WaitFor("ssh exit=0")) << sysop.Screen();
  ASSERT_TRUE(serve->WaitForOutput("sysop's console closed", 10000)) << serve->output();
  EXPECT_TRUE(Has(serve->output(), "(ssh): sysop's console opened, key SHA256:")) << serve->output();
  EXPECT_TRUE(Has(serve->output(), "node 2 ssh 127.0.0.1:")) << serve->output();
  EXPECT_TRUE(Has(serve->output(), "sysop breaks in to chat")) << serve->output();
  EXPECT_TRUE(Has(serve->output(), "node 2 \"Carla\" 127.0.0.1:")) << serve->output();

  // A password, and the sysop's own key under a guest name: a caller's door.
  e2e::TmuxPane other(80, 25);
  other.Command(Ssh("night", "accept-new", "-o PubkeyAuthentication=no -o PreferredAuthentications=password") +
                "; echo \"ssh exit=$?\"");
  ASSERT_TRUE(other.WaitFor("password:")) << other.Screen();
  other.Type("anything");
  other.Keys("Enter");
  ASSERT_TRUE(other.WaitFor("Space to Resume")) << other.Screen() << serve->output();
  EXPECT_FALSE(Has(other.Screen(), "Node to attach")) << other.Screen();
  other.Keys("Space");
  ASSERT_TRUE(other.WaitFor("ssh exit=0")) << other.Screen();
  other.Command("clear; " + withKey("sysop", "guest") + "; echo \"ssh exit=$?\"");
  ASSERT_TRUE(other.WaitFor("What is your name?")) << other.Screen() << serve->output();
  EXPECT_FALSE(Has(other.Screen(), "Node to attach")) << other.Screen();
  EXPECT_TRUE(Has(other.Screen(), "A New System/X Board, node ")) << other.Screen();  // the board's greeting
  other.Type("Night Owl");  // the sysop's name: refused at the prompt
  other.Keys("Enter");
  ASSERT_TRUE(other.WaitFor("that name is the sysop's")) << other.Screen();
  other.Type("Guest Gus");
  other.Keys("Enter");
  ASSERT_TRUE(other.WaitFor("Space to Resume")) << other.Screen();
  other.Keys("Space");
  ASSERT_TRUE(other.WaitFor("ssh exit=0")) << other.Screen();

  ASSERT_TRUE(serve->WaitForOutput("\"Guest Gus\"", 10000)) << serve->output();
  EXPECT_TRUE(Has(serve->output(), " \"night\" 127.0.0.1:")) << serve->output();
  EXPECT_EQ(serve->Stop(), 0);
}

// A BBS terminal program that offers only CBC ciphers, SHA-1 key exchange
// and ssh-rsa gets in once the sysop allows them: OpenSSH forced to those,
// and PuTTY's plink with 3DES its only cipher. The log names each client
// and what was chosen; the start warns of the weaker algorithms.
TEST_F(ServeSshRlogin, WithSshLegacyAnOldTerminalProgramGetsInAndTheLogNamesIt) {
  if (::access("/usr/bin/plink", X_OK) != 0) VTEST_SKIP() << "putty-tools is not installed";
  Serve({"--ssh-legacy"}, "");
  EXPECT_TRUE(Has(serve->output(), "sysx: warning: --ssh-legacy: ")) << serve->output();
  ASSERT_TRUE(serve->WaitForOutput("/SSH/ssh_host_rsa_key (made now): SHA256:", 5000)) << serve->output();
  auto fingerprint = [&](const std::string& key) {
    const std::string& out = serve->output();
    size_t at = out.find("SHA256:", out.find(key));
    return out.substr(at, out.find('\n', at) - at);
  };

  e2e::TmuxPane caller(80, 25);
  caller.Command("TERM=ansi " +
                 Ssh("alice", "accept-new",
                     "-o Ciphers=aes128-cbc -o KexAlgorithms=diffie-hellman-group14-sha1 -o HostKeyAlgorithms=ssh-rsa "
                     "-o MACs=hmac-sha1") +
                 "; echo \"ssh exit=$?\"");
  ASSERT_TRUE(caller.WaitFor("Space to Resume")) << caller.Screen() << serve->output();
  caller.Keys("Space");
  ASSERT_TRUE(caller.WaitFor("ssh exit=0")) << caller.Screen() << serve->output();
  EXPECT_TRUE(Has(serve->output(), ": SSH client SSH-2.0-OpenSSH_")) << serve->output();
  EXPECT_TRUE(Has(serve->output(),
                  ", key exchange diffie-hellman-group14-sha1, host key ssh-rsa, cipher aes128-cbc, MAC hmac-sha1\n"))
      << serve->output();

  // -batch: plink refuses a cipher it was not given rather than ask.
  TempDir home;
  std::filesystem::create_directories(home.path + "/.putty/sessions");
  std::ofstream(home.path + "/.putty/sessions/old") << "Cipher=3des,WARN\nTerminalType=ansi\n";
  caller.Command("clear; HOME=" + ShellQuote(home.path) + " plink -load old -ssh -P " + std::to_string(sshPort) +
                 " -batch -hostkey " + fingerprint("ssh_host_ed25519_key") + " -hostkey " +
                 fingerprint("ssh_host_rsa_key") + " -l bob -pw x -t 127.0.0.1; echo \"plink exit=$?\"");
  ASSERT_TRUE(caller.WaitFor("Space to Resume")) << caller.Screen() << serve->output();
  caller.Keys("Space");
  ASSERT_TRUE(caller.WaitFor("plink exit=0")) << caller.Screen() << serve->output();
  EXPECT_TRUE(Has(serve->output(), ": SSH client SSH-2.0-PuTTY_")) << serve->output();
  EXPECT_TRUE(Has(serve->output(), ", cipher 3des-cbc, ")) << serve->output();
  // The call's line comes once serve has reaped the door, which may be
  // after plink has seen the connection close.
  serve->WaitForOutput("\"bob\" 127.0.0.1:", 10000);
  EXPECT_TRUE(Has(serve->output(), "\"bob\" 127.0.0.1:")) << serve->output();
}

TEST_F(ServeSshRlogin, ACommandOrForwardingGetsNothing) {
  // Five seconds keeps the last wait of this test, up to ten seconds for the time-out message,
  // well within reach.
  Serve({"--login-timeout", "5"});
  // The redirection is the local shell's and applies to ssh itself, so the client's complaint on
  // standard error lands in exec.out with any output of the command.
  RunResult exec = RunProgram({"/bin/sh", "-c", Ssh("alice", "accept-new") + " cat /etc/passwd 2>&1"});
  EXPECT_NE(exec.code, 0) << exec.out;
  EXPECT_TRUE(Has(exec.out, "exec request failed")) << exec.out;
  EXPECT_FALSE(Has(exec.out, "root:")) << exec.out;
  ASSERT_TRUE(serve->WaitForOutput("refused a command", 10000)) << serve->output();

  vtest::ReservedPort local;
  ASSERT_TRUE(local.ok());
  vtest::ChildProcess::Options o;
  // -N asks for no command, only the forwarding. Its target is serve's own SSH port, which is
  // known to be listening and greets a connection with its version line, so a forwarding that
  // worked would deliver bytes.
  o.argv = {"/bin/sh", "-c",
            Ssh("alice", "accept-new",
                "-N -L 127.0.0.1:" + std::to_string(local.port()) + ":127.0.0.1:" + std::to_string(sshPort))};
  vtest::ChildProcess forwarder(o);
  int fd = -1;
  // The client opens its local port only once it has logged in, so connecting is retried until it
  // succeeds; fd keeps the connection that did.
  ASSERT_TRUE(WaitUntil([&] { return (fd = vtest::ConnectLoopback(local.port())) >= 0; }, 10000));
  // The client asks for the connection; serve refuses it, and the client
  // closes it without a byte.
  pollfd p{fd, POLLIN, 0};
  // poll also reports a closed connection as readable; the read then tells them apart, 0 for the
  // end and 1 for a byte that got through.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);
  // And the client that asked for no terminal holds its place only until
  // the login time-out.
  ASSERT_TRUE(serve->WaitForOutput("login time-out during the terminal's setup (refused a forwarded connection)",
                                   10000))
      << serve->output();
  EXPECT_EQ(serve->Stop(), 0);
}

TEST_F(ServeSshRlogin, ABoardSendsACallerOverRloginUnderHisNameAndSpeed) {
  if (::access("/usr/bin/rsh-redone-rlogin", X_OK) != 0) VTEST_SKIP() << "rsh-redone-client is not installed";
  Serve();
  e2e::TmuxPane board(80, 25);
  board.Command("stty 19200; TERM=ansi rlogin -p " + std::to_string(rloginPort) +
                " -l '[NOVA]bob' 127.0.0.1; echo \"rlogin exit=$?\"");
  ASSERT_TRUE(board.WaitFor("Space to Resume")) << board.Screen() << serve->output();
  EXPECT_FALSE(Has(board.Screen(), "What is your name?")) << board.Screen();
  board.Keys("Space");
  ASSERT_TRUE(board.WaitFor("rlogin exit=")) << board.Screen();
  EXPECT_TRUE(Has(board.Screen(), "Thanks for calling!")) << board.Screen();
  ASSERT_TRUE(serve->WaitForOutput("door exit 0", 10000)) << serve->output();
  EXPECT_TRUE(Has(serve->output(), "node 2 \"bob\" 127.0.0.1:")) << serve->output();
  EXPECT_TRUE(Has(serve->output(), " rlogin [NOVA] cp437 ")) << serve->output();
  std::string drop = DropFile();
  EXPECT_EQ(Field(drop, "callerName"), "\"bob\"") << drop;
  EXPECT_EQ(Field(drop, "baudRate"), "19200") << drop;
  EXPECT_EQ(serve->Stop(), 0);
}

TEST_F(ServeSshRlogin, APeerNotAllowedToSendCallersIsRefusedBeforeAnythingIsRead) {
  // The loopback address the test connects from lies outside this range.
  Serve({"--rlogin-allow", "192.0.2.0/24"});
  int fd = vtest::ConnectLoopback(rloginPort);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  // Nothing has been sent, so the close can't be an answer to input. Both an orderly end (0) and a
  // reset (-1) count as refused; only a received byte fails.
  EXPECT_LE(::read(fd, &c, 1), 0);
  ::close(fd);
  ASSERT_TRUE(serve->WaitForOutput("refused: 127.0.0.1:", 5000)) << serve->output();
  EXPECT_TRUE(Has(serve->output(), "--rlogin-allow 192.0.2.0/24")) << serve->output();
  EXPECT_TRUE(serve->WaitForNoCallers(1000));
  EXPECT_EQ(serve->Stop(), 0);
}

}  // namespace
}  // namespace sysx_test
