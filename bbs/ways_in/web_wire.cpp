#include "bbs/ways_in/web_wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bbs/ways_in/tls_server.h"

namespace sysx {

namespace {

// What either direction holds for a side that takes it slowly; beyond it
// the other side is not read.
constexpr size_t kHeldLimit = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// How long a caller that was sent everything may take to close its side.
constexpr int kLingerMs = 3000;

// One read of a socket: bytes (> 0), its end (0), a failure (< 0), or
// kNothingYet.
constexpr ssize_t kNothingYet = -2;
ssize_t Receive(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingYet;
    return n < 0 ? -1 : n;
  }
}

// Sends what the socket takes of out, and keeps the rest; false when the
// socket is gone (out is dropped then).
enum class Sent { All, Blocked, Gone };
Sent SendFrom(int fd, std::string& out) {
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::Blocked;
    out.clear();
    return Sent::Gone;
  }
  return Sent::All;
}

}  // namespace

size_t FrameTrack::Within(std::string_view data) {
  size_t used = 0;
  while (used < data.size()) {
    if (state_ == State::Start) return used;
    if (state_ == State::Payload) {
      uint64_t take = std::min<uint64_t>(payloadLeft_, data.size() - used);
      used += size_t(take);
      payloadLeft_ -= take;
      if (payloadLeft_ == 0) state_ = State::Start;
      continue;
    }
    head_[headSize_++] = static_cast<unsigned char>(data[used++]);
    if (headSize_ < 2) continue;
    unsigned len7 = head_[1] & 0x7f;
    size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    size_t need = 2 + lengthBytes + ((head_[1] & 0x80) ? 4 : 0);
    if (headSize_ < need) continue;
    payloadLeft_ = len7;
    if (lengthBytes > 0) {
      payloadLeft_ = 0;
      for (size_t i = 0; i < lengthBytes; ++i) payloadLeft_ = payloadLeft_ << 8 | head_[2 + i];
    }
    state_ = payloadLeft_ > 0 ? State::Payload : State::Start;
  }
  return used;
}

void FrameTrack::Begin() {
  state_ = State::Header;
  headSize_ = 0;
}

size_t HeadEnd::Find(std::string_view data) {
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (start_.size() < 16) start_ += c;
    if (c == '\n') {
      // Empty lines before the first line are no end (HTTP lets a client
      // send them).
      if (lineSize_ == 0 && sawLine_) return i + 1;
      lineSize_ = 0;
    } else if (c != '\r') {
      ++lineSize_;
      sawLine_ = true;
    }
  }
  return std::string_view::npos;
}

const std::string& WireFilter::RefusalClose() {
  static const std::string kClose = std::string("\x88\x12\x03\xea", 4) + "frame not masked";
  return kClose;
}

void WireFilter::FromCaller(std::string_view data, Out& out) {
  if (refused_) return;  // nothing after a refused frame is read
  switch (in_) {
    case Phase::Head: {
      size_t end = request_.Find(data);
      if (end == std::string_view::npos) {
        out.toServer.append(data);
        return;
      }
      // The request is whole: what comes after it waits for the answer,
      // which says whether it is a WebSocket's frames.
      out.toServer.append(data.substr(0, end));
      held_.append(data.substr(end));
      in_ = Phase::Waiting;
      return;
    }
    case Phase::Waiting:
      held_.append(data);
      return;
    case Phase::Plain:
      out.toServer.append(data);
      return;
    case Phase::Frames:
      held_.append(data);
      Check(out);
      return;
  }
}

// Lets go of the caller's held bytes up to the next frame whose mask bit
// has not come yet, and refuses a frame that is not masked.
void WireFilter::Check(Out& out) {
  std::string_view held(held_);
  size_t pos = 0;
  while (pos < held.size()) {
    pos += fromCaller_.Within(held.substr(pos));
    if (pos == held.size() || held.size() - pos < 2) break;
    if (!(static_cast<unsigned char>(held[pos + 1]) & 0x80)) {
      out.toServer.append(held.substr(0, pos));
      Refuse(out);
      return;
    }
    fromCaller_.Begin();
  }
  out.toServer.append(held.substr(0, pos));
  held_.erase(0, pos);
}

