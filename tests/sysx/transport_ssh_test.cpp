// The SSH way in on its own: a loopback connection accepted here, Open run
// on it in the test's process, and a libssh client (or Debian's OpenSSH
// client) on the other end doing what terminal programs and shells do.
#include <dirent.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/sysx/caller_side.h"
#include "tests/sysx/read_until.h"
#include "tests/support/temp_dir.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/ways_in/transport_ssh.h"

namespace sysx {
namespace {

int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}


// A libssh client that logs in one way and asks for a terminal; every
// step's outcome is kept for the test to look at.
struct Client {
  enum class Auth { None, Password, KeyboardInteractive, PublicKey };
  std::string user = "alice";
  Auth auth = Auth::None;
  bool pty = true, shell = true;
  std::string term = "xterm";
  int columns = 80, rows = 24;
  std::vector<std::pair<std::string, std::string>> env;
  std::function<void(Client&)> beforeShell;  // more requests on the session, before the shell

  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  bool connected = false, loggedIn = false, inShell = false;

  ~Client() {
    Disconnect();
    if (session != nullptr) ssh_free(session);
  }
  // Goes, as a client whose user closed it does.
  void Disconnect() {
    if (channel != nullptr) ssh_channel_free(channel);
    channel = nullptr;
    if (session != nullptr) ssh_disconnect(session);
  }

  void Run(int port) {
    session = ssh_new();
    int no = 0;
    long timeout = 10;
    ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
    if (ssh_connect(session) != SSH_OK) return;
    connected = true;
    int rc = SSH_AUTH_ERROR;
    switch (auth) {
      case Auth::None: rc = ssh_userauth_none(session, nullptr); break;
      case Auth::Password: rc = ssh_userauth_password(session, nullptr, "anything at all"); break;
      case Auth::KeyboardInteractive: rc = ssh_userauth_kbdint(session, nullptr, nullptr); break;
      case Auth::PublicKey: {
        ssh_key key = nullptr;
        ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key);
        rc = ssh_userauth_publickey(session, nullptr, key);
        ssh_key_free(key);
        break;
      }
    }
    if (rc != SSH_AUTH_SUCCESS) return;
    loggedIn = true;
    channel = ssh_channel_new(session);
    if (ssh_channel_open_session(channel) != SSH_OK) return;
    for (auto& [k, v] : env) ssh_channel_request_env(channel, k.c_str(), v.c_str());
    if (pty && ssh_channel_request_pty_size(channel, term.c_str(), columns, rows) != SSH_OK) return;
    if (beforeShell) beforeShell(*this);
    if (shell) inShell = ssh_channel_request_shell(channel) == SSH_OK;
  }

  std::string Read(const std::string& want, int ms) {
    std::string got;
    long long end = MonotonicNowMs() + ms;
    char buf[4096];
    while (got.find(want) == std::string::npos && MonotonicNowMs() < end) {
      int n = ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 100);
      if (n < 0 || (n == 0 && ssh_channel_is_eof(channel))) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
};

class SshWayIn : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = vtest::LoopbackListener(port_);
    ASSERT_GE(listener_, 0);
    key_ = LoadSshHostKey(DefaultSshHostKeyPath(dir_.path), true);
  }
  void TearDown() override { ::close(listener_); }

  SshTransport Transport() { return SshTransport("127.0.0.1:0", key_, ParseGuestNames("bbs,guest,new")); }

  // The client's whole opening on a thread, Open on the caller's side
  // (side_), which carries the call until the next Call or LetGo; the
  // client is done with its requests when this returns.
  CallerStream* Call(Client& client, std::string& why, int deadlineMs = 10000) {
    LetGo();
    std::thread t([&] { client.Run(port_); });
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    SshTransport transport = Transport();
    side_ = std::make_unique<sysx_test::CallerSide>(
        [&] { return transport.Open(pc::host::UniqueFd(fd), "127.0.0.1:1", MonotonicNowMs() + deadlineMs, why); });
    CallerStream* stream = side_->Stream();
    t.join();
    return stream;
  }
  // The call's end, as the caller's process lets its stream go.
  void LetGo() { side_.reset(); }

  vtest::TempDir dir_;
  int listener_ = -1, port_ = 0;
  SshHostKey key_;
  std::unique_ptr<sysx_test::CallerSide> side_;
};

