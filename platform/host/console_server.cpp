// The door's side of the console socket. Everything runs in the machine's
// own thread, at its host pumps: connections are accepted and read in
// PumpKeys, screens go out in Present, and every descriptor sits in one
// epoll set whose descriptor is the idle wait's input, so a connection, a key
// or the local terminal each wake the door at once.
#include "platform/host/console_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/host/console_protocol.h"
#include "platform/host/terminal.h"

namespace pc::host {

namespace {

using console::Mode;
namespace msg = console::msg;

// Each descriptor in the epoll set carries a tag, and the event hands it back. 0 and 1 are taken,
// so attachers count up from 2. A tag is not given out twice, so an event for an attacher that has
// gone finds nobody, even when a newer one has its descriptor number.
constexpr uint64_t kListenTag = 0, kLocalTag = 1, kFirstClientTag = 2;
constexpr size_t kMaxClients = 16;
constexpr size_t kMaxInput = 4096;       // a hello and keys; more is not an attacher
constexpr size_t kMaxOutput = 1 << 16;   // a frame and a few small messages
constexpr size_t kBeepRoom = 256;        // a beep for an attacher that is behind is dropped
constexpr uint64_t kHelloWithinNs = 10'000'000'000ULL;

// Deadlines use the monotonic clock, so setting the host's time neither cuts an attacher off early
// nor keeps a silent one on.
uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// An attacher moves from connected to greeted, perhaps to closing, and at last to dead. Dead is
// only a mark: the descriptor stays open and the entry stays in the list until Sweep, so a loop or
// a reference further up the call stack stays valid.
struct Client {
  int fd = -1;
  uint64_t tag = 0;
  pid_t pid = 0;
  bool greeted = false;
  Mode mode = Mode::Watch;
  bool closing = false;  // ends once its output is gone
  bool dead = false;
  uint64_t helloDeadlineNs = 0;
  console::MessageReader in;
  std::string out;
  ScreenImage shown;  // what the frames queued so far bring the attacher to
  bool haveShown = false;
  bool Sees() const { return greeted && !closing && (mode == Mode::Keyboard || mode == Mode::Watch); }
};

// One message and the end of the connection, as far as the socket takes
// it at once.
void SendAndClose(int fd, char type, const std::string& payload) {
  std::string out;
  console::AppendMessage(out, type, payload);
  // MSG_NOSIGNAL makes a peer that has gone an error here instead of a SIGPIPE, which by default
  // would end the whole door.
  [[maybe_unused]] ssize_t n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

// Owns the local terminal, the listening socket, the epoll descriptor and every attacher's
// descriptor. The machine is only referred to and must outlive this object, because the destructor
// still takes the last screen from it.
class ConsoleTerminal final : public HostTerminal {
 public:
  ConsoleTerminal(Machine& m, std::unique_ptr<HostTerminal> local, int listenFd, int epollFd, std::string path,
                  dev_t dev, ino_t ino, std::function<ConsoleInfo()> info)
      : machine_(m),
        local_(std::move(local)),
        listenFd_(listenFd),
        epollFd_(epollFd),
        path_(std::move(path)),
        dev_(dev),
        ino_(ino),
        info_(std::move(info)),
        since_(std::time(nullptr)) {}
  ~ConsoleTerminal() override;

  void Present(Machine& m) override;
  void PumpKeys(Machine& m) override;
  // An epoll descriptor can itself be waited on and reads as ready when something in its set is.
  // The local terminal's entry is brought up to date first, or the wait could miss its keys.
  int InputFd() override {
    WatchLocal();
    return epollFd_;
  }
  void Beep() override;
  uint64_t NextEventNs() override { return local_ ? local_->NextEventNs() : UINT64_MAX; }

 private:
  void WatchLocal();
  void Accept(Machine& m);
  void Read(Client& c, Machine& m);
  void Handle(Client& c, char type, const std::string& payload, Machine& m);
  void Greet(Client& c, const console::Hello& hello, Machine& m);
  void QueueFrame(Client& c, const ScreenImage& image);
  void Flush(Client& c);
  void End(Client& c, const std::string& why);
  void Sweep();
  Client* Find(uint64_t tag);
  bool KeyboardHeld() const;

  Machine& machine_;
  std::unique_ptr<HostTerminal> local_;
  int listenFd_, epollFd_;
  std::string path_;
  // Device and inode of the socket file as it was made; together they tell it from a later file of
  // the same name.
  dev_t dev_;
  ino_t ino_;
  std::function<ConsoleInfo()> info_;
  int64_t since_;
  int localFd_ = -1;  // the local terminal's descriptor in the epoll set
  uint64_t nextTag_ = kFirstClientTag;
  std::vector<Client> clients_;
};

// A last frame goes only to an attacher with nothing pending, while the end message queues behind
// whatever is left. Each gets one Flush, and what the socket does not take then is lost, so an
// attacher that is behind cannot hold up the door's exit.
ConsoleTerminal::~ConsoleTerminal() {
  // The last screen and a word on why, to whoever reads at once.
  ScreenImage last = ImageOf(machine_);
  for (Client& c : clients_) {
    if (c.dead) continue;
    if (c.Sees() && c.out.empty()) QueueFrame(c, last);
    if (c.greeted) console::AppendMessage(c.out, msg::kEnd, "the door has ended");
    Flush(c);
    ::close(c.fd);
  }
  ::close(listenFd_);
  ::close(epollFd_);
  // Only the socket this door made: another door may have taken the name since.
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

// Follows a local terminal whose descriptor changes or goes away. From 5 to -1, for example, 5
// leaves the set and nothing is added. When adding fails localFd_ stays -1, so the next call tries
// again.
void ConsoleTerminal::WatchLocal() {
  int fd = local_ ? local_->InputFd() : -1;
  if (fd == localFd_) return;
  if (localFd_ >= 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, localFd_, nullptr);
  localFd_ = -1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kLocalTag;
  if (fd >= 0 && ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0) localFd_ = fd;
}

Client* ConsoleTerminal::Find(uint64_t tag) {
  for (Client& c : clients_)
    if (c.tag == tag && !c.dead) return &c;
  return nullptr;
}

// An attacher being greeted does not count itself: its mode is still the default Watch until Greet
// has let it have the keyboard.
bool ConsoleTerminal::KeyboardHeld() const {
  for (const Client& c : clients_)
    if (!c.dead && c.greeted && c.mode == Mode::Keyboard) return true;
  return false;
}

// The first pass sends what is pending and finds out whether anyone is ready for a frame, so the
// screen is captured at most once, and not at all when nobody is.
void ConsoleTerminal::Present(Machine& m) {
  if (local_) local_->Present(m);
  bool anyone = false;
  for (Client& c : clients_) {
    if (c.dead) continue;
    Flush(c);
    anyone = anyone || (c.Sees() && c.out.empty());
  }
  if (anyone) {
    // An attacher still sending an earlier frame gets none now: the next
    // one it is sent covers everything that changed meanwhile.
    ScreenImage now = ImageOf(m);
    for (Client& c : clients_) {
      if (c.dead || !c.Sees() || !c.out.empty()) continue;
      QueueFrame(c, now);
      Flush(c);
    }
  }
  Sweep();
}

// The frame is made against the last one queued, not the last one delivered. That holds because
// the stream keeps its order: the attacher has applied the earlier frame before it reads this one.
// Without an earlier frame the base is null.
void ConsoleTerminal::QueueFrame(Client& c, const ScreenImage& image) {
  std::string payload;
  if (!console::FramePayload(image, c.haveShown ? &c.shown : nullptr, payload)) return;
  console::AppendMessage(c.out, msg::kFrame, payload);
  c.shown = image;
  c.haveShown = true;
}

// Sends until the queue is empty or the socket is full. If 3000 of 5000 bytes are taken, the other
// 2000 stay at the front for a later call. The epoll set watches for input only, so room in the
// socket wakes nothing; Present tries again.
void ConsoleTerminal::Flush(Client& c) {
  while (!c.out.empty() && !c.dead) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      c.dead = true;
    }
  }
  // A closing attacher is marked dead only here, once its last message has been handed over whole,
  // or by an error or a hang-up.
  if (c.out.empty() && c.closing) c.dead = true;
}

void ConsoleTerminal::End(Client& c, const std::string& why) {
  console::AppendMessage(c.out, msg::kEnd, why);
  c.closing = true;
  Flush(c);
}

void ConsoleTerminal::Sweep() {
  for (size_t i = 0; i < clients_.size();) {
    if (clients_[i].dead) {
      ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, clients_[i].fd, nullptr);
      ::close(clients_[i].fd);
      // The next entry moves into this place, so i stays. With the second of three dead, the third
      // becomes index 1 and is looked at next.
      clients_.erase(clients_.begin() + long(i));
    } else {
      ++i;
    }
  }
}

// Nothing is swept here: an attacher whose send fails is only marked, and goes at the next Present
// or PumpKeys.
void ConsoleTerminal::Beep() {
  if (local_) local_->Beep();
  for (Client& c : clients_) {
    if (c.dead || !c.Sees() || c.out.size() > kBeepRoom) continue;
    console::AppendMessage(c.out, msg::kBeep, "");
    Flush(c);
  }
}

// The zero timeout means this never waits. The local terminal is pumped whether or not it has an
// event, so its tag is passed over below. Events beyond 16 are not lost: epoll reports a
// descriptor again as long as it is ready.
void ConsoleTerminal::PumpKeys(Machine& m) {
  if (local_) local_->PumpKeys(m);
  WatchLocal();
  epoll_event events[16];
  int n = ::epoll_wait(epollFd_, events, 16, 0);
  for (int i = 0; i < n; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == kListenTag) {
      Accept(m);
    } else if (tag != kLocalTag) {
      if (Client* c = Find(tag)) {
        // Reading comes before the hang-up check, so keys sent just before the attacher left still
        // reach the machine.
        if (events[i].events & EPOLLIN) Read(*c, m);
        if (events[i].events & (EPOLLHUP | EPOLLERR)) c->dead = true;
      }
    }
  }
  uint64_t now = MonotonicNs();
  for (Client& c : clients_)
    if (!c.dead && !c.greeted && now >= c.helloDeadlineNs) c.dead = true;
  Sweep();
}

