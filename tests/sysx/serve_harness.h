// For tests of `sysx serve` from outside: the built sysx run as a child with
// its output read line by line, and a scripted telnet client that negotiates
// like a real one (on the system's own telnet codec, as a client). Loopback
// only; every wait has a deadline.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "edges/line_telnet.h"
#include "tests/support/child_process.h"
#include "tests/support/host_clock.h"
#include "tests/support/temp_dir.h"

namespace sysx_test {

inline long long NowMs() { return (long long)(vtest::HostNs() / 1000000); }

// Waits, looking every 20 ms, until cond holds or ms have passed.
inline bool WaitUntil(const std::function<bool()>& cond, int ms) {
  return vtest::WaitUntil(cond, std::chrono::milliseconds(ms));
}

// The processes a process has started and not yet reaped, as
// "/proc/PID/task/PID/children" lists them ("" for none).
inline std::string ChildrenOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string s;
  std::getline(f, s);
  return s;
}

inline std::string SysxBinary() { return std::string(VISTORG_BINARY_DIR) + "/sysx"; }
inline std::string DoorBinary() { return std::string(VISTORG_BINARY_DIR) + "/vistorg"; }
inline std::string FakeDoor() { return std::string(VISTORG_SOURCE_DIR) + "/tests/sysx/fake_door.sh"; }

using TempDir = vtest::TempDir;

// Runs a program to its end; its standard output and error, and exit code.
using RunResult = vtest::ProgramResult;
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
  vtest::ChildProcess::Options o;
  o.argv = argv;
  o.env = extraEnv;
  return vtest::RunToEnd(o);
}

// `sysx serve DIR --listen 127.0.0.1:0 ...` as a child; its first line
// names the port. Its standard error is the test's.
class ServeProcess {
 public:
  // stderrPath as ChildProcess takes it: "-" the test's own, "" into output().
  ServeProcess(const std::string& dir, const std::vector<std::string>& extraArgs,
               const std::vector<std::string>& extraEnv = {}, const std::string& stderrPath = "-")
      : child_(Options(dir, extraArgs, extraEnv, stderrPath)) {
    WaitForOutput("serving", 20000);
    const std::string& out = child_.Output();
    size_t at = out.find(" on 127.0.0.1:");
    if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + 14);
  }
  ~ServeProcess() { Stop(); }

  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  const std::string& output() { return child_.Output(); }
  // Looks every 20 ms. "serving" shows once serve is ready, its descriptors
  // all open; a caller's last line comes a little before its node is free
  // (WaitForNoCallers).
  bool WaitForOutput(const std::string& text, int ms) {
    return WaitUntil([&] { return output().find(text) != std::string::npos; }, ms);
  }
  // Until every caller's process has ended and serve has reaped it, so
  // that its node is free: a caller's log line comes a little before that.
  bool WaitForNoCallers(int ms) {
    return WaitUntil([&] { return ChildrenOf(pid()).empty(); }, ms);
  }
  // A signal to serve itself.
  void Signal(int sig) { child_.Signal(sig); }
  // SIGTERM and wait for the end (killed after ms); the exit code.
  int Stop(int ms = 60000) {
    if (!stopped_) {
      exitCode_ = child_.Stop(std::chrono::milliseconds(ms));
      stopped_ = true;
    }
    return exitCode_;
  }

 private:
  static vtest::ChildProcess::Options Options(const std::string& dir, const std::vector<std::string>& extraArgs,
                                              const std::vector<std::string>& extraEnv, const std::string& stderrPath) {
    vtest::ChildProcess::Options o;
    o.argv = {SysxBinary(), "serve", dir, "--listen", "127.0.0.1:0"};
    o.argv.insert(o.argv.end(), extraArgs.begin(), extraArgs.end());
    o.env = extraEnv;
    o.stderrPath = stderrPath;
    return o;
  }
  vtest::ChildProcess child_;
  int port_ = 0;
  bool stopped_ = false;
  int exitCode_ = -1;
};

