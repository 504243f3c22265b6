// The web way in's wire: what lies between the caller's socket and
// libwebsockets. libwebsockets reads a client's frames whether or not they
// are masked and does not say which they were, and under TLS nothing but
// the library would see the bytes. So TLS is ended here (tls_server.h), and
// the plain bytes pass through a filter on their way to the library over a
// socket pair: it follows the HTTP request and the answer to it, and after
// an accepted upgrade each frame's header, and fails the connection, with
// the close code for a protocol error, at a client frame that is not
// masked. Nothing of that frame reaches the library, let alone the door.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <libwebsockets.h>

#include "edges/unique_fd.h"

namespace sysx {

// A libwebsockets timer that belongs to an object: the library hands a timer's
// callback only the list entry, and the objects that own timers are no
// standard-layout types whose members offsetof could find.
template <typename Owner>
struct LwsTimer {
  lws_sorted_usec_list_t sul{};
  Owner* owner = nullptr;
  static Owner* Of(lws_sorted_usec_list_t* entry) { return lws_container_of(entry, LwsTimer, sul)->owner; }
};

class TlsConnection;

// Follows the frames of one direction of a WebSocket by their headers:
// where each frame begins, so that the reader can look at a frame's first
// two bytes (its opcode and mask bit) before any of it goes on.
class FrameTrack {
 public:
  // How many of data's first bytes belong to the frame under way (what is
  // left of its header and payload); fewer than data holds when the next
  // frame begins within it. 0 at a frame's start, until Begin.
  size_t Within(std::string_view data);
  // Enters the frame that starts here (Within gave less than the data).
  void Begin();
  // Between two frames: the last has ended and the next is not begun.
  bool AtStart() const { return state_ == State::Start; }

 private:
  enum class State { Start, Header, Payload };
  State state_ = State::Start;
  unsigned char head_[14] = {};
  size_t headSize_ = 0;
  uint64_t payloadLeft_ = 0;
};

// Finds the end of an HTTP head, the empty line after the request's or
// answer's header lines (CR LF or a bare LF each), fed in any pieces.
class HeadEnd {
 public:
  // The count of data's bytes through the head's end, or npos while it has
  // not come.
  size_t Find(std::string_view data);
  // The head's first bytes, as far as they came: enough for a status line.
  const std::string& Start() const { return start_; }

 private:
  size_t lineSize_ = 0;  // bytes of the current line, not counting a CR
  bool sawLine_ = false;  // a line that is not empty has come
  std::string start_;
};

// The wire's filter, without its sockets: the caller's bytes on their way
// to the library and the library's on their way back.
class WireFilter {
 public:
  struct Out {
    std::string toServer, toCaller;
  };
  // The caller's bytes; what may go on is appended to out (empty data:
  // whatever was held may go now).
  void FromCaller(std::string_view data, Out& out);
  // The library's bytes, likewise.
  void FromServer(std::string_view data, Out& out);

  // A client frame that was not masked came: nothing more goes to the
  // library; the library's frame under way goes out whole, then the close.
  bool Refused() const { return refused_; }
  // The close is in what was given for the caller: once it has gone, the
  // connection ends.
  bool Closed() const { return closed_; }
  // The caller's bytes held while the library's answer to its request has
  // not come.
  size_t Held() const { return held_.size(); }

  // What goes to the caller on a refused frame: a close, 1002 (protocol
  // error), with the reason.
  static const std::string& RefusalClose();

 private:
  enum class Phase { Head, Waiting, Frames, Plain };
  void Check(Out& out);
  void Refuse(Out& out);

  Phase in_ = Phase::Head, out_ = Phase::Head;
  HeadEnd request_, answer_;
  std::string held_;  // the caller's bytes not yet let go
  FrameTrack fromCaller_, toCaller_;
  bool refused_ = false, closed_ = false;
};

// The wire with its sockets, serviced by the libwebsockets context of the
// caller's connection: the caller's socket and the wire's end of the socket
// pair are raw descriptors of that context, of the protocol kWireProtocol,
// whose callback is WebWire::Callback.
class WebWire {
 public:
  // Takes the caller's socket (over TLS when tls is given); server is set
  // to the socket pair's other end, for the library to adopt as the
  // connection. onEnd is called once the wire has ended. nullptr, the
  // caller's socket closed, when the wire cannot be made.
  static std::unique_ptr<WebWire> Start(lws_vhost* vhost, pc::host::UniqueFd caller,
                                        std::unique_ptr<TlsConnection> tls, std::function<void()> onEnd,
                                        pc::host::UniqueFd& server);
  ~WebWire();
  WebWire(const WebWire&) = delete;
  WebWire& operator=(const WebWire&) = delete;

  // The library's side is closed and the caller was sent all it will get
  // (its socket may still wait a while for the caller's own close).
  bool Ended() const { return ended_; }
  // The caller spoke no TLS (or a broken one) where it had to.
  bool NoTls() const { return noTls_; }
  bool Refused() const { return filter_.Refused(); }
  // The context is about to be destroyed, closing both sockets as it goes:
  // the wire does nothing more, and does not call onEnd.
  void Detach();

  static int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

 private:
  // One of the wire's two sockets, adopted by the context.
  struct Side {
    lws* wsi = nullptr;
    int fd = -1;
    bool held = false;     // not read while the other side catches up
    bool closing = false;  // shut down: its next callback closes it
    bool eof = false;      // it sent all it will
  };

  WebWire() = default;
  int CallerReadable();
  int ServerReadable();
  void CallerSentAll();
  void WriteCaller();
  void WriteServer();
  void Route(WireFilter::Out& out);
  void Hold(Side& side, bool held);
  void Shut(Side& side);
  void EndToCaller();
  void Closed(Side& side);
  void NoteEnd();
  static void LingerOver(lws_sorted_usec_list_t* sul);

  WireFilter filter_;
  std::unique_ptr<TlsConnection> tls_;
  Side caller_, server_;
  std::string toCaller_, toServer_;  // toCaller_ as it goes on the socket (TLS records, under TLS)
  bool handshaken_ = false;
  bool endToCaller_ = false;  // nothing more for the caller: once toCaller_ is out, it is told so
  bool endedToCaller_ = false;
  bool noTls_ = false;
  bool ended_ = false;
  // After the caller was sent all it will get, how long its own close is
  // waited for (what it still sends is read and dropped meanwhile).
  LwsTimer<WebWire> linger_;
  bool lingering_ = false;
  bool detached_ = false;
  std::function<void()> onEnd_;
};

inline constexpr const char* kWireProtocol = "vistorg-wire";

}  // namespace sysx
