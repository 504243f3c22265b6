// A tmux server of a test's own (on a socket file of its own, removed at the
// end) with one window of a given size running a shell, for driving the
// built programs as a person at a terminal would.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command and returns its standard output; its exit status goes
// to *status (-1 if it did not exit) when one is asked for.
inline std::string CommandOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline bool HaveTmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

class TmuxPane {
 public:
  // `wait` bounds each WaitFor and WaitForRow.
  TmuxPane(int columns, int rows, std::chrono::milliseconds wait = std::chrono::seconds(20)) : wait_(wait) {
    static int counter = 0;
    socket_ = (std::filesystem::temp_directory_path() /
               ("vistorg-pane-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".tmux"))
                  .string();
    int status = -1;
    Run("-f /dev/null new-session -d -s pane -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
            " " + ShellQuote("env PS1='$ ' sh") + " \\; set-option -t pane status off",
        &status);
    started_ = status == 0;
  }
  ~TmuxPane() {
    Run("kill-server");
    std::filesystem::remove(socket_);
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Whether tmux made the session and its window.
  bool Started() const { return started_; }

  std::string Run(const std::string& args, int* status = nullptr) {
    return CommandOutput("tmux -u -S " + ShellQuote(socket_) + " " + args + " 2>/dev/null", status);
  }
  void Keys(const std::string& keys) { Run("send-keys -t pane " + keys); }
  void Type(const std::string& text) { Run("send-keys -t pane -l " + ShellQuote(text)); }
  // A command line typed into the shell and entered.
  void Command(const std::string& line) {
    Type(line);
    Keys("Enter");
  }
  std::string Screen() { return Run("capture-pane -p -t pane"); }
  std::string Row(int row) {  // from 1
    std::istringstream in(Screen());
    std::string line;
    for (int r = 1; std::getline(in, line); ++r)
      if (r == row) return line;
    return "";
  }
  bool WaitFor(const std::string& text) { return WaitFor(text, wait_); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    return Poll([&] { return Screen().find(text) != std::string::npos; }, timeout);
  }
  bool WaitForRow(int row, const std::function<bool(const std::string&)>& ok) {
    return Poll([&] { return ok(Row(row)); }, wait_);
  }
  void Resize(int columns, int rows) {
    Run("resize-window -t pane -x " + std::to_string(columns) + " -y " + std::to_string(rows));
  }
  std::string Size() { return Run("display-message -p -t pane '#{pane_width}x#{pane_height}'"); }
  int ShellPid() { return std::atoi(Run("display-message -p -t pane '#{pane_pid}'").c_str()); }

 private:
  static bool Poll(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }

  std::chrono::milliseconds wait_;
  std::string socket_;
  bool started_ = false;
};

}  // namespace e2e
