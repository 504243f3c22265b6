// A web call that outlives its WebSocket for a while. A phone that puts the
// page away or changes network drops the connection; the caller's process
// holds the call for the grace period, the door none the wiser, and the
// page comes back with the one-time word the holder gave it. That new
// connection lands, as any other, in a caller's process of its own, which
// asks the holder over a Unix socket in the board's console directory to
// take it up, and from then on only carries bytes between the page and the
// holder.
//
// The word is "PID.HEX": the holder's process, which names its socket, and
// 128 random bits. It is good once, from the page's own origin only; the
// holder gives a new one each time the page comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "edges/unique_fd.h"

namespace sysx {

// A new word for the call held by this process.
std::string NewResumeToken();

// Where the process named by a word (or this process, for "") listens
// in dir; "" when the path would not fit a Unix socket's address.
std::string ResumeSocketPath(const std::string& dir, const std::string& token);

// A listening socket at path (non-blocking, close-on-exec), in place of one a
// process of the same number left behind; none when it cannot be made.
pc::host::UniqueFd ListenForResume(const std::string& path);

// What a connection that came back asks the holder: its word, the page's
// origin and how many bytes of the call the page has had.
struct ResumeRequest {
  std::string token, origin;
  uint64_t had = 0;
};
std::string ResumeRequestLine(const ResumeRequest& r);
// False for a line that is not one.
bool ParseResumeRequest(const std::string& line, ResumeRequest& r);
// The holder's answer: the word for next time, or "" for no.
std::string ResumeAnswerLine(const std::string& next);

// The two words alike, compared in time that does not tell how much of
// them is.
bool SameToken(const std::string& a, const std::string& b);

// In the process of the connection that came back: asks the holder the
// request names to take it up, waiting at most timeoutMs for the answer.
// The connected socket (from now on the call's line) with next, the word
// for next time; none when the holder is gone or says no.
pc::host::UniqueFd AskToResume(const std::string& dir, const ResumeRequest& request, int timeoutMs,
                               std::string& next);

// The last bytes sent to the page, and how many went in all: a page that
// comes back says how many it had, and is sent again what it missed.
class SentTail {
 public:
  explicit SentTail(size_t keep) : keep_(keep) {}
  void Add(const char* data, size_t size);
  uint64_t Total() const { return total_; }
  // What went after the first `had` bytes, as far as it is kept.
  std::string After(uint64_t had) const;

 private:
  size_t keep_;
  uint64_t total_ = 0;
  std::string tail_;
};

}  // namespace sysx