void WireFilter::Refuse(Out& out) {
  refused_ = true;
  held_.clear();
  // The close goes between two of the library's frames: at once when none
  // is under way.
  if (out_ == Phase::Frames && toCaller_.AtStart()) {
    out.toCaller += RefusalClose();
    closed_ = true;
  }
}

void WireFilter::FromServer(std::string_view data, Out& out) {
  if (closed_) return;  // nothing goes after the close
  if (out_ == Phase::Head) {
    size_t end = answer_.Find(data);
    if (end == std::string_view::npos) {
      out.toCaller.append(data);
      return;
    }
    out.toCaller.append(data.substr(0, end));
    data.remove_prefix(end);
    const std::string& status = answer_.Start();
    bool upgraded = status.size() >= 12 && status.compare(0, 5, "HTTP/") == 0 && status.compare(8, 4, " 101") == 0;
    if (!upgraded) {
      // An HTTP answer: the connection carries no frames.
      out_ = in_ = Phase::Plain;
      out.toServer += held_;
      held_.clear();
    } else {
      out_ = Phase::Frames;
      bool requestWhole = in_ == Phase::Waiting;
      in_ = Phase::Frames;
      // A library that took the request as whole before its end here
      // leaves no telling where the frames begin: it is refused too.
      if (requestWhole) Check(out);
      else Refuse(out);
    }
    if (closed_) return;
  }
  if (out_ == Phase::Plain) {
    out.toCaller.append(data);
    return;
  }
  size_t pos = 0;
  while (pos < data.size()) {
    pos += toCaller_.Within(data.substr(pos));
    if (pos == data.size()) break;
    if (refused_) break;
    toCaller_.Begin();
  }
  out.toCaller.append(data.substr(0, pos));
  if (refused_ && toCaller_.AtStart()) {
    out.toCaller += RefusalClose();
    closed_ = true;
  }
}

std::unique_ptr<WebWire> WebWire::Start(lws_vhost* vhost, pc::host::UniqueFd caller,
                                        std::unique_ptr<TlsConnection> tls, std::function<void()> onEnd,
                                        pc::host::UniqueFd& server) {
  pc::host::UniqueFd wireEnd, serverEnd;
  if (!pc::host::SocketPair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, wireEnd, serverEnd)) return nullptr;
  std::unique_ptr<WebWire> w(new WebWire);
  w->tls_ = std::move(tls);
  w->onEnd_ = std::move(onEnd);
  ::fcntl(caller.Get(), F_SETFL, ::fcntl(caller.Get(), F_GETFL) | O_NONBLOCK);
  for (auto [side, owner] : {std::pair{&w->caller_, &caller}, std::pair{&w->server_, &wireEnd}}) {
    lws_sock_file_fd_type desc;
    desc.filefd = owner->Release();  // the library's from here: a failed adoption closes it too
    side->wsi = lws_adopt_descriptor_vhost(vhost, LWS_ADOPT_RAW_FILE_DESC, desc, kWireProtocol, nullptr);
    if (side->wsi == nullptr) {
      // The caller's socket, adopted already, closes with the context, and
      // no longer finds the wire; the pair's ends not given close here.
      if (side == &w->server_) lws_set_opaque_user_data(w->caller_.wsi, nullptr);
      return nullptr;
    }
    side->fd = desc.filefd;
    lws_set_opaque_user_data(side->wsi, w.get());
  }
  server = std::move(serverEnd);
  return w;
}

WebWire::~WebWire() = default;

void WebWire::Detach() {
  detached_ = true;
  onEnd_ = nullptr;
}

