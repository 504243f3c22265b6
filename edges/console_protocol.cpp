// The console protocol's messages (see console_protocol.h for the layout).
#include "edges/console_protocol.h"
#include "edges/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pc::host::console {

namespace {

// A cell costs two bytes in a run and a run's head three, so one unchanged
// cell between changed ones is cheaper carried inside the run, and two are
// cheaper as a new run's head. (Three rows of the bulletin written on a
// blank screen: 327 bytes so, 336 carrying gaps of two.)
constexpr int kLongestGapInRun = 1;

void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char(uint8_t(value >> (8 * i)));
}

uint64_t GetLe(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(in[at + size_t(i)])) << (8 * i);
  return v;
}

bool SameCell(const ScreenImage& a, const ScreenImage& b, size_t i) {
  return a.chars[i] == b.chars[i] && a.attrs[i] == b.attrs[i];
}

// A socket address for path; a path too long for one is reached through
// /proc/self/fd and a descriptor of its directory, kept open in dirFd.
bool AddressOf(const std::string& path, sockaddr_un& addr, UniqueFd& dirFd) {
  addr = {};
  addr.sun_family = AF_UNIX;
  dirFd.Reset();
  std::string name = path;
  if (name.size() >= sizeof addr.sun_path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    dirFd.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return false;
    name = "/proc/self/fd/" + std::to_string(dirFd.Get()) + "/" + path.substr(slash + 1);
    if (name.size() >= sizeof addr.sun_path) {
      dirFd.Reset();
      errno = ENAMETOOLONG;
      return false;
    }
  }
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  return true;
}

}  // namespace

void AppendMessage(std::string& out, char type, std::string_view payload) {
  size_t n = std::min(payload.size(), kMaxPayload);
  out += type;
  PutLe(out, n, 2);
  out.append(payload.data(), n);
}

void AppendEnd(std::string& out, EndReason why, std::string_view text) {
  AppendMessage(out, msg::kReason, std::string(1, char(why)));
  AppendMessage(out, msg::kEnd, text);
}

EndReason ParseReason(std::string_view payload) {
  if (payload.empty() || uint8_t(payload[0]) > uint8_t(EndReason::Full)) return EndReason::Unknown;
  return EndReason(uint8_t(payload[0]));
}

bool MessageReader::Next(char& type, std::string& payload) {
  if (buffer_.size() < 3) return false;
  size_t n = size_t(GetLe(buffer_, 1, 2));
  if (buffer_.size() < 3 + n) return false;
  type = buffer_[0];
  payload.assign(buffer_, 3, n);
  buffer_.erase(0, 3 + n);
  return true;
}

std::string HelloPayload(const Hello& hello, bool answer) {
  std::string p(kMagic, sizeof kMagic);
  p += char(hello.version);
  p += char(hello.mode);
  if (answer) {
    p += char(hello.columns);
    p += char(hello.rows);
  }
  return p;
}

std::string HelloMessage(Mode mode) {
  Hello hello;
  hello.mode = mode;
  std::string out;
  AppendMessage(out, msg::kHello, HelloPayload(hello, false));
  return out;
}

std::optional<Hello> ParseHello(std::string_view payload, bool answer) {
  if (payload.size() < (answer ? 8u : 6u) || payload.substr(0, 4) != std::string_view(kMagic, 4)) return std::nullopt;
  Hello h;
  h.version = uint8_t(payload[4]);
  char mode = payload[5];
  if (mode != char(Mode::Keyboard) && mode != char(Mode::Watch) && mode != char(Mode::Status)) return std::nullopt;
  h.mode = Mode(mode);
  if (answer) {
    h.columns = uint8_t(payload[6]);
    h.rows = uint8_t(payload[7]);
  }
  return h;
}

