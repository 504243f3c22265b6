/*
 * Starts a program with posix_spawn and follows it through its process id and, unless output goes
 * to a file, a non-blocking pipe. Running does the polling and stores the exit status once the
 * child is reaped; Wait, Stop, Signal and the destructor all ask it first. Output gathers in one
 * buffer that the waiting and reading methods share, except ReadLine, which takes its bytes
 * straight from the pipe. Time limits are turned into steady-clock deadlines, so changes to the
 * system time don't affect them.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace vtest {

namespace {

using Clock = std::chrono::steady_clock;

// Held at 0 because poll takes a negative timeout as "wait for ever".
int MsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

// The environment the child gets: ours (unless only its own) with each of
// extra set, a later NAME= replacing an earlier one.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra, bool onlyThis) {
  std::vector<std::string> env;
  if (!onlyThis)
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& set : extra) {
    // The name keeps its '=', so setting PATH= leaves a variable such as PATHEXT= alone.
    std::string name = set.substr(0, set.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    env.push_back(set);
  }
  return env;
}

}  // namespace

ChildProcess::ChildProcess(Options o) {
  int pipeFds[2] = {-1, -1};
  const bool piped = o.stdoutPath.empty();
  if (piped) {
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made by dup2 stays
    // open there. On failure pid_ is still -1, so Started() is false.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    if (o.pipeSize > 0) ::fcntl(pipeFds[0], F_SETPIPE_SZ, o.pipeSize);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order added, so relative output paths below are taken from workDir.
  if (!o.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.workDir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (piped)
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, o.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Copies descriptor 1, so it has to follow the action that sets up standard output.
  if (o.stderrPath.empty())
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else if (o.stderrPath != "-")
    posix_spawn_file_actions_addopen(&fa, 2, o.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> env = ChildEnv(o.env, o.onlyThisEnv);
  // These arrays point into env and o.argv, which must stay unchanged until posix_spawn returns.
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (std::string& a : o.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Descriptors without close-on-exec (a line handed to the door) stay open.
  if (::posix_spawn(&pid_, o.argv[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up its writing end, or its reads would never see the end of the pipe.
  if (piped) {
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool ChildProcess::Running() {
  // Once reaped, the process id may be given to another process, so a stored status stops further
  // waitpid and kill calls.
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

int ChildProcess::Wait(std::chrono::milliseconds limit, Reading reading) {
  const auto end = Clock::now() + limit;
  while (Running() && Clock::now() < end) {
    // Waits in steps of 10 ms, so an exit is noticed soon. After the pipe has ended ReadSome
    // returns at once, and the empty poll keeps the loop from spinning.
    if (reading == Reading::kOutput && out_ >= 0 && !outputEnded_)
      ReadSome(10);
    else
      ::poll(nullptr, 0, 10);
  }
  if (status_ < 0) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ChildProcess::Stop(std::chrono::milliseconds limit, Reading reading) {
  Signal(SIGTERM);
  int code = Wait(limit, reading);
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = st;
  }
  // Still Wait's answer: a child that had to be killed gives -1, one that handles SIGTERM and
  // exits with 0 gives 0.
  return code;
}

void ChildProcess::Signal(int signal) {
  // The check also keeps a pid_ of -1 from kill, which would signal every process it may reach.
  if (Running()) ::kill(pid_, signal);
}

bool ChildProcess::ReadSome(int timeoutMs) {
  if (out_ < 0 || outputEnded_) return false;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  long n = ::read(out_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, size_t(n));
    return true;
  }
  // A read of 0 bytes or a real error ends the output for good; EAGAIN and EINTR just mean nothing
  // this time.
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) outputEnded_ = true;
  return false;
}

const std::string& ChildProcess::Output() {
  while (ReadSome(0)) {
  }
  return output_;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  // Searches everything gathered so far, so text that came earlier or was split between two reads
  // is found, even with a limit of 0.
  while (Output().find(text) == std::string::npos) {
    if (outputEnded_ || Clock::now() >= end) return false;
    ReadSome(MsLeft(end));
  }
  return true;
}

const std::string& ChildProcess::ReadToEnd(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (out_ >= 0 && !outputEnded_ && Clock::now() < end) ReadSome(MsLeft(end));
  return output_;
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::string line;
  while (out_ >= 0 && (line.empty() || line.back() != '\n') && Clock::now() < end) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(end)) <= 0) break;
    char ch;
    // One byte at a time, so what follows the line feed stays in the pipe for the next reader. At
    // a time-out or the pipe's end the caller gets the part read, without a line feed.
    long n = ::read(out_, &ch, 1);
    if (n == 1) {
      line += ch;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  return line;
}

ProgramResult RunToEnd(ChildProcess::Options options, std::chrono::milliseconds limit) {
  options.stdoutPath.clear();
  ChildProcess child(std::move(options));
  ProgramResult r;
  if (!child.Started()) return r;
  // One deadline covers both steps: if Wait takes 20 of 60 seconds, 40 remain for reading what the
  // child left in the pipe.
  const auto end = Clock::now() + limit;
  r.code = child.Wait(limit);
  r.out = child.ReadToEnd(std::chrono::milliseconds(MsLeft(end)));
  return r;
}

}  // namespace vtest
