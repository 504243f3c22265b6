#include "bbs/serve/serve_log.h"

#include <fcntl.h>
#include <poll.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "bbs/serve/charset.h"
#include "bbs/basics.h"
#include "edges/signal_wake.h"
#include "edges/unique_fd.h"

namespace sysx {

namespace {

int gOutFd = -1;

// The pipe every process of the board writes its lines to, and the writer
// thread reads. Never destroyed, as End() below: the writer reads it until
// the process ends.
struct LogPipe {
  pc::host::UniqueFd read, write;
};
LogPipe& ThePipe() {
  static LogPipe* pipe = new LogPipe;
  return *pipe;
}

// Shared by every process of the board: the lines none could hand over, and
// since when (MonotonicNowMs) the writer has waited on the log's output (0:
// it is not writing).
struct Shared {
  std::atomic<unsigned long> dropped{0};
  std::atomic<long long> writingSinceMs{0};
};
Shared* gShared = nullptr;

// A process whose line finds the pipe full waits while the writer keeps
// writing; a writer stuck this long on its output (a stopped terminal, a
// pipe nobody reads) means the log cannot be written, and lines are dropped.
constexpr long long kStuckMs = 1000;

// Never destroyed: a writer still stuck on a stopped terminal when the
// program ends must not find them gone.
struct WriterEnd {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};
WriterEnd& End() {
  static WriterEnd* end = new WriterEnd;
  return *end;
}

bool WriteOut(const char* data, size_t size) {
  gShared->writingSinceMs = std::max(1LL, MonotonicNowMs());
  bool ok = WriteAll(gOutFd, data, size);
  gShared->writingSinceMs = 0;
  return ok;
}

// Only whole lines go out: a read of the pipe may end inside one, which
// waits for the rest. What could not be written is counted with the
// dropped lines, and the note of them comes between two lines.
void Writer() {
  char buf[PIPE_BUF * 4];
  std::string pending;
  for (;;) {
    ssize_t n = ::read(ThePipe().read.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    size_t whole = pending.rfind('\n');
    if (whole == std::string::npos) continue;
    ++whole;
    if (!WriteOut(pending.data(), whole))
      gShared->dropped.fetch_add(size_t(std::count(pending.begin(), pending.begin() + long(whole), '\n')));
    pending.erase(0, whole);
    unsigned long lost = gShared->dropped.exchange(0);
    if (lost > 0) {
      std::string note = Stamp(std::time(nullptr)) + " (" + std::to_string(lost) +
                         (lost == 1 ? " log line" : " log lines") + " dropped: the log took nothing for " +
                         std::to_string(kStuckMs / 1000) + " s or more)\n";
      if (!WriteOut(note.data(), note.size())) gShared->dropped.fetch_add(lost);
    }
  }
  std::lock_guard<std::mutex> lock(End().mutex);
  End().done = true;
  End().cv.notify_all();
}

// Bytes as the log holds them: printable ASCII and well-formed UTF-8
// characters as they are (but for the C1 controls, which a terminal obeys
// as it does ESC), every other byte as \xNN, so that nothing a peer sends
// can move the sysop's cursor, send the terminal a command or begin a line
// of its own. With markBackslash a backslash before "x" is doubled, so
// that text from outside never reads as an escape.
std::string Escaped(const std::string& bytes, bool markBackslash) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    auto c = uint8_t(bytes[i]);
    size_t n = c >= 0x80 ? Utf8CharacterAt(bytes, i) : 0;
    bool c1 = n == 2 && c == 0xC2 && uint8_t(bytes[i + 1]) < 0xA0;
    if (c == '\\' && markBackslash) {
      out += i + 1 < bytes.size() && bytes[i + 1] == 'x' ? "\\\\" : "\\";
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
      ++i;
    } else if (n > 0 && !c1) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
    }
  }
  return out;
}

// Cut to at most size bytes, never inside a UTF-8 character or an escape.
void CutLine(std::string& line, size_t size) {
  if (line.size() <= size) return;
  size_t end = size;
  while (end > 0 && (uint8_t(line[end]) & 0xC0) == 0x80) --end;
  size_t escape = line.rfind("\\x", end);
  if (escape != std::string::npos && escape + 4 > end) end = escape;
  line.resize(end);
}

}  // namespace

