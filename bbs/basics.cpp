/*
 * Stateless helpers for text, descriptors and paths; the two path tests turn a failed stat into
 * false, while AbsolutePath throws Failure.
 */
#include "bbs/basics.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "bbs/commands.h"
#include "edges/host_clock.h"

namespace sysx {

namespace fs = std::filesystem;

long long MonotonicNowMs() { return (long long)(pc::host::HostMonotonicNs() / 1000000); }

std::string Lower(std::string s) {
  // Compared by hand, so the locale plays no part.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  // For " ab " a is 1 and b is 2, giving length 2; with only blanks a is npos, which substr would
  // throw on.
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

bool WriteAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  bool socket = true;  // a socket is sent to without SIGPIPE; anything else written
  while (size > 0) {
    ssize_t n = socket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
    // Nothing was sent yet, so the same bytes go round again through write.
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) throw Failure("cannot resolve the path " + path + ": " + ec.message());
  // Folds by text alone: /a/link/../b becomes /a/b wherever link points.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace sysx