void ConsoleTerminal::Accept(Machine& m) {
  (void)m;
  // Takes every waiting connection; the listening socket does not block, so accept4 fails once
  // none is left and ends the loop.
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user, so the attacher cannot claim another. A failed look-up
    // is refused like a wrong user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      SendAndClose(fd, msg::kEnd,
                   "refused: only the BBS's own user (uid " + std::to_string(::geteuid()) +
                       ") may attach to this console");
      continue;
    }
    // Attachers marked dead but not yet swept still count towards the limit.
    if (clients_.size() >= kMaxClients) {
      SendAndClose(fd, msg::kEnd, "refused: " + std::to_string(kMaxClients) + " consoles are attached already");
      continue;
    }
    Client c;
    c.fd = fd;
    c.tag = nextTag_++;
    c.pid = cred.pid;
    c.helloDeadlineNs = MonotonicNs() + kHelloWithinNs;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c.tag;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    // This can move the whole list, so no pointer or reference to a Client may be held across a
    // call to Accept.
    clients_.push_back(std::move(c));
  }
}

void ConsoleTerminal::Read(Client& c, Machine& m) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.in.Feed(buf, size_t(n));
      char type;
      std::string payload;
      while (!c.dead && c.in.Next(type, payload)) Handle(c, type, payload, m);
      // Checked after the complete messages are taken out, so it limits an unfinished message, not
      // how much an attacher may send in all.
      if (c.in.Buffered() > kMaxInput) c.dead = true;
      if (c.dead) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c.dead = true;  // the attacher has gone
    return;
  }
}

