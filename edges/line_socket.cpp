// Connecting to, or waiting for, the caller's TCP connection.
#include "edges/line_socket.h"
#include "edges/whole_number.h"
#include "edges/unique_fd.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pc::host {

namespace {

// The limit is for each address tried, not for the whole call: a name with three silent addresses
// can take 90 seconds to fail.
constexpr int kConnectTimeoutMs = 30000;

// Frees the resolver's list on every way out of the caller. Pass it by reference only, since a
// copy would free the same list twice.
struct AddrList {
  addrinfo* list = nullptr;
  ~AddrList() {
    if (list) freeaddrinfo(list);
  }
};

// With an empty host the resolver gets null: passive then yields the wildcard address to listen
// on, otherwise the loopback address.
bool Resolve(const std::string& host, const std::string& port, bool passive, AddrList& out,
             std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.list);
  if (rc != 0) {
    error = "cannot resolve " + host + ":" + port + ": " + gai_strerror(rc);
    return false;
  }
  return true;
}

// connect() with a time limit, so a silent host cannot hang the door's start.
UniqueFd ConnectOne(const addrinfo* ai, std::string& why) {
  // Non-blocking from the start, so connect returns at once with EINPROGRESS and poll does the
  // timed waiting. The flag is cleared again before a connected socket is returned.
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!fd) {
    why = std::strerror(errno);
    return {};
  }
  if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      why = std::strerror(errno);
      return {};
    }
    pollfd p{fd.Get(), POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, kConnectTimeoutMs);
    while (rc < 0 && errno == EINTR);
    // Writable only means that the attempt has ended, not that it succeeded; SO_ERROR tells which.
    // A timeout and a failed poll are turned into error numbers too, so one test covers all three.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (rc == 0) soErr = ETIMEDOUT;
    else if (rc < 0) soErr = errno;
    else ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      why = std::strerror(soErr);
      return {};
    }
  }
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// "[::1]:2323" has its bracket at 4, so the host is the 3 characters from 1 and the port starts at
// 6. Without brackets the last colon divides. An empty host passes, an empty port does not.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return !port.empty();
}

bool PortInRange(const std::string& port) {
  if (port.empty()) return false;
  if (std::isalpha(static_cast<unsigned char>(port[0]))) return true;  // a service name, e.g. "telnet"
  // At most five characters, so "000023" is refused although its value is in range.
  return port.size() <= 5 && ParseWholeNumber(port, 1, 65535).has_value();
}

void PrepareLineSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on non-TCP
}

UniqueFd ConnectTcp(const std::string& host, const std::string& port, std::string& error) {
  AddrList addrs;
  if (!Resolve(host, port, false, addrs, error)) return {};
  // Stands only if the list is empty; otherwise the last address's failure is reported.
  std::string why = "no address";
  for (const addrinfo* ai = addrs.list; ai; ai = ai->ai_next) {
    if (UniqueFd fd = ConnectOne(ai, why)) {
      PrepareLineSocket(fd.Get());
      return fd;
    }
  }
  error = "cannot connect to " + host + ":" + port + ": " + why;
  return {};
}

namespace {

// Where a listening socket is, "127.0.0.1:2323" or "[::1]:2323".
std::string ListeningAt(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char host[NI_MAXHOST], port[NI_MAXSERV];
  // Asks the socket itself, so a service name or an empty host shows as the numeric address really
  // bound.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return ss.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

}  // namespace

// The first address that can be bound and listened on is the only one used, and the wait for its
// caller has no time limit.
UniqueFd AcceptOneTcp(const std::string& host, const std::string& port, std::string& error) {
  AddrList addrs;
  if (!Resolve(host, port, true, addrs, error)) return {};
  std::string why = "no address";
  for (const addrinfo* ai = addrs.list; ai; ai = ai->ai_next) {
    UniqueFd lfd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!lfd) {
      why = std::strerror(errno);
      continue;
    }
    // Without this, bind can fail while an earlier call's connection on the port is still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(lfd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(lfd.Get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(lfd.Get(), 1) != 0) {
      why = std::strerror(errno);
      continue;
    }
    // The door does nothing else until the caller comes, and its screen is
    // not up yet: standard error says what it waits for.
    std::fprintf(stderr, "vistorg: waiting for a caller on %s before the door starts\n", ListeningAt(lfd.Get()).c_str());
    UniqueFd fd;
    // A signal, or a caller who gave up before being accepted, does not end the wait.
    do fd.Reset(::accept4(lfd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    while (!fd && (errno == EINTR || errno == ECONNABORTED));
    // Kept now because closing the listener may change errno.
    int acceptErr = errno;
    lfd.Reset();  // one caller only
    if (!fd) {
      error = "cannot accept on " + host + ":" + port + ": " + std::strerror(acceptErr);
      return {};
    }
    PrepareLineSocket(fd.Get());
    return fd;
  }
  error = "cannot listen on " + host + ":" + port + ": " + why;
  return {};
}

}  // namespace pc::host