// A TCP connection to 127.0.0.1:port, from the loopback address `from`
// (nullptr: the system's choice); connected says whether it came about.
inline int ConnectFrom(int port, const char* from, bool& connected) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from, &b.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  return fd;
}

// The descriptors a process has open; -1 when it cannot be looked at.
inline int CountFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// How often what occurs in text.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A telnet client on loopback that agrees to what a BBS asks of a terminal:
// DO ECHO, DO/WILL SUPPRESS-GO-AHEAD, DO/WILL BINARY, WILL TERMINAL-TYPE
// (answering with terminalType; "" refuses it), and WILL NEW-ENVIRON when it
// has an environment to tell. Everything the server sends that is not a
// command collects in text().
class TelnetClient : private pc::host::TelnetCodec::Listener {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;
  // from: a loopback address to call from (127.0.0.2 and so on), for
  // tests of what serve does per address.
  explicit TelnetClient(int port, std::string terminalType = "xterm", bool negotiate = true,
                        const char* from = nullptr, Environment environment = {})
      : terminalType_(std::move(terminalType)), negotiate_(negotiate), environment_(std::move(environment)) {
    fd_ = ConnectFrom(port, from, connected_);
    namespace telnet = pc::host::telnet;
    using Side = pc::host::TelnetCodec::Side;
    codec_.SetListener(this);
    codec_.Accept(Side::Theirs, telnet::kEcho);
    for (uint8_t option : {telnet::kSuppressGoAhead, telnet::kBinary}) {
      codec_.Accept(Side::Theirs, option);
      codec_.Accept(Side::Ours, option);
    }
    if (!terminalType_.empty()) codec_.Accept(Side::Ours, telnet::kTerminalType);
    if (!environment_.empty()) codec_.Accept(Side::Ours, telnet::kNewEnviron);
  }
  ~TelnetClient() override { Close(); }

  // Before the first Pump: the terminal types told one after another as
  // serve asks again (the last repeated), as MUD clients name themselves
  // first; the window to tell (NAWS); a character set to accept from
  // serve's CHARSET request when it is listed.
  void TellTypes(std::vector<std::string> types) {
    types_ = std::move(types);
    codec_.Accept(pc::host::TelnetCodec::Side::Ours, pc::host::telnet::kTerminalType);
  }
  void TellWindow(int columns, int rows) {
    columns_ = columns;
    rows_ = rows;
    codec_.Accept(pc::host::TelnetCodec::Side::Ours, pc::host::telnet::kWindowSize);
  }
  void AcceptCharset(std::string name) {
    charset_ = std::move(name);
    codec_.Accept(pc::host::TelnetCodec::Side::Theirs, pc::host::telnet::kCharset);
  }

  bool connected() const { return connected_; }
  bool closedByServer() const { return eof_; }
  const std::string& text() const { return text_; }
  const std::string& raw() const { return raw_; }
  // What the server switched on ("WILL 1": it echoes; "DO 24": we tell our
  // terminal type) or refused, and the subnegotiations it sent.
  const std::vector<std::string>& events() const { return events_; }