// The first message must be a valid hello or the connection is dropped without a word. After that
// only a keyboard holder's keys of at least two bytes count.
void ConsoleTerminal::Handle(Client& c, char type, const std::string& payload, Machine& m) {
  if (c.closing) return;
  if (!c.greeted) {
    std::optional<console::Hello> hello;
    if (type == msg::kHello) hello = console::ParseHello(payload, false);
    if (!hello) {
      c.dead = true;  // not an attacher at all
      return;
    }
    Greet(c, *hello, m);
    return;
  }
  if (type == msg::kKey && c.mode == Mode::Keyboard && payload.size() >= 2)
    m.PushKey(uint8_t(payload[0]), uint8_t(payload[1]));
  // Anything else (a watcher's keys, messages of a later version) is passed over.
}

void ConsoleTerminal::Greet(Client& c, const console::Hello& hello, Machine& m) {
  // Set before any refusal, so the hello deadline no longer applies and a refused attacher still
  // gets its message when the socket is slow.
  c.greeted = true;
  if (hello.version != console::kVersion) {
    End(c, "this door speaks console protocol " + std::to_string(console::kVersion) + ", the attacher " +
               std::to_string(hello.version));
    return;
  }
  if (hello.mode == Mode::Status) {
    ConsoleInfo info = info_ ? info_() : ConsoleInfo{};
    console::Status s;
    s.node = info.node;
    s.since = since_;
    s.secondsLeft = info.secondsLeft;
    s.callerName = info.callerName;
    // The asker leaves itself out; already greeted and still in the default mode, it would
    // otherwise count as a watcher. The count stops at 255.
    for (const Client& o : clients_) {
      if (&o == &c || o.dead || !o.greeted || o.closing) continue;
      if (o.mode == Mode::Keyboard) s.keyboard = true;
      if (o.mode == Mode::Watch && s.watchers < 255) ++s.watchers;
    }
    console::AppendMessage(c.out, msg::kStatus, console::StatusPayload(s));
    c.mode = Mode::Status;
    c.closing = true;
    Flush(c);
    return;
  }
  if (hello.mode == Mode::Keyboard && KeyboardHeld()) {
    pid_t holder = 0;
    for (const Client& o : clients_)
      if (!o.dead && o.greeted && o.mode == Mode::Keyboard) holder = o.pid;
    End(c, "the keyboard is held by another console (process " + std::to_string(holder) +
               "); attach with --watch to watch");
    return;
  }
  // The answer is queued before the first frame, so the attacher learns the screen's size before
  // it gets the screen.
  c.mode = hello.mode;
  console::Hello answer;
  answer.mode = hello.mode;
  answer.columns = ScreenImage::kColumns;
  answer.rows = ScreenImage::kRows;
  console::AppendMessage(c.out, msg::kHello, console::HelloPayload(answer, true));
  QueueFrame(c, ImageOf(m));  // the whole screen at once
  Flush(c);
}

}  // namespace

