/*
 * Passes a held web call between two processes by way of a Unix socket. One side makes the word,
 * listens on the path built from its process number, and reads one request line to answer with one
 * line. The other does its whole part in AskToResume, and the socket it gets back stays open for
 * the call's bytes. Both sides must be given the same dir, or their paths differ. Words, paths and
 * sockets that cannot be made come back empty.
 */
#include "bbs/ways_in/web_resume.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bbs/basics.h"

namespace sysx {

namespace {

constexpr size_t kTokenBytes = 16;
// A request line is a word, an origin and a count: far below this.
constexpr size_t kLineLimit = 512;

// The size test leaves room for the closing zero byte. An empty path, which is how
// ResumeSocketPath reports failure, stops here too.
bool FillAddress(const std::string& path, sockaddr_un& a) {
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  a = {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string NewResumeToken() {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";  // no randomness: no word, and the call is not held
    got += size_t(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string token = std::to_string(::getpid()) + ".";
  for (unsigned char b : bytes) token += {hex[b >> 4], hex[b & 15]};
  return token;
}

std::string ResumeSocketPath(const std::string& dir, const std::string& token) {
  std::string pid = token.empty() ? std::to_string(::getpid()) : token.substr(0, token.find('.'));
  // The number goes into a file name, so digits alone are let in: no slash or dot can reach the
  // path. A word like ".ab" has no number and gives "".
  if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) return "";
  std::string path = dir + "/web-" + pid + ".sock";
  sockaddr_un a;
  return FillAddress(path, a) ? path : "";
}

pc::host::UniqueFd ListenForResume(const std::string& path) {
  sockaddr_un a;
  if (!FillAddress(path, a)) return {};
  pc::host::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  ::unlink(path.c_str());
  // The mode is set before listen, since no connection is taken until then.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd.Get(), 4) != 0) {
    fd.Reset();
    ::unlink(path.c_str());
    return {};
  }
  return fd;
}

std::string ResumeRequestLine(const ResumeRequest& r) {
  return r.token + " " + r.origin + " " + std::to_string(r.had) + "\n";
}

bool ParseResumeRequest(const std::string& line, ResumeRequest& r) {
  if (line.size() > kLineLimit || line.empty() || line.back() != '\n') return false;
  // For "7.ab o 500\n" the spaces are at 4 and 6, and the count is 11 - 6 - 2 = 3 characters,
  // "500". A third space would fall into the count and fail the digit test.
  size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (b == std::string::npos) return false;
  r.token = line.substr(0, a);
  r.origin = line.substr(a + 1, b - a - 1);
  std::string had = line.substr(b + 1, line.size() - b - 2);
  // Nineteen digits always fit in 64 bits. On false, r may already hold a new token and origin.
  if (r.token.empty() || had.empty() || had.size() > 19 || had.find_first_not_of("0123456789") != std::string::npos)
    return false;
  r.had = std::strtoull(had.c_str(), nullptr, 10);
  return true;
}

std::string ResumeAnswerLine(const std::string& next) { return next.empty() ? "NO\n" : "OK " + next + "\n"; }

bool SameToken(const std::string& a, const std::string& b) {
  // Two empty words do not match, so a holder without a word accepts nobody.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

pc::host::UniqueFd AskToResume(const std::string& dir, const ResumeRequest& request, int timeoutMs,
                               std::string& next) {
  sockaddr_un a;
  if (!FillAddress(ResumeSocketPath(dir, request.token), a)) return {};
  pc::host::UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!owned) return {};
  const int fd = owned.Get();
  std::string line = ResumeRequestLine(request);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !WriteAll(fd, line.data(), line.size()))
    return {};
  // The answer, a byte at a time: what follows it is the call's.
  std::string answer;
  // One deadline for the whole answer: slow bytes do not extend it.
  long long end = MonotonicNowMs() + timeoutMs;
  while (answer.size() < kLineLimit && (answer.empty() || answer.back() != '\n')) {
    pollfd p{fd, POLLIN, 0};
    long long left = end - MonotonicNowMs();
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer += c;
  }
  // The shortest yes is "OK x\n", five bytes; next is left alone otherwise.
  if (answer.rfind("OK ", 0) != 0 || answer.back() != '\n' || answer.size() < 5) return {};
  next = answer.substr(3, answer.size() - 4);
  return owned;
}

void SentTail::Add(const char* data, size_t size) {
  total_ += size;
  tail_.append(data, size);
  if (tail_.size() > keep_) tail_.erase(0, tail_.size() - keep_);
}

std::string SentTail::After(uint64_t had) const {
  if (had >= total_) return "";
  uint64_t missed = total_ - had;
  // With keep_ 4 and "abcdef" sent, had 5 gives "f"; had 1 misses five bytes but gets only "cdef".
  return missed >= tail_.size() ? tail_ : tail_.substr(tail_.size() - size_t(missed));
}

}  // namespace sysx