// The user names that name an account, not a caller: the built-in list, the
// passwd file's system accounts and nobody, and serve's own user.
TEST(SshNames, AccountNamesAreTheListThePasswdSystemAccountsAndServesOwnUser) {
  std::vector<std::string> names = AccountNames(
      "root:x:0:0:root:/root:/bin/bash\n"
      "Daemon:x:1:1::/:/usr/sbin/nologin\n"
      "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
      "nobody:x:65534:65534::/:/usr/sbin/nologin\n"
      "broken line\n"
      "bob:x:notanumber:0::/:/bin/sh\n",
      "Vistorg");
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (const char* n : {"root", "admin", "administrator", "daemon", "nobody", "vistorg", "pi", "ubuntu"})
    EXPECT_TRUE(has(n)) << n;
  for (const char* n : {"alice", "bob", "broken line", ""}) EXPECT_FALSE(has(n)) << n;
}

TEST(SshNames, TheSysopsKeysAreReadAsAuthorizedKeysAndOptionsAreRefused) {
  vtest::TempDir t;
  std::string path = t.path + "/keys";
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG5vdGFyZWFsa2V5YnV0aXRwYXJzZXNhc29uZTEyMzQ1";
  struct Case {
    std::string text;
    std::string failure;  // "" when the file is taken
  } cases[] = {
      {"# the sysop\n\n" + key + " sysop@home\r\n", ""},
      {"# the sysop\nfrom=\"10.0.0.1\" " + key + "\n", path + " line 2: \"from=\\\"10.0.0.1\\\"\" is not a key type"},
      {"ssh-ed25519 notbase64!\n", path + " line 1: the ssh-ed25519 key cannot be read"},
      {"# nothing\n", path + " holds no key"},
  };
  for (const Case& c : cases) {
    std::ofstream(path) << c.text;
    try {
      SshSysopKeys k = LoadSshSysopKeys(path);
      EXPECT_EQ(c.failure, "") << c.text;
      ASSERT_EQ(k.keys.size(), 1u);
      EXPECT_EQ(k.keys[0], key);
    } catch (const Failure& f) {
      EXPECT_NE(c.failure, "") << c.text << ": " << f.what();
      EXPECT_EQ(std::string(f.what()).rfind(c.failure, 0), 0u) << f.what();
    }
  }
}

TEST_F(SshWayIn, EveryLoginIsTheGuestLoginAndTheUserIsTheNameUnlessGeneric) {
  struct Case {
    Client::Auth auth;
    std::string user, nameHint;
  } cases[] = {
      {Client::Auth::None, "alice", "alice"},
      {Client::Auth::Password, "Bob Smith", "Bob Smith"},
      {Client::Auth::KeyboardInteractive, "carol", "carol"},
      {Client::Auth::PublicKey, "dave", "dave"},
      {Client::Auth::None, "guest", ""},
      {Client::Auth::Password, "BBS", ""},
      {Client::Auth::PublicKey, "new", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Client client;
    client.auth = c.auth;
    client.user = c.user;
    std::string why;
    auto stream = Call(client, why);
    ASSERT_NE(stream, nullptr) << why;
    EXPECT_TRUE(client.inShell);
    EXPECT_EQ(stream->Hints().way, "ssh");
    EXPECT_EQ(stream->Hints().nameHint, c.nameHint);
    EXPECT_FALSE(stream->Telnet());
    client.Disconnect();
  }
}

TEST_F(SshWayIn, TheTerminalsWindowAndTypeAreTakenAsTheCallerHasThem) {
  struct Case {
    std::string term;
    int columns, rows;
    std::vector<std::pair<std::string, std::string>> env;
    int wantColumns, wantRows;
    Charset charset;
  } cases[] = {
      {"xterm-256color", 132, 50, {}, 132, 50, Charset::Utf8},
      {"ansi", 80, 25, {}, 80, 25, Charset::Cp437},
      {"syncterm", 0, 0, {}, 80, 25, Charset::Cp437},
      {"dumb", 255, 255, {{"LANG", "de_DE.UTF-8"}}, 255, 255, Charset::Utf8},
      {"dumb", 256, 40, {}, 80, 25, Charset::Cp437},
      {"vt100", 100, 300, {}, 80, 25, Charset::Utf8},
      {"", 80, 0, {{"LC_ALL", "C"}}, 80, 25, Charset::Cp437},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term + " " + std::to_string(c.columns) + "x" + std::to_string(c.rows));
    Client client;
    client.term = c.term;
    client.columns = c.columns;
    client.rows = c.rows;
    client.env = c.env;
    std::string why;
    auto stream = Call(client, why);
    ASSERT_NE(stream, nullptr) << why;
    const CallerHints& h = stream->Hints();
    EXPECT_EQ(h.terminalType, c.term);
    EXPECT_EQ(h.columns, c.wantColumns);
    EXPECT_EQ(h.rows, c.wantRows);
    EXPECT_EQ(h.environment.size(), c.env.size());
    EXPECT_EQ(ChooseCharset(CharsetChoice::Auto, h.terminalType, h.environment), c.charset);
    client.Disconnect();
  }
}