// On failure this returns null with error set and leaves local with the caller, who can go on
// using it; local is moved from only in the last statement, when nothing else here can fail.
std::unique_ptr<HostTerminal> ServeConsole(const std::string& path, Machine& machine,
                                           std::unique_ptr<HostTerminal>& local,
                                           std::function<ConsoleInfo()> info, std::string& error) {
  size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    error = "the console's directory " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    error = "the console's directory " + dir +
            " must be a directory of this user that no one else may enter (mode 0700)";
    return nullptr;
  }
  // Binding fails on a name that exists, so an old socket must go first. Connecting tells a
  // serving door from a leftover: only when nobody answers is the name removed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " is in the way (not a socket)";
      return nullptr;
    }
    int probe = console::ConnectUnix(path);
    if (probe >= 0) {
      ::close(probe);
      error = "another door serves its console at " + path;
      return nullptr;
    }
    ::unlink(path.c_str());  // left by a door that did not end in order
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  // The socket is made with mode 0600 from the start: no moment in which
  // another user could connect.
  mode_t old = ::umask(0177);
  bool bound = console::BindUnix(fd, path);
  // Kept at once, because later calls may overwrite errno before the message is made.
  int saved = errno;
  ::umask(old);
  // The lstat also refills st with the new socket's own device and inode, which the destructor
  // compares before it removes the name.
  if (!bound || ::listen(fd, 8) != 0 || ::lstat(path.c_str(), &st) != 0) {
    error = "cannot serve the console at " + path + ": " + std::strerror(bound ? errno : saved);
    ::close(fd);
    // Without a successful bind the name is not this door's to remove.
    if (bound) ::unlink(path.c_str());
    return nullptr;
  }
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  if (epollFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    error = std::string("epoll: ") + std::strerror(errno);
    if (epollFd >= 0) ::close(epollFd);
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::make_unique<ConsoleTerminal>(machine, std::move(local), fd, epollFd, path, st.st_dev, st.st_ino,
                                           std::move(info));
}

}  // namespace pc::host