bool FramePayload(const ScreenImage& now, const ScreenImage* before, std::string& payload) {
  payload.clear();
  payload += char(now.cursorRow);
  payload += char(now.cursorColumn);
  payload += char(now.cursorShown ? 1 : 0);
  bool changed = !before || before->cursorRow != now.cursorRow || before->cursorColumn != now.cursorColumn ||
                 before->cursorShown != now.cursorShown;
  constexpr int kColumns = ScreenImage::kColumns;
  for (int r = 0; r < ScreenImage::kRows; ++r) {
    size_t rowStart = size_t(r * kColumns);
    int c = 0;
    while (c < kColumns) {
      if (before && SameCell(now, *before, rowStart + size_t(c))) {
        ++c;
        continue;
      }
      // A run from c to the last changed cell that no gap longer than
      // kLongestGapInRun unchanged cells interrupts.
      int end = c + 1, last = c;
      while (end < kColumns && end - last - 1 <= kLongestGapInRun) {
        if (!before || !SameCell(now, *before, rowStart + size_t(end))) last = end;
        ++end;
      }
      int count = last - c + 1;
      payload += char(r);
      payload += char(c);
      payload += char(count);
      for (int i = c; i <= last; ++i) {
        payload += char(now.chars[rowStart + size_t(i)]);
        payload += char(now.attrs[rowStart + size_t(i)]);
      }
      changed = true;
      c = last + 1;
    }
  }
  return changed;
}

bool ApplyFrame(std::string_view payload, ScreenImage& image) {
  if (payload.size() < 3) return false;
  image.cursorRow = uint8_t(payload[0]);
  image.cursorColumn = uint8_t(payload[1]);
  // A cursor moved off the screen, as some programs hide it, is not shown.
  image.cursorShown = payload[2] != 0 && image.cursorRow < ScreenImage::kRows &&
                      image.cursorColumn < ScreenImage::kColumns;
  size_t at = 3;
  while (at < payload.size()) {
    if (payload.size() - at < 3) return false;
    int r = uint8_t(payload[at]), c = uint8_t(payload[at + 1]), count = uint8_t(payload[at + 2]);
    at += 3;
    if (r >= ScreenImage::kRows || c + count > ScreenImage::kColumns || payload.size() - at < size_t(count) * 2)
      return false;
    for (int i = 0; i < count; ++i, at += 2) {
      size_t cell = size_t(r * ScreenImage::kColumns + c + i);
      image.chars[cell] = uint8_t(payload[at]);
      image.attrs[cell] = uint8_t(payload[at + 1]);
    }
  }
  return true;
}

std::string StatusPayload(const Status& s) {
  std::string p;
  p += char(s.node);
  PutLe(p, uint64_t(s.since), 8);
  PutLe(p, uint32_t(s.secondsLeft), 4);
  p += char(s.keyboard ? 1 : 0);
  p += char(s.watchers);
  return p + s.callerName;
}

std::optional<Status> ParseStatus(std::string_view payload) {
  if (payload.size() < 15) return std::nullopt;
  Status s;
  s.node = uint8_t(payload[0]);
  s.since = int64_t(GetLe(payload, 1, 8));
  s.secondsLeft = int32_t(uint32_t(GetLe(payload, 9, 4)));
  s.keyboard = payload[13] != 0;
  s.watchers = uint8_t(payload[14]);
  s.callerName = std::string(payload.substr(15));
  return s;
}

UniqueFd ConnectUnix(const std::string& path) {
  sockaddr_un addr;
  UniqueFd dirFd;
  if (!AddressOf(path, addr, dirFd)) return {};
  // Non-blocking, so that a full queue is an answer (EAGAIN) and not a
  // wait for ever; a Unix socket connects at once or not at all.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) != 0) return {};
  return fd;  // the owners' closes keep errno as the failure left it
}

bool PeerOf(int fd, uid_t& uid, pid_t& pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  uid = cred.uid;
  pid = cred.pid;
  return true;
}

bool BindUnix(int fd, const std::string& path) {
  sockaddr_un addr;
  UniqueFd dirFd;
  if (!AddressOf(path, addr, dirFd)) return false;
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace pc::host::console