TEST_F(SshWayIn, TheLineCarriesBothWaysAndAWindowChangeSendsTheDoorNothing) {
  Client client;
  std::string why;
  auto stream = Call(client, why);
  ASSERT_NE(stream, nullptr) << why;
  int fd = stream->Fd();
  std::string bulletin(20000, 'B');
  bulletin += "END";
  ASSERT_EQ(::write(fd, bulletin.data(), bulletin.size()), ssize_t(bulletin.size()));
  EXPECT_EQ(client.Read("END", 5000), bulletin);

  ASSERT_EQ(ssh_channel_change_pty_size(client.channel, 120, 40), SSH_OK);
  ASSERT_EQ(ssh_channel_write(client.channel, "x\r", 2), 2);
  EXPECT_EQ(sysx_test::ReadUntil(fd, "\r", 5000), "x\r");

  // The door and the dialog are done: the client sees the shell end, with
  // the last words first.
  EXPECT_EQ(::write(fd, "Bye\r\n", 5), ssize_t(5));
  long long start = MonotonicNowMs();
  side_->LetGo();
  EXPECT_EQ(client.Read("Bye\r\n", 5000), "Bye\r\n");
  // The exit status and the end of the channel come in packets of their own:
  // wait for both, as a client does before it says the shell has ended.
  while ((ssh_channel_get_exit_status(client.channel) < 0 || !ssh_channel_is_eof(client.channel)) &&
         MonotonicNowMs() < start + 5000)
    client.Read("?", 100);
  EXPECT_EQ(ssh_channel_get_exit_status(client.channel), 0);
  EXPECT_TRUE(ssh_channel_is_eof(client.channel));
  client.Disconnect();
  side_->Join();
  EXPECT_LT(MonotonicNowMs() - start, 2000);
}

TEST_F(SshWayIn, ACallerWhoGoesDropsTheDoorsCarrier) {
  Client client;
  std::string why;
  auto stream = Call(client, why);
  ASSERT_NE(stream, nullptr) << why;
  client.Disconnect();
  char c;
  pollfd p{stream->Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::read(stream->Fd(), &c, 1), 0);
}

