// The door's side of the console socket: a device of the machine, looked
// after in the machine's own thread at every host pump, where connections are
// accepted, keys read and screens sent. Every descriptor sits in one epoll
// set whose descriptor the idle wait watches, so a connection or a key
// wakes the door at once, and one call finds what is ready.
#include "edges/console_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "edges/console_protocol.h"
#include "edges/host_clock.h"
#include "edges/terminal.h"
#include "edges/unique_fd.h"

namespace pc::host {

namespace {

using console::Mode;
namespace msg = console::msg;

constexpr uint64_t kListenTag = 0, kFirstClientTag = 1;
// Attachers that see the screen (the keyboard and watchers). A status
// request is answered beyond them, so that the node can always be asked.
constexpr size_t kMaxAttachers = 16;
// Connections of any kind, not yet greeted or on their way out included.
constexpr size_t kMaxConnections = 2 * kMaxAttachers;
constexpr size_t kMaxInput = 4096;  // a hello and keys; more is not an attacher
// What one wake-up reads from one attacher: a keyboard that writes without
// pause is read at the door's pace, and the caller's side goes on meanwhile.
constexpr size_t kInputPerWake = 4096;
constexpr int kAcceptsPerWake = 16;
constexpr uint64_t kHelloWithinNs = 10'000'000'000ULL;
// Out of descriptors (or memory) for a new connection: the listening socket
// is left alone for a while, longer each time, instead of waking the door at
// once again for the same connection.
constexpr uint64_t kFirstAcceptPauseNs = 250'000'000, kLongestAcceptPauseNs = 4'000'000'000;

struct Client {
  UniqueFd fd;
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
  bool attached = false;  // taken as an attacher: its going is an event for the host
  bool Sees() const { return greeted && !closing && (mode == Mode::Keyboard || mode == Mode::Watch); }
};

// An attacher coming or going, for the host: "attach keyboard 4711",
// "detach watch 4712" (the attacher's process).
void ReportAttacher(Machine& m, const char* what, const Client& c) {
  m.TellHost(std::string(what) + (c.mode == Mode::Keyboard ? " keyboard " : " watch ") + std::to_string(c.pid));
}

// The end of a connection and why, as far as the socket takes it at once.
void SendEndAndClose(UniqueFd fd, console::EndReason why, const std::string& text) {
  std::string out;
  console::AppendEnd(out, why, text);
  [[maybe_unused]] ssize_t n = ::send(fd.Get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

class ConsoleDevice final : public TimedDevice {
 public:
  ConsoleDevice(Machine& m, UniqueFd listenFd, UniqueFd epollFd, UniqueFd lockFd, std::string path, dev_t dev,
                ino_t ino, std::function<ConsoleInfo()> info)
      : machine_(m),
        listenFd_(std::move(listenFd)),
        epollFd_(std::move(epollFd)),
        lockFd_(std::move(lockFd)),
        path_(std::move(path)),
        dev_(dev),
        ino_(ino),
        info_(std::move(info)),
        since_(std::time(nullptr)) {}
  ~ConsoleDevice() override;
  DeviceHandle listed;  // on the machine while the device lives

  void Advance(uint64_t nowNs) override;
  uint64_t NextEventNs() override { return listening_ ? UINT64_MAX : acceptAgainNs_; }
  void PollFds(std::vector<int>& fds) override { fds.push_back(epollFd_.Get()); }
  void HostQuiet(uint64_t) override { quiet_ = true; }
  // An attacher sees the bar's clock move each second, so the door wakes for
  // every tick while anyone is attached.
  bool Watched() override {
    for (const Client& c : clients_)
      if (!c.dead) return true;
    return false;
  }

 private:
  void Present();
  void Accept(uint64_t nowNs);
  void PauseListening(uint64_t nowNs);
  void Read(Client& c);
  void Handle(Client& c, char type, const std::string& payload);
  void Greet(Client& c, const console::Hello& hello);
  void QueueFrame(Client& c, const ScreenImage& image);
  void Flush(Client& c);
  void End(Client& c, console::EndReason why, const std::string& text);
  void Event(const char* what, const Client& c) { ReportAttacher(machine_, what, c); }
  void Sweep();
  Client* Find(uint64_t tag);
  bool KeyboardHeld() const;
  size_t AttachersBeside(const Client& c) const;

  Machine& machine_;
  UniqueFd listenFd_, epollFd_;
  UniqueFd lockFd_;  // held for the door's life: the socket's name is this door's
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  std::function<ConsoleInfo()> info_;
  int64_t since_;
  uint64_t nextTag_ = kFirstClientTag;
  std::vector<Client> clients_;
  TypedAhead typed_;  // the attached keyboard's keys the BIOS buffer has no room for yet
  bool quiet_ = false;  // the idle wait just saw the epoll set with nothing ready
  bool listening_ = true;  // the listening socket is in the epoll set
  uint64_t acceptAgainNs_ = 0, acceptPauseNs_ = 0;  // while it is not
};

ConsoleDevice::~ConsoleDevice() {
  // The last screen and a word on why, to whoever reads at once.
  ScreenImage last = ImageOf(machine_);
  for (Client& c : clients_) {
    if (c.dead) continue;
    if (c.Sees() && c.out.empty()) QueueFrame(c, last);
    if (c.greeted) console::AppendEnd(c.out, console::EndReason::DoorEnded, "the door has ended");
    Flush(c);
    c.fd.Reset();
  }
  listenFd_.Reset();
  epollFd_.Reset();
  // Only the socket this door made: another door may have taken the name since.
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  lockFd_.Reset();  // the name is free for another door only now
}

Client* ConsoleDevice::Find(uint64_t tag) {
  for (Client& c : clients_)
    if (c.tag == tag && !c.dead) return &c;
  return nullptr;
}

size_t ConsoleDevice::AttachersBeside(const Client& c) const {
  size_t n = 0;
  for (const Client& o : clients_)
    if (&o != &c && !o.dead && o.Sees()) ++n;
  return n;
}

bool ConsoleDevice::KeyboardHeld() const {
  for (const Client& c : clients_)
    if (!c.dead && c.greeted && c.mode == Mode::Keyboard) return true;
  return false;
}

void ConsoleDevice::Present() {
  bool anyone = false;
  for (Client& c : clients_) {
    if (c.dead) continue;
    Flush(c);
    anyone = anyone || (c.Sees() && c.out.empty());
  }
  if (!anyone) return;
  // An attacher still sending an earlier frame gets none now: the next one
  // it is sent covers everything that changed meanwhile.
  ScreenImage now = ImageOf(machine_);
  for (Client& c : clients_) {
    if (c.dead || !c.Sees() || !c.out.empty()) continue;
    QueueFrame(c, now);
    Flush(c);
  }
}

void ConsoleDevice::QueueFrame(Client& c, const ScreenImage& image) {
  std::string payload;
  if (!console::FramePayload(image, c.haveShown ? &c.shown : nullptr, payload)) return;
  console::AppendMessage(c.out, msg::kFrame, payload);
  c.shown = image;
  c.haveShown = true;
}

void ConsoleDevice::Flush(Client& c) {
  while (!c.out.empty() && !c.dead) {
    ssize_t n = ::send(c.fd.Get(), c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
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
  if (c.out.empty() && c.closing) c.dead = true;
}

void ConsoleDevice::End(Client& c, console::EndReason why, const std::string& text) {
  console::AppendEnd(c.out, why, text);
  c.closing = true;
  Flush(c);
}

void ConsoleDevice::Sweep() {
  for (size_t i = 0; i < clients_.size();) {
    if (clients_[i].dead) {
      if (clients_[i].attached) Event("detach", clients_[i]);
      ::epoll_ctl(epollFd_.Get(), EPOLL_CTL_DEL, clients_[i].fd.Get(), nullptr);
      clients_.erase(clients_.begin() + long(i));
    } else {
      ++i;
    }
  }
}

void ConsoleDevice::Advance(uint64_t nowNs) {
  if (machine_.HostHeld()) return;  // an attacher's keys came after the ticks being caught up
  if (!listening_ && nowNs >= acceptAgainNs_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    listening_ = ::epoll_ctl(epollFd_.Get(), EPOLL_CTL_ADD, listenFd_.Get(), &ev) == 0;
    if (listening_) Accept(nowNs);
    else PauseListening(nowNs);
  }
  // After an idle sleep that ran out with the set's descriptor unreadable
  // there is nothing to ask the set for: an idle door's wake-up costs no
  // call here.
  epoll_event events[16];
  int n = quiet_ ? 0 : ::epoll_wait(epollFd_.Get(), events, 16, 0);
  quiet_ = false;
  for (int i = 0; i < n; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == kListenTag) {
      if (listening_) Accept(nowNs);
    } else if (Client* c = Find(tag)) {
      if (events[i].events & EPOLLIN) Read(*c);
      if (events[i].events & (EPOLLHUP | EPOLLERR)) c->dead = true;
    }
  }
  typed_.Deliver(machine_);
  uint64_t now = HostMonotonicNs();
  for (Client& c : clients_)
    if (!c.dead && !c.greeted && now >= c.helloDeadlineNs) c.dead = true;
  Present();
  Sweep();
}

void ConsoleDevice::PauseListening(uint64_t nowNs) {
  if (listening_) ::epoll_ctl(epollFd_.Get(), EPOLL_CTL_DEL, listenFd_.Get(), nullptr);
  listening_ = false;
  acceptPauseNs_ = acceptPauseNs_ == 0 ? kFirstAcceptPauseNs : std::min(2 * acceptPauseNs_, kLongestAcceptPauseNs);
  acceptAgainNs_ = nowNs + acceptPauseNs_;
}

void ConsoleDevice::Accept(uint64_t nowNs) {
  // A few at a time: a program that connects without pause cannot keep the
  // door here.
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    UniqueFd fd(::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseListening(nowNs);
      return;
    }
    acceptPauseNs_ = 0;
    uid_t uid = 0;
    pid_t pid = 0;
    if (!console::PeerOf(fd.Get(), uid, pid) || uid != ::geteuid()) {
      SendEndAndClose(std::move(fd), console::EndReason::NotTheUser,
                      "refused: only the BBS's own user (uid " + std::to_string(::geteuid()) +
                          ") may attach to this console");
      continue;
    }
    if (clients_.size() >= kMaxConnections) {
      SendEndAndClose(std::move(fd), console::EndReason::Full,
                      "refused: " + std::to_string(kMaxConnections) + " connections to this console are open already");
      continue;
    }
    Client c;
    c.tag = nextTag_++;
    c.pid = pid;
    c.helloDeadlineNs = HostMonotonicNs() + kHelloWithinNs;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c.tag;
    if (::epoll_ctl(epollFd_.Get(), EPOLL_CTL_ADD, fd.Get(), &ev) != 0) continue;
    c.fd = std::move(fd);
    clients_.push_back(std::move(c));
  }
}

void ConsoleDevice::Read(Client& c) {
  char buf[1024];
  // What is left waits for the next wake-up, which comes at once: the
  // descriptor is still readable.
  for (size_t budget = kInputPerWake; budget > 0;) {
    ssize_t n = ::recv(c.fd.Get(), buf, std::min(sizeof buf, budget), MSG_DONTWAIT);
    if (n > 0) {
      budget -= size_t(n);
      c.in.Feed(buf, size_t(n));
      char type;
      std::string payload;
      while (!c.dead && c.in.Next(type, payload)) Handle(c, type, payload);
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

void ConsoleDevice::Handle(Client& c, char type, const std::string& payload) {
  if (c.closing) return;
  if (!c.greeted) {
    std::optional<console::Hello> hello;
    if (type == msg::kHello) hello = console::ParseHello(payload, false);
    if (!hello) {
      c.dead = true;  // not an attacher at all
      return;
    }
    Greet(c, *hello);
    return;
  }
  if (type == msg::kKey && c.mode == Mode::Keyboard && payload.size() >= 2) {
    typed_.Add({BiosKey{uint8_t(payload[0]), uint8_t(payload[1])}});
    typed_.Deliver(machine_);
  }
  // Anything else (a watcher's keys, messages of a later version) is passed over.
}

void ConsoleDevice::Greet(Client& c, const console::Hello& hello) {
  c.greeted = true;
  if (hello.version != console::kVersion) {
    End(c, console::EndReason::OtherVersion, "this door speaks console protocol " + std::to_string(console::kVersion) + ", the attacher " +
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
    End(c, console::EndReason::KeyboardHeld,
        "the keyboard is held by another console (process " + std::to_string(holder) +
            "); attach with --watch to watch");
    return;
  }
  if (AttachersBeside(c) >= kMaxAttachers) {
    End(c, console::EndReason::Full,
        "refused: " + std::to_string(kMaxAttachers) + " consoles are attached already");
    return;
  }
  c.mode = hello.mode;
  c.attached = true;
  Event("attach", c);
  console::Hello answer;
  answer.mode = hello.mode;
  answer.columns = ScreenImage::kColumns;
  answer.rows = ScreenImage::kRows;
  console::AppendMessage(c.out, msg::kHello, console::HelloPayload(answer, true));
  QueueFrame(c, ImageOf(machine_));  // the whole screen at once
  Flush(c);
}

}  // namespace

namespace {

// The console's directory keeps everyone but the door's user out, and no one
// else may swap it: "" when it does, else why not.
std::string PrivateDirectoryProblem(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return "the console's directory " + dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return "the console's directory " + dir + " must be a directory of this user that no one else may enter (mode 0700)";
  // A directory that anyone may rename away (and put another in its place,
  // between this check and the bind) keeps nothing private.
  std::string parent = dir + "/..";
  if (::stat(parent.c_str(), &st) != 0 || ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0))
    return "the console's directory " + dir +
           " lies in a directory that anyone may write to (and so swap it): give it a parent of its own";
  return "";
}

// The name is this door's while it holds the lock beside it: no other door
// takes it for a stale socket and unlinks it, however the two start.
UniqueFd LockConsoleName(const std::string& path, std::string& error) {
  std::string lockPath = path + ".lock";
  UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lockFd) {
    error = "cannot lock " + lockPath + ": " + std::strerror(errno);
    return lockFd;
  }
  if (::flock(lockFd.Get(), LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "another door serves its console at " + path
                                 : "cannot lock " + lockPath + ": " + std::strerror(errno);
    lockFd.Reset();
  }
  return lockFd;
}

// Whatever is at the name: a socket a door left when it did not end in order
// goes; anything else, or a door still answering there, is in the way.
std::string ClearStaleSocket(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (!S_ISSOCK(st.st_mode)) return path + " is in the way (not a socket)";
  // A door that takes no lock (one of before) may still listen there; one
  // that has stopped taking connections is there all the same.
  UniqueFd probe = console::ConnectUnix(path);
  if (probe || errno == EAGAIN) return "another door serves its console at " + path;
  ::unlink(path.c_str());
  return "";
}

// The listening socket at path, mode 0600 before it listens: until then
// nobody can connect, so there is no moment in which another user could (and
// the directory keeps them out besides); st says which socket is this door's.
UniqueFd ListenAtPath(const std::string& path, struct stat& st, std::string& error) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = std::string("socket: ") + std::strerror(errno);
    return fd;
  }
  bool bound = console::BindUnix(fd.Get(), path);
  int saved = errno;
  bool ready =
      bound && ::chmod(path.c_str(), 0600) == 0 && ::listen(fd.Get(), 8) == 0 && ::lstat(path.c_str(), &st) == 0;
  if (!ready) {
    error = "cannot serve the console at " + path + ": " + std::strerror(bound ? errno : saved);
    fd.Reset();
    if (bound) ::unlink(path.c_str());
  }
  return fd;
}

}  // namespace

std::unique_ptr<TimedDevice> ServeConsole(const std::string& path, Machine& machine,
                                          std::function<ConsoleInfo()> info, std::string& error) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  error = PrivateDirectoryProblem(dir);
  if (!error.empty()) return nullptr;
  UniqueFd lockFd = LockConsoleName(path, error);
  if (!lockFd) return nullptr;
  error = ClearStaleSocket(path);
  if (!error.empty()) return nullptr;
  struct stat st;
  UniqueFd fd = ListenAtPath(path, st, error);
  if (!fd) return nullptr;
  UniqueFd epollFd(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  if (!epollFd || ::epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, fd.Get(), &ev) != 0) {
    error = std::string("epoll: ") + std::strerror(errno);
    fd.Reset();
    ::unlink(path.c_str());
    return nullptr;
  }
  auto device = std::make_unique<ConsoleDevice>(machine, std::move(fd), std::move(epollFd), std::move(lockFd), path,
                                                st.st_dev, st.st_ino, std::move(info));
  device->listed = machine.AddTimed(device.get());
  return device;
}

}  // namespace pc::host
