// VISTORG_COMn: which host line sits behind a UART.
#include "edges/line_setting.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "edges/line_socket.h"
#include "edges/line_stream.h"
#include "edges/line_tty.h"
#include "edges/line_utf8.h"
#include "edges/line_vt.h"
#include "edges/whole_number.h"

namespace pc::host {

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool ParseFd(const std::string& text, int& fd) {
  std::optional<long long> n = text.size() > 9 ? std::nullopt : ParseWholeNumber(text, 0, 999999999);
  if (!n) return false;
  fd = int(*n);
  return true;
}

std::unique_ptr<StreamLine> FromFd(int fd, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "descriptor " + std::to_string(fd) + " is not open";
    return nullptr;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (S_ISSOCK(st.st_mode)) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      error = "descriptor " + std::to_string(fd) + " is not a connected socket";
      return nullptr;
    }
    PrepareLineSocket(fd);
    return std::make_unique<StreamLine>(UniqueFd(fd), StreamLine::Kind::Socket);
  }
  if (::isatty(fd)) {
    auto line = TtyLine::Adopt(fd, error);
    if (!line) error = "descriptor " + std::to_string(fd) + ": " + error;
    return line;
  }
  // A pipe or other stream: plain bytes, no line settings. Its reads and
  // writes must not block; the flags are the inheriting process's too.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    error = "descriptor " + std::to_string(fd) + ": " + std::strerror(errno);
    return nullptr;
  }
  auto line = std::make_unique<StreamLine>(UniqueFd(fd), StreamLine::Kind::Stream);
  line->RestoreStatusFlagsAtEnd(flags);
  return line;
}

// The options after the line itself, each after a comma, in any order:
// ",telnet", ",utf8" and ",vt". They are taken off the end, so what is left
// is the line (a device path may not end in one of them).
struct LineOptions {
  bool telnet = false;
  bool utf8 = false;
  bool vt = false;
};

bool SplitLineOptions(const std::string& setting, std::string& what, LineOptions& options, std::string& error) {
  for (size_t comma; (comma = what.rfind(',')) != std::string::npos;) {
    std::string option = what.substr(comma + 1);
    for (char& c : option) c = char(std::tolower(static_cast<unsigned char>(c)));
    bool* flag = option == "telnet" ? &options.telnet
                 : option == "utf8" ? &options.utf8
                 : option == "vt"   ? &options.vt
                                    : nullptr;
    if (flag == nullptr) {
      error = "unknown line option \"" + what.substr(comma + 1) + "\" in \"" + setting + "\" (telnet, utf8, vt)";
      return false;
    }
    if (*flag) {
      error = "line option \"" + option + "\" given twice in \"" + setting + "\"";
      return false;
    }
    *flag = true;
    what.resize(comma);
  }
  return true;
}

// The message is one line on the sysop's screen or in a log, whatever bytes
// the setting held: control bytes (a newline pasted in, an ESC) are shown
// as \xNN.
std::string OneLine(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F) {
      out += char(c);
      continue;
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
  }
  return out;
}

std::unique_ptr<pc::LineEdge> OpenLine(const std::string& setting, std::string& error);

}  // namespace

std::unique_ptr<pc::LineEdge> OpenLineFromSetting(const std::string& setting, std::string& error) {
  auto line = OpenLine(setting, error);
  error = OneLine(error);
  return line;
}

namespace {

std::unique_ptr<pc::LineEdge> OpenLine(const std::string& setting, std::string& error) {
  error.clear();
  // A caller who hangs up must never take the door down with a signal.
  ::signal(SIGPIPE, SIG_IGN);

  std::string what = setting;
  LineOptions options;
  if (!SplitLineOptions(setting, what, options, error)) return nullptr;

  std::unique_ptr<StreamLine> line;
  bool hostsCaller = false;  // the door took the connection itself
  if (StartsWith(what, "fd:")) {
    int fd = -1;
    if (!ParseFd(what.substr(3), fd)) {
      error = "bad descriptor in \"" + setting + "\"";
      return nullptr;
    }
    line = FromFd(fd, error);
  } else if (StartsWith(what, "connect:") || StartsWith(what, "listen:")) {
    bool listen = StartsWith(what, "listen:");
    std::string host, port;
    if (!SplitHostPort(what.substr(listen ? 7 : 8), host, port)) {
      error = "expected HOST:PORT in \"" + setting + "\"";
      return nullptr;
    }
    if (!PortInRange(port)) {
      error = "port " + port + " in \"" + setting + "\" is not from 1 to 65535";
      return nullptr;
    }
    UniqueFd fd = listen ? AcceptOneTcp(host, port, error) : ConnectTcp(host, port, error);
    if (fd) line = std::make_unique<StreamLine>(std::move(fd), StreamLine::Kind::Socket);
    hostsCaller = true;
  } else if (StartsWith(what, "tty:")) {
    std::string path = what.substr(4);
    if (path.empty()) {
      error = "expected a device path in \"" + setting + "\"";
      return nullptr;
    }
    line = TtyLine::Open(path, error);
  } else {
    error = "unknown line \"" + setting + "\" (fd:N, connect:HOST:PORT, listen:HOST:PORT, tty:PATH)";
    return nullptr;
  }
  if (!line) return nullptr;
  if (options.telnet) line->UseTelnet(hostsCaller);
  // The VT layer nearest the UART, so that it reads the door's own bytes.
  std::unique_ptr<pc::LineEdge> edge = std::move(line);
  if (options.utf8) edge = std::make_unique<Utf8Line>(std::move(edge));
  if (options.vt) edge = std::make_unique<VtLine>(std::move(edge));
  return edge;
}

}  // namespace

}  // namespace pc::host
