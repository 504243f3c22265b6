#include "bbs/serve/serve_log.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "bbs/serve/charset.h"
#include "bbs/basics.h"
#include "edges/signal_wake.h"

namespace sysx {

namespace {

int gLogRead = -1, gLogWrite = -1, gOutFd = -1;
// Lines no process could hand over, shared by every process of the board.
std::atomic<unsigned long>* gDropped = nullptr;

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

void Writer() {
  char buf[PIPE_BUF * 4];
  for (;;) {
    ssize_t n = ::read(gLogRead, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!WriteAll(gOutFd, buf, size_t(n))) continue;
    unsigned long lost = gDropped->exchange(0);
    if (lost > 0) {
      std::string note = "(" + std::to_string(lost) + (lost == 1 ? " log line" : " log lines") +
                         " dropped while the log could not be written)\n";
      WriteAll(gOutFd, note.data(), note.size());
    }
  }
  std::lock_guard<std::mutex> lock(End().mutex);
  End().done = true;
  End().cv.notify_all();
}

}  // namespace

void StartServeLog(int outFd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;  // direct writes, as before
  ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
  void* shared = ::mmap(nullptr, sizeof(std::atomic<unsigned long>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  gDropped = new (shared) std::atomic<unsigned long>(0);
  gLogRead = p[0];
  gLogWrite = p[1];
  gOutFd = outFd;
  End().done = false;
  // Signals belong to the main thread's loops, not to a write that waits.
  pc::host::ThreadWithoutSignals(Writer).detach();
}

void ServeLog(const std::string& text) {
  std::string line = text;
  // One write of at most PIPE_BUF bytes goes in whole or not at all, so
  // lines of processes writing at once never mix.
  if (line.size() > PIPE_BUF - 1) line.resize(PIPE_BUF - 1);
  line += '\n';
  if (gLogWrite < 0) {
    WriteAll(STDOUT_FILENO, line.data(), line.size());
    return;
  }
  ssize_t n;
  do n = ::write(gLogWrite, line.data(), line.size());
  while (n < 0 && errno == EINTR);
  if (n != ssize_t(line.size())) gDropped->fetch_add(1);
}

void CloseServeLogReader() {
  if (gLogRead >= 0) ::close(gLogRead);
  gLogRead = -1;
}

void StopServeLog(int waitMs) {
  if (gLogWrite < 0) return;
  ::close(gLogWrite);  // the writer sees the end once every process has let go
  gLogWrite = -1;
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

std::string LogText(const std::string& bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    auto c = uint8_t(bytes[i]);
    if (c == '\\') {
      out += i + 1 < bytes.size() && bytes[i + 1] == 'x' ? "\\\\" : "\\";
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
      ++i;
    } else if (size_t n = c >= 0x80 ? Utf8CharacterAt(bytes, i) : 0) {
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
  to_ << Stamp(std::time(nullptr)) << " " << line_;
  to_.flush();
  line_.clear();
  return 0;
}

}  // namespace sysx
