/*
 * Opens listening sockets, writes peer addresses as text, turns callers away, and packs
 * CallerHints into bytes and back. ListenOn tries each address its host resolves to and reports
 * the one it got through PeerText, whose form PeerHost later cuts apart. HintsBytes and
 * HintsFromBytes are a pair sharing one field order and one encoding, so a change to either must
 * be made in both. AskHelp sends an opening's request to the caller's process when a help is set,
 * and otherwise straight to HelpOpening in this process.
 */
#include "bbs/ways_in/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bbs/commands.h"
#include "edges/whole_number.h"

#include <cstdint>

namespace sysx {

std::string WayWord(const std::string& way) {
  for (const WayIn* w : kWaysIn)
    if (way == w->word) return w->display;
  return way.empty() ? kTelnetWay.display : way;
}

// The listening socket closed, so that a caller's process holds no way in and
// a closing board takes no new caller.
void ListeningTransport::StopListening() { listenFd_.Reset(); }

// One send that goes into the socket's empty buffer or not at all, what the
// caller already sent read away so that the close is not a reset that could
// drop the message, and the close.
void Transport::TurnAwayAtOnce(pc::host::UniqueFd fd, const std::string& text) {
  // The result is dropped on purpose: a send that fails only costs this caller the message.
  [[maybe_unused]] ssize_t n = ::send(fd.Get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd.Get(), SHUT_WR);
  char buf[512];
  // At most 8 reads of 512 bytes, 4096 in all, and none waits, so a caller who keeps sending
  // cannot hold up the process.
  for (int i = 0; i < 8 && ::recv(fd.Get(), buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
}

std::string Transport::AskHelp(const std::string& request, pc::host::UniqueFd& fd, std::vector<std::string>& made) {
  // Both outputs are emptied first, so a failed request leaves no earlier descriptor or path
  // behind. Through the help, made stays empty.
  fd.Reset();
  made.clear();
  if (help_ == nullptr) return HelpOpening(request, ::getpid(), fd, made);
  std::string answer;
  if (!help_->Ask(request, answer, fd)) return "";
  return answer;
}

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    // The brackets keep the address's own colons apart from the one before the port.
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

std::string PeerHost(const std::string& peer) {
  // The last colon is the port's: "[::1]:40312" is cut at index 5 and gives "[::1]". A bare "?"
  // has no colon and comes back whole.
  size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

pc::host::UniqueFd ListenOn(const std::string& where, const std::string& option, std::string& bound) {
  size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size())
    throw UsageFailure(option + " " + where + ": give HOST:PORT, e.g. 127.0.0.1:2323");
  std::string host = where.substr(0, colon), port = where.substr(colon + 1);
  // The resolver takes an IPv6 address without brackets: "[::1]:2323" leaves "::1" here.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The resolver wraps numbers above 65535 (99999 would serve on 34463);
  // 0 is kept, for "any free port".
  if (port.size() > 5 || !pc::host::ParseWholeNumber(port, 0, 65535))
    throw UsageFailure(option + " " + where + ": the port must be a number from 1 to 65535 (or 0 for any free port)");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) throw Failure(option + " " + where + ": " + ::gai_strerror(rc));
  std::string lastError = "no address";
  // The first address that binds and listens wins, so a name with several addresses is served on
  // just one of them.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    pc::host::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A long queue: callers who come faster than processes start wait in it
    // rather than have their connection attempts dropped for a second.
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd.Get(), SOMAXCONN) == 0) {
      // Asked of the kernel rather than copied from where, since with port 0 only the kernel knows
      // the port it chose.
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
      bound = PeerText(ss);
      ::freeaddrinfo(res);
      return fd;
    }
    // Read before fd goes out of scope, as closing it could change errno.
    lastError = std::strerror(errno);
  }
  ::freeaddrinfo(res);
  throw Failure("cannot listen on " + where + ": " + lastError);
}

namespace {

// Eight bytes in the machine's own byte order, so the bytes suit only processes on the same kind
// of machine.
void PutNumber(std::string& out, int64_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }
// The length goes first, so text may hold any byte, NUL included: "web" takes 8 + 3 = 11 bytes, an
// empty text 8.
void PutText(std::string& out, const std::string& text) {
  PutNumber(out, int64_t(text.size()));
  out += text;
}

// Reads what Put wrote, in order; ok_ false once anything is short.
class Reader {
 public:
  // Keeps a reference, not a copy: bytes must outlive the Reader.
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  int64_t Number() {
    int64_t n = 0;
    if (at_ + sizeof n > bytes_.size()) return ok_ = false, 0;
    std::memcpy(&n, bytes_.data() + at_, sizeof n);
    at_ += sizeof n;
    return n;
  }
  std::string Text() {
    int64_t n = Number();
    // Compared with what is left, not by adding n to at_, so a huge length cannot overflow the
    // check.
    if (!ok_ || n < 0 || size_t(n) > bytes_.size() - at_) return ok_ = false, "";
    std::string t = bytes_.substr(at_, size_t(n));
    at_ += size_t(n);
    return t;
  }
  bool Good() const { return ok_; }
  // Bytes left over count as failure too, which catches a writer with more fields than the reader.
  bool Ok() const { return ok_ && at_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string HintsBytes(const CallerHints& h) {
  std::string out;
  for (const std::string* t : {&h.way, &h.peer, &h.nameHint, &h.tag, &h.board, &h.boardName, &h.boardTree, &h.terminalType,
                               &h.sysopKey, &h.connection})
    PutText(out, *t);
  PutNumber(out, int64_t(h.environment.size()));
  for (const auto& [name, value] : h.environment) {
    PutText(out, name);
    PutText(out, value);
  }
  for (int64_t n : {int64_t(h.columns), int64_t(h.rows), int64_t(h.baud), int64_t(h.sysop)}) PutNumber(out, n);
  return out;
}

// Fills h as it reads, so after false h may hold a mix of read and empty values.
bool HintsFromBytes(const std::string& bytes, CallerHints& h) {
  Reader in(bytes);
  for (std::string* t : {&h.way, &h.peer, &h.nameHint, &h.tag, &h.board, &h.boardName, &h.boardTree, &h.terminalType,
                         &h.sysopKey, &h.connection})
    *t = in.Text();
  int64_t count = in.Number();
  h.environment.clear();
  // Good() ends the loop at the first short read, however large a count the bytes claim; a
  // negative count gives no entries.
  for (int64_t i = 0; i < count && in.Good(); ++i) {
    // Read in a statement of its own, because C++ does not fix the order in which a call's
    // arguments are evaluated.
    std::string name = in.Text();
    h.environment.emplace_back(name, in.Text());
  }
  h.columns = int(in.Number());
  h.rows = int(in.Number());
  h.baud = int32_t(in.Number());
  h.sysop = in.Number() != 0;
  return in.Ok();
}

}  // namespace sysx