  // Reads what is there, waiting up to ms for the first bytes.
  void Pump(int ms) {
    if (fd_ < 0 || eof_) return;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;  // and hang up, as telnet clients do when the server closes
      Close();
      return;
    }
    raw_.append(buf, size_t(n));
    if (negotiate_) {
      std::deque<uint8_t> data;
      std::vector<uint8_t> answers;
      codec_.Decode(reinterpret_cast<const uint8_t*>(buf), size_t(n), data, answers);
      text_.append(data.begin(), data.end());
      RawSend(std::string(answers.begin(), answers.end()));
    } else {
      text_.append(buf, size_t(n));
    }
  }
  bool WaitFor(const std::string& what, int ms = 20000) {
    long long end = NowMs() + ms;
    while (text_.find(what) == std::string::npos) {
      if (eof_ || NowMs() >= end) return text_.find(what) != std::string::npos;
      Pump(int(end - NowMs()));
    }
    return true;
  }
  bool WaitClosed(int ms = 30000) {
    long long end = NowMs() + ms;
    while (!eof_ && NowMs() < end) Pump(int(end - NowMs()));
    return eof_;
  }
  void Send(const std::string& s) {
    if (negotiate_) {
      std::vector<uint8_t> wire;
      pc::host::TelnetCodec::Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), wire);
      RawSend(std::string(wire.begin(), wire.end()));
    } else {
      RawSend(s);
    }
  }
  // Bytes as they are, telnet commands included.
  void SendRaw(const std::string& s) { RawSend(s); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void RawSend(const std::string& s) {
    if (fd_ >= 0 && !s.empty()) [[maybe_unused]] ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
  }
  void OptionChanged(pc::host::TelnetCodec::Side side, uint8_t option, bool on, std::vector<uint8_t>& wire) override {
    // The server's side is its WILL, ours what it asked us to DO.
    bool theirs = side == pc::host::TelnetCodec::Side::Theirs;
    events_.push_back(std::string(theirs ? (on ? "WILL " : "WONT ") : (on ? "DO " : "DONT ")) + std::to_string(option));
    namespace telnet = pc::host::telnet;
    if (!theirs && on && option == telnet::kWindowSize)
      pc::host::TelnetCodec::Subnegotiate(
          option, {uint8_t(columns_ >> 8), uint8_t(columns_), uint8_t(rows_ >> 8), uint8_t(rows_)}, wire);
  }
  void Subnegotiation(uint8_t option, const std::vector<uint8_t>& data, bool, std::vector<uint8_t>& wire) override {
    namespace telnet = pc::host::telnet;
    if (!data.empty() && option == telnet::kCharset && data[0] == telnet::kCharsetRequest) {
      std::string list(data.begin() + 1, data.end());
      events_.push_back("CHARSET REQUEST" + list);
      const bool listed = !charset_.empty() && list.find(charset_) != std::string::npos;
      std::string answer = std::string(1, char(listed ? telnet::kCharsetAccepted : telnet::kCharsetRejected)) +
                           (listed ? charset_ : "");
      pc::host::TelnetCodec::Subnegotiate(option, std::vector<uint8_t>(answer.begin(), answer.end()), wire);
      return;
    }
    if (data.empty() || data[0] != telnet::kSubSend) return;
    std::vector<uint8_t> is{telnet::kSubIs};
    if (option == telnet::kTerminalType) {
      events_.push_back("TTYPE SEND");
      const std::string& name = types_.empty() ? terminalType_ : types_[std::min(typesTold_++, types_.size() - 1)];
      is.insert(is.end(), name.begin(), name.end());
    } else if (option == telnet::kNewEnviron) {
      events_.push_back("ENVIRON SEND");
      for (const auto& [name, value] : environment_) {
        is.push_back(telnet::kEnvUserVar);
        is.insert(is.end(), name.begin(), name.end());
        is.push_back(telnet::kEnvValue);
        is.insert(is.end(), value.begin(), value.end());
      }
    } else {
      return;
    }
    pc::host::TelnetCodec::Subnegotiate(option, is, wire);
  }

  std::string terminalType_;
  std::vector<std::string> types_;
  size_t typesTold_ = 0;
  int columns_ = 0, rows_ = 0;
  std::string charset_;
  bool negotiate_;
  Environment environment_;
  pc::host::TelnetCodec codec_;
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string text_, raw_;
  std::vector<std::string> events_;
};

// A fresh tree of three nodes for each test, and `sysx serve` started on it.
class ServeTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = RunProgram({SysxBinary(), "init", tree.path, "--nodes", "3", "--force"});
    ASSERT_EQ(r.code, 0) << r.out;
  }
  // Serves the tree with `door` and the options after it; the port is checked.
  std::unique_ptr<ServeProcess> StartServe(const std::string& door, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--door", door});
    auto s = std::make_unique<ServeProcess>(tree.path, extra);
    EXPECT_GT(s->port(), 0) << s->output();
    return s;
  }
  TempDir tree;
};

}  // namespace sysx_test
