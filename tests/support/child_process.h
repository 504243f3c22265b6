// A program run as a child of the test: its arguments, environment, working
// directory and standard streams set up in one place, every wait for it
// bounded, and the child never outliving the test (killed and reaped at the
// end when it still runs).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vtest {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0]: the program's path
    // NAME=VALUE, on top of the test's own environment, or instead of it
    // with onlyThisEnv.
    std::vector<std::string> env;
    bool onlyThisEnv = false;
    std::string workDir;  // "": the test's
    // Standard output: "" a pipe the test reads, else a file made anew
    // (/dev/null to drop it). Standard error: "" the same as standard
    // output, "-" the test's own, else a file.
    std::string stdoutPath;
    std::string stderrPath;
    int pipeSize = 0;  // bytes the output pipe holds, 0 for the system's
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // False once the child has ended (it is then reaped).
  bool Running();
  // The exit code once the child ends within limit; -1 when it did not end
  // in time (it keeps running) or was ended by a signal. The output pipe is
  // read meanwhile when asked, so that a child writing much never blocks
  // on it; left alone, it fills as a pipe nobody reads does.
  enum class Reading { kOutput, kNothing };
  int Wait(std::chrono::milliseconds limit, Reading reading = Reading::kOutput);
  // SIGTERM, then Wait; a child that does not end in time is killed.
  int Stop(std::chrono::milliseconds limit, Reading reading = Reading::kOutput);
  void Signal(int signal);

  // What the output pipe has given so far; reads what is there now.
  const std::string& Output();
  // Reads until text is in the output, the pipe ends or limit passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Reads until the pipe ends (every writer closed it) or limit passes.
  const std::string& ReadToEnd(std::chrono::milliseconds limit);
  // Reads one line (up to its line feed) and no further, within limit.
  std::string ReadLine(std::chrono::milliseconds limit);

 private:
  bool ReadSome(int timeoutMs);

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  bool outputEnded_ = false;
  std::string output_;
};

// Runs a program to its end (bounded by limit): what it wrote on standard
// output and error together, and its exit code (-1 on a signal or time-out).
struct ProgramResult {
  int code = -1;
  std::string out;
};
ProgramResult RunToEnd(ChildProcess::Options options,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace vtest