int WebWire::Callback(lws* wsi, lws_callback_reasons reason, void*, void*, size_t) {
  auto* w = static_cast<WebWire*>(lws_get_opaque_user_data(wsi));
  if (w == nullptr) return 0;
  Side* side = wsi == w->caller_.wsi ? &w->caller_ : wsi == w->server_.wsi ? &w->server_ : nullptr;
  if (side == nullptr) return 0;
  switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE:
      if (side->closing) return -1;
      return side == &w->caller_ ? w->CallerReadable() : w->ServerReadable();
    case LWS_CALLBACK_RAW_WRITEABLE_FILE:
      if (side == &w->caller_) w->WriteCaller();
      else w->WriteServer();
      return side->closing ? -1 : 0;
    case LWS_CALLBACK_RAW_CLOSE_FILE:
      w->Closed(*side);
      break;
    default:
      break;
  }
  return 0;
}

int WebWire::CallerReadable() {
  char buf[kReadChunk];
  while (!caller_.held) {
    ssize_t n = Receive(caller_.fd, buf, sizeof buf);
    if (n == kNothingYet) return 0;
    if (n <= 0) {
      // Gone before its TLS began: no TLS came from it either.
      if (tls_ && !handshaken_) noTls_ = true;
      if (endedToCaller_ || n < 0) return Shut(caller_), -1;
      CallerSentAll();
      return 0;
    }
    if (endedToCaller_) continue;  // a closing caller's last words are not heard
    WireFilter::Out out;
    if (tls_) {
      tls_->Feed(buf, size_t(n));
      if (!handshaken_) {
        TlsConnection::Io io = tls_->Handshake();
        if (io == TlsConnection::Io::Failed) {
          noTls_ = true;
          Shut(server_);
          return Shut(caller_), -1;
        }
        handshaken_ = io == TlsConnection::Io::Done;
        tls_->TakeOutgoing(toCaller_);
        WriteCaller();
        if (!handshaken_) continue;
      }
      std::string plain;
      TlsConnection::Io io = tls_->Read(plain);
      filter_.FromCaller(plain, out);
      if (io == TlsConnection::Io::Closed || io == TlsConnection::Io::Failed) {
        Route(out);
        CallerSentAll();
        return 0;
      }
    } else {
      filter_.FromCaller(std::string_view(buf, size_t(n)), out);
    }
    Route(out);
    if (toServer_.size() + filter_.Held() >= kHeldLimit) Hold(caller_, true);
  }
  return 0;
}

// The caller's end (or its TLS's), after all it sent: the library reads it
// once it has the rest.
void WebWire::CallerSentAll() {
  caller_.eof = true;
  Hold(caller_, true);
  WriteServer();
}

int WebWire::ServerReadable() {
  char buf[kReadChunk];
  while (!server_.held) {
    ssize_t n = Receive(server_.fd, buf, sizeof buf);
    if (n == kNothingYet) return 0;
    if (n <= 0) {
      // The library has closed the connection: what it wrote goes out,
      // then the caller is told the end.
      server_.eof = true;
      EndToCaller();
      return Shut(server_), -1;
    }
    WireFilter::Out out;
    filter_.FromServer(std::string_view(buf, size_t(n)), out);
    Route(out);
    if (toCaller_.size() >= kHeldLimit) Hold(server_, true);
  }
  return 0;
}

// What the filter let through, on its way; a refusal's close, once out,
// ends the connection.
void WebWire::Route(WireFilter::Out& out) {
  if (!out.toServer.empty()) {
    toServer_ += out.toServer;
    WriteServer();
  }
  if (tls_) {
    // Besides what the filter gave, what TLS has to say of its own (its
    // session tickets after the handshake).
    tls_->Write(out.toCaller.data(), out.toCaller.size());
    tls_->TakeOutgoing(toCaller_);
  } else {
    toCaller_ += out.toCaller;
  }
  if (filter_.Refused()) {
    // Nothing more for the library: it sees the connection end.
    toServer_.clear();
    Hold(caller_, false);
    if (filter_.Closed()) {
      Shut(server_);
      EndToCaller();
    }
  }
  WriteCaller();
}