TEST_F(SshWayIn, AnythingButAShellOnATerminalIsRefused) {
  struct Case {
    const char* what;
    bool pty;
    std::function<int(Client&)> request;  // SSH_OK when granted
    bool endsTheCall;                      // a client asking for it goes on no further
    std::string why;
  } cases[] = {
      {"exec", true, [](Client& c) { return ssh_channel_request_exec(c.channel, "cat /etc/passwd"); }, true,
       "refused a command"},
      {"sftp", true, [](Client& c) { return ssh_channel_request_subsystem(c.channel, "sftp"); }, true,
       "refused the subsystem sftp"},
      {"no pty", false, [](Client& c) { return ssh_channel_request_shell(c.channel); }, true,
       "refused a shell without a terminal"},
      {"x11", true, [](Client& c) { return ssh_channel_request_x11(c.channel, 0, nullptr, nullptr, 0); }, false, ""},
      {"-L", true,
       [](Client& c) {
         ssh_channel f = ssh_channel_new(c.session);
         int rc = ssh_channel_open_forward(f, "127.0.0.1", 22, "127.0.0.1", 5555);
         ssh_channel_free(f);
         return rc;
       },
       false, ""},
      {"-R", true, [](Client& c) { return ssh_channel_listen_forward(c.session, "127.0.0.1", 6000, nullptr); },
       false, ""},
      {"second session", true,
       [](Client& c) {
         ssh_channel s = ssh_channel_new(c.session);
         int rc = ssh_channel_open_session(s);
         ssh_channel_free(s);
         return rc;
       },
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    client.pty = c.pty;
    int granted = -2;
    client.beforeShell = [&](Client& cl) {
      granted = c.request(cl);
      if (c.endsTheCall) {
        cl.shell = false;
        cl.Disconnect();
      }
    };
    std::string why;
    auto stream = Call(client, why);
    EXPECT_NE(granted, SSH_OK);
    if (c.endsTheCall) {
      EXPECT_EQ(stream, nullptr);
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    } else {
      EXPECT_NE(stream, nullptr) << why;
    }
    client.Disconnect();
  }
}

TEST_F(SshWayIn, AClientThatStallsIsLetGoAtTheLoginTimeOutAndLeavesNoDescriptor) {
  struct Case {
    const char* what;
    std::function<void(int port, int& keep)> client;
    std::string why;
  } cases[] = {
      {"silent", [](int port, int& keep) { keep = vtest::ConnectLoopback(port); }, "during the key exchange"},
      {"banner only",
       [](int port, int& keep) {
         keep = vtest::ConnectLoopback(port);
         EXPECT_EQ(::write(keep, "SSH-2.0-Stall\r\n", 15), ssize_t(15));
       },
       "during the key exchange"},
      {"no login",
       [](int port, int&) {
         Client c;
         c.user = "";
         ssh_session s = ssh_new();
         int no = 0;
         ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
         ssh_options_set(s, SSH_OPTIONS_PORT, &port);
         ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
         ssh_connect(s);
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         ssh_free(s);
       },
       "during the login"},
  };
  int before = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int keep = -1;
    std::thread t([&] { c.client(port_, keep); });
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    SshTransport transport = Transport();
    std::string why;
    long long start = MonotonicNowMs();
    auto stream = transport.Open(pc::host::UniqueFd(fd), "127.0.0.1:1", start + 700, why);
    long long took = MonotonicNowMs() - start;
    t.join();
    EXPECT_EQ(stream, nullptr);
    EXPECT_NE(why.find("login time-out " + c.why), std::string::npos) << why;
    EXPECT_GE(took, 650);
    EXPECT_LT(took, 2500);
    if (keep >= 0) ::close(keep);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// A peer that goes during the key exchange is logged as gone, not with
// the stale words libssh gives a socket error ("Socket error: File
// exists") or with none, whatever it sent before it went.
TEST_F(SshWayIn, APeerThatGoesDuringTheKeyExchangeIsSaidToHaveGone) {
  struct Case {
    const char* what;
    std::string sends;
    std::string why;
  } cases[] = {
      {"closes at once", "", "went during the key exchange"},
      {"a banner, then closes", "SSH-2.0-Gone\r\n", "went during the key exchange (SSH client SSH-2.0-Gone)"},
      {"HTTP, then closes", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "went during the key exchange (SSH client GET / HTTP/1.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int client = vtest::ConnectLoopback(port_);
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (!c.sends.empty()) {
      EXPECT_EQ(::write(client, c.sends.data(), c.sends.size()), ssize_t(c.sends.size()));
    }
    ::shutdown(client, SHUT_WR);
    SshTransport transport = Transport();
    std::string why;
    auto stream = transport.Open(pc::host::UniqueFd(fd), "127.0.0.1:1", MonotonicNowMs() + 5000, why);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(why, c.why);
    ::close(client);
  }
}

TEST_F(SshWayIn, TheHostKeyIsMadeOnceForTheTreeAndKeptThereForItsUserAlone) {
  std::string path = DefaultSshHostKeyPath(dir_.path);
  EXPECT_TRUE(key_.made);
  EXPECT_EQ(key_.fingerprint.rfind("SHA256:", 0), 0u) << key_.fingerprint;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path + "/SSH").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  SshHostKey again = LoadSshHostKey(path, true);
  EXPECT_FALSE(again.made);
  EXPECT_EQ(again.fingerprint, key_.fingerprint);

  // ssh-keygen shows the same fingerprint for the public half beside it.
  vtest::ChildProcess::Options o;
  o.argv = {"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", path + ".pub"};
  vtest::ProgramResult r = vtest::RunToEnd(o);
  EXPECT_NE(r.out.find(key_.fingerprint), std::string::npos) << r.out;

  // A key others may read, or no key at all, is refused with its reason.
  ::chmod(path.c_str(), 0644);
  EXPECT_THROW(LoadSshHostKey(path, false), Failure);
  EXPECT_THROW(LoadSshHostKey(dir_.path + "/none", false), Failure);
}

// Debian's OpenSSH client with its built-in defaults (no configuration
// file) gets in; offering it only what is weaker than those defaults does
// not, unless the sysop allowed the legacy algorithms (and an RSA host
// key beside the Ed25519 one). The log names the client and what was
// chosen, or the client that could not agree.
TEST_F(SshWayIn, OpenSshsDefaultsWorkAndNothingWeakerIsOfferedUnlessLegacyIsAllowed) {
  struct Case {
    std::vector<std::string> options;
    bool in, inLegacy;
    const char* legacyChose;  // what the log says was chosen with legacy allowed
  } cases[] = {
      {{}, true, true, "host key ssh-ed25519, cipher chacha20-poly1305@openssh.com"},
      {{"-o", "Ciphers=aes256-ctr", "-o", "MACs=hmac-sha2-512-etm@openssh.com"}, true, true,
       "cipher aes256-ctr, MAC hmac-sha2-512-etm@openssh.com"},
      {{"-o", "Ciphers=aes128-cbc,3des-cbc"}, false, true, "cipher aes128-cbc"},
      {{"-o", "KexAlgorithms=diffie-hellman-group14-sha1,diffie-hellman-group1-sha1"}, false, true,
       "key exchange diffie-hellman-group14-sha1"},
      {{"-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha1,hmac-md5"}, false, true, "MAC hmac-sha1"},
      {{"-o", "HostKeyAlgorithms=ssh-rsa,ssh-dss"}, false, true, "host key ssh-rsa"},
      {{"-o", "Ciphers=3des-cbc", "-o", "KexAlgorithms=diffie-hellman-group1-sha1", "-o", "HostKeyAlgorithms=ssh-rsa",
        "-o", "MACs=hmac-sha1"},
       false, true, "key exchange diffie-hellman-group1-sha1, host key ssh-rsa, cipher 3des-cbc, MAC hmac-sha1"},
      {{"-o", "HostKeyAlgorithms=ssh-dss"}, false, false, ""},
  };
  SshHostKey rsa = LoadSshHostKey(LegacyRsaKeyPath(key_.path), true, true);
  EXPECT_TRUE(rsa.made);
  EXPECT_TRUE(IsRsaKey(rsa));
  EXPECT_EQ(rsa.path, dir_.path + "/SSH/ssh_host_rsa_key");
  for (bool legacy : {false, true}) {
    for (const Case& c : cases) {
      std::string opts = legacy ? "legacy allowed: " : "";
      for (const auto& o : c.options) opts += o + " ";
      SCOPED_TRACE(opts);
      const bool in = legacy ? c.inLegacy : c.in;
      vtest::ChildProcess::Options o;
      o.argv = {"/usr/bin/ssh", "-F", "/dev/null", "-tt", "-p", std::to_string(port_), "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR"};
      o.argv.insert(o.argv.end(), c.options.begin(), c.options.end());
      o.argv.push_back("alice@127.0.0.1");
      o.env = {"TERM=ansi"};
      vtest::ChildProcess ssh(o);
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      SshTransport transport = Transport();
      if (legacy) transport.AllowLegacy(rsa);
      std::string why;
      side_ = std::make_unique<sysx_test::CallerSide>(
          [&] { return transport.Open(pc::host::UniqueFd(fd), "127.0.0.1:1", MonotonicNowMs() + 10000, why); });
      CallerStream* stream = side_->Stream();
      EXPECT_EQ(stream != nullptr, in) << why;
      if (stream == nullptr) {
        EXPECT_NE(why.find("(SSH client SSH-2.0-OpenSSH_"), std::string::npos) << why;
        continue;
      }
      EXPECT_EQ(stream->Hints().connection.rfind("SSH client SSH-2.0-OpenSSH_", 0), 0u) << stream->Hints().connection;
      if (legacy) {
        EXPECT_NE(stream->Hints().connection.find(c.legacyChose), std::string::npos) << stream->Hints().connection;
      }
      EXPECT_EQ(stream->Hints().nameHint, "alice");
      EXPECT_EQ(stream->Hints().terminalType, "ansi");
      EXPECT_EQ(::write(stream->Fd(), "Welcome\r\n", 9), ssize_t(9));
      EXPECT_TRUE(ssh.WaitForOutput("Welcome", std::chrono::seconds(5)));
      LetGo();
      EXPECT_EQ(ssh.Wait(std::chrono::seconds(5)), 0) << ssh.Output();
    }
  }
}

}  // namespace
}  // namespace sysx