void StartServeLog(int outFd) {
  pc::host::UniqueFd read, write;
  if (!pc::host::Pipe(O_CLOEXEC, read, write)) return;  // direct writes, as before
  ::fcntl(write.Get(), F_SETFL, ::fcntl(write.Get(), F_GETFL) | O_NONBLOCK);
  void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return;
  gShared = new (shared) Shared;
  ThePipe().read = std::move(read);
  ThePipe().write = std::move(write);
  gOutFd = outFd;
  End().done = false;
  // Signals belong to the main thread's loops, not to a write that waits.
  pc::host::ThreadWithoutSignals(Writer).detach();
}

void ServeLog(const std::string& text) {
  std::string line = Escaped(text, false);
  // One write of at most PIPE_BUF bytes goes in whole or not at all, so
  // lines of processes writing at once never mix.
  CutLine(line, PIPE_BUF - 1);
  line += '\n';
  const int logWrite = ThePipe().write.Get();
  if (logWrite < 0) {
    WriteAll(STDOUT_FILENO, line.data(), line.size());
    return;
  }
  // A full pipe is a burst the writer is still taking: wait for room for
  // as long as the log's output moves.
  for (;;) {
    ssize_t n = ::write(logWrite, line.data(), line.size());
    if (n == ssize_t(line.size())) return;
    if (n < 0 && errno == EINTR) continue;
    long long since = gShared->writingSinceMs;
    if (n >= 0 || errno != EAGAIN || (since != 0 && MonotonicNowMs() - since >= kStuckMs)) break;
    pollfd room{logWrite, POLLOUT, 0};
    ::poll(&room, 1, 50);
  }
  gShared->dropped.fetch_add(1);
}

void StampedError(const std::string& text) {
  std::string line = Stamp(std::time(nullptr)) + " " + Escaped(text, false);
  CutLine(line, PIPE_BUF - 1);
  line += '\n';
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

void CloseServeLogReader() {
  ThePipe().read.Reset();
}

void StopServeLog(int waitMs) {
  if (!ThePipe().write) return;
  ThePipe().write.Reset();  // the writer sees the end once every process has let go
  std::unique_lock<std::mutex> lock(End().mutex);
  End().cv.wait_for(lock, std::chrono::milliseconds(waitMs), [] { return End().done; });
  // A writer still stuck on a stopped terminal is left to the process's end.
}

std::string Stamp(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string Duration(std::time_t seconds) {
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%ldh%02ldm%02lds", long(seconds / 3600), long(seconds / 60 % 60),
                  long(seconds % 60));
  else
    std::snprintf(buf, sizeof buf, "%ldm%02lds", long(seconds / 60), long(seconds % 60));
  return buf;
}

// Whole lines through the writer, so that lines of callers ending at once
// do not mix and a log that cannot be written holds nobody up.
void LogLine(const std::string& text) { ServeLog(Stamp(std::time(nullptr)) + " " + text); }

std::string CallerTag(int node, const std::string& way, const std::string& peer) {
  if (node <= 0) return peer + (way.empty() ? "" : " (" + way + ")");
  return "node " + std::to_string(node) + " " + (way.empty() ? "" : way + " ") + peer;
}

std::string LogText(const std::string& bytes) { return Escaped(bytes, true); }

StampedLines::StampedLines(std::ostream& to) : buffer_(to), stream_(&buffer_) {}

StampedLines::~StampedLines() { buffer_.pubsync(); }

int StampedLines::Buffer::overflow(int ch) {
  if (ch == traits_type::eof()) return 0;
  line_ += char(ch);
  if (ch == '\n') sync();
  return ch;
}

int StampedLines::Buffer::sync() {
  if (line_.empty()) return 0;
  if (line_.back() != '\n') line_ += '\n';
  to_ << Stamp(std::time(nullptr)) << " " << Escaped(line_.substr(0, line_.size() - 1), false) << "\n";
  to_.flush();
  line_.clear();
  return 0;
}

}  // namespace sysx
