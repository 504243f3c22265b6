// sysx serve's log: one line per event on standard output, written by a
// thread of the main process that alone may block on it. Every process of
// the board hands its lines over a pipe; in a burst a line waits for room
// while the log is being written, and only when the sysop's terminal is
// stopped (Ctrl-S) or the output is a pipe nobody reads are lines dropped
// and counted, so that no caller or shutdown waits for them. Each line is
// the sysop's: whatever bytes it was made of, it reaches the log as one
// line of printable text (others as \xNN), whole or not at all.
#pragma once

#include <ctime>
#include <ostream>
#include <streambuf>
#include <string>

namespace sysx {

// Starts the writer to outFd. Called once by the main process before it
// takes callers; the processes it forks inherit the way in.
void StartServeLog(int outFd);
// One whole line (a newline is added). Waits only while the log is being
// written; before StartServeLog (or after StopServeLog) it writes to
// standard output directly.
void ServeLog(const std::string& line);
// One line on standard error, stamped as the log's lines are and escaped as
// they are, in one write: for what libraries say (their log callbacks).
void StampedError(const std::string& text);
// The read end of the pipe, for a forked caller's process to close.
void CloseServeLogReader();
// Lets the writer finish what is queued, waiting at most waitMs; then the
// log goes back to direct writes.
void StopServeLog(int waitMs);

// A time as every line of the log starts: "2024-05-01 21:03:07", local time.
std::string Stamp(std::time_t t);
// A call's length: "4m07s", "1h02m07s".
std::string Duration(std::time_t seconds);
// One line of the log, stamped with the time now.
void LogLine(const std::string& text);

// Who a line of the log is about: "node 2 telnet 10.1.2.3:4567" (way and
// address as the way in gave them); "10.1.2.3:4567 (telnet)" for node 0,
// a caller who got none.
std::string CallerTag(int node, const std::string& way, const std::string& peer);

// Text from outside (a door's standard error) as a log line shows it:
// printable ASCII and well-formed UTF-8 as they are, a backslash single
// (a DOS path reads as one) unless "x" follows it, and every other byte,
// control bytes first, as \xNN.
std::string LogText(const std::string& bytes);

// Standard error as serve writes it while it serves: each line stamped as
// the log's lines are, so the two read as one.
class StampedLines {
 public:
  explicit StampedLines(std::ostream& to);
  ~StampedLines();
  std::ostream& stream() { return stream_; }

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::ostream& to) : to_(to) {}
    int overflow(int ch) override;
    int sync() override;

   private:
    std::ostream& to_;
    std::string line_;
  };
  Buffer buffer_;
  std::ostream stream_;
};

}  // namespace sysx