void WebWire::WriteServer() {
  if (!server_.wsi || server_.closing) return;
  // A library's side that is gone drops what was for it: its close is on
  // its way.
  if (SendFrom(server_.fd, toServer_) == Sent::Blocked) {
    lws_callback_on_writable(server_.wsi);
    return;
  }
  if (caller_.eof) {
    // The caller's end, after all it sent: the library reads it as the
    // caller's close.
    ::shutdown(server_.fd, SHUT_WR);
  } else if (toServer_.size() + filter_.Held() < kHeldLimit / 2) {
    Hold(caller_, false);
  }
}

void WebWire::WriteCaller() {
  if (!caller_.wsi || caller_.closing) return;
  switch (SendFrom(caller_.fd, toCaller_)) {
    case Sent::Blocked:
      lws_callback_on_writable(caller_.wsi);
      if (toCaller_.size() < kHeldLimit / 2) Hold(server_, false);
      return;
    case Sent::Gone:
      // The caller is gone: so is the connection.
      Shut(server_);
      Shut(caller_);
      return;
    case Sent::All:
      break;
  }
  Hold(server_, false);
  if (!endToCaller_ || endedToCaller_) return;
  if (tls_ && handshaken_) {
    tls_->Shutdown();
    tls_->TakeOutgoing(toCaller_);
    if (!toCaller_.empty()) return WriteCaller();
  }
  // All is out: the end follows, and the caller's own close is waited for
  // (a close with its bytes unread would reset the connection, and the
  // caller could lose what it was sent).
  endedToCaller_ = true;
  ::shutdown(caller_.fd, SHUT_WR);
  if (caller_.eof) {
    Shut(caller_);
  } else {
    Hold(caller_, false);
    lingering_ = true;
    linger_.owner = this;
    lws_sul_schedule(lws_get_context(caller_.wsi), 0, &linger_.sul, LingerOver, lws_usec_t(kLingerMs) * LWS_US_PER_MS);
  }
  NoteEnd();
}

void WebWire::LingerOver(lws_sorted_usec_list_t* sul) {
  WebWire* w = LwsTimer<WebWire>::Of(sul);
  w->lingering_ = false;
  w->Shut(w->caller_);
}

void WebWire::EndToCaller() {
  endToCaller_ = true;
  WriteCaller();
}

void WebWire::Hold(Side& side, bool held) {
  if (side.held == held || side.wsi == nullptr) return;
  side.held = held;
  lws_rx_flow_control(side.wsi, held ? 0 : 1);
}

// The socket ends both ways: its next callback (it is readable now) has
// the context close it.
void WebWire::Shut(Side& side) {
  if (side.wsi == nullptr || side.closing) return;
  side.closing = true;
  ::shutdown(side.fd, SHUT_RDWR);
  Hold(side, false);
  lws_callback_on_writable(side.wsi);
}

// The context closed one of the sockets: the other follows it (what the
// library wrote last still goes to the caller first).
void WebWire::Closed(Side& side) {
  side.wsi = nullptr;
  side.fd = -1;
  if (detached_) return;
  if (&side == &server_) {
    server_.eof = true;
    EndToCaller();
  } else {
    Shut(server_);
  }
  if (!caller_.wsi && !server_.wsi && lingering_) {
    lws_sul_cancel(&linger_.sul);
    lingering_ = false;
  }
  NoteEnd();
}

void WebWire::NoteEnd() {
  if (ended_ || server_.wsi || (caller_.wsi && !endedToCaller_)) return;
  ended_ = true;
  if (onEnd_) onEnd_();
}

}  // namespace sysx
