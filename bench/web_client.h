// WebSocket callers in C++ for the benchmarks and tests: a browser's part
// of a call to sysx serve --web, without the browser. One libwebsockets
// client context holds any number of connections and is serviced by the
// thread that calls Service; nothing runs behind the caller's back.
#pragma once

#include <libwebsockets.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class WebClients {
 public:
  struct Call {
    std::string protocol = "vistorg";
    std::string origin;  // sent as Origin; "" for http://HOST:PORT
    std::string path = "/call";
    bool tls = false;
    std::string headers;  // more request headers, "name: value\r\n" each
  };

  struct Connection {
    lws* wsi = nullptr;
    bool open = false, closed = false, failed = false;
    std::string error;   // why the connection failed
    int closeCode = 0;   // the peer's close status, 0 when none came
    std::string closeReason;
    std::string received;
    std::string notes;  // the board's text messages (its word on the call), apart from the call's bytes
    std::vector<double> arrivals;  // when each frame came (seconds, steady clock)
    std::vector<size_t> arrivalEnds;  // received.size() after each frame
    std::string toSend;
    std::string protocol;  // what the server chose
    std::string headers;
    std::string oneMessage;  // sent as one frame, whatever its size
    bool counted = false;    // for the caller's own book-keeping
  };

  explicit WebClients(int port, std::string host = "127.0.0.1") : port_(port), host_(std::move(host)) {
    lws_set_log_level(0, nullptr);
    lws_context_creation_info ci{};
    ci.port = CONTEXT_PORT_NO_LISTEN;
    ci.protocols = kProtocols;
    // Origin as given, scheme and all, as a browser sends it.
    ci.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_JUST_USE_RAW_ORIGIN;
    ci.user = this;
    ci.fd_limit_per_thread = 4096;
    context_ = lws_create_context(&ci);
  }
  ~WebClients() {
    if (context_) lws_context_destroy(context_);
  }
  WebClients(const WebClients&) = delete;
  WebClients& operator=(const WebClients&) = delete;

  // Starts a connection; its state is in At(index) as Service goes on.
  size_t Connect(const Call& call) {
    auto c = std::make_unique<Connection>();
    size_t index = connections_.size();
    hostHeader_ = host_ + ":" + std::to_string(port_);
    std::string origin = call.origin.empty() ? (call.tls ? "https://" : "http://") + hostHeader_ : call.origin;
    origins_.push_back(std::make_unique<std::string>(origin));
    protocols_.push_back(std::make_unique<std::string>(call.protocol));
    paths_.push_back(std::make_unique<std::string>(call.path));
    lws_client_connect_info i{};
    i.context = context_;
    i.address = host_.c_str();
    i.port = port_;
    i.path = paths_.back()->c_str();
    i.host = hostHeader_.c_str();
    i.origin = origins_.back()->c_str();
    i.protocol = protocols_.back()->empty() ? nullptr : protocols_.back()->c_str();
    i.local_protocol_name = "caller";
    if (call.tls) i.ssl_connection = LCCSCF_USE_SSL | LCCSCF_ALLOW_SELFSIGNED | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK;
    i.opaque_user_data = reinterpret_cast<void*>(index + 1);
    i.pwsi = &c->wsi;
    c->headers = call.headers;
    connections_.push_back(std::move(c));
    if (lws_client_connect_via_info(&i) == nullptr) {
      connections_.back()->failed = true;
      connections_.back()->error = "cannot connect";
    }
    return index;
  }

  Connection& At(size_t i) { return *connections_[i]; }
  size_t Size() const { return connections_.size(); }

  void Send(size_t i, const std::string& bytes) {
    Connection& c = At(i);
    c.toSend += bytes;
    if (c.wsi && c.open) lws_callback_on_writable(c.wsi);
  }
  // Sends bytes as one message in one frame.
  void SendOneMessage(size_t i, const std::string& bytes) {
    Connection& c = At(i);
    c.oneMessage = bytes;
    if (c.wsi && c.open) lws_callback_on_writable(c.wsi);
  }
  // Ends a connection from this side with a normal close.
  void Close(size_t i) {
    Connection& c = At(i);
    closing_.push_back(i);
    if (c.wsi && c.open) lws_callback_on_writable(c.wsi);
  }

  // Services the connections once, waiting at most ms for news.
  void ServiceOnce(int ms) {
    lws_sul_schedule(context_, 0, &tick_, [](lws_sorted_usec_list_t*) {}, ms * LWS_US_PER_MS);
    lws_service(context_, 0);
  }

  // Services until done() or timeoutMs; returns done().
  template <typename Done>
  bool Until(Done done, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      ServiceOnce(10);
    }
    return true;
  }

  bool WaitFor(size_t i, const std::string& text, int timeoutMs) {
    return Until([&] { return At(i).received.find(text) != std::string::npos || At(i).closed || At(i).failed; },
                 timeoutMs) &&
           At(i).received.find(text) != std::string::npos;
  }

 private:
  static double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  static int Callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
    auto* self = static_cast<WebClients*>(lws_context_user(lws_get_context(wsi)));
    size_t index = reinterpret_cast<size_t>(lws_get_opaque_user_data(wsi));
    if (self == nullptr || index == 0 || index > self->connections_.size()) return 0;
    Connection& c = *self->connections_[index - 1];
    switch (reason) {
      case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH: {
        char buf[64] = "";
        if (lws_hdr_copy(wsi, buf, sizeof buf, WSI_TOKEN_PROTOCOL) > 0) c.protocol = buf;
        break;
      }
      case LWS_CALLBACK_CLIENT_ESTABLISHED: {
        c.open = true;
        if (!c.toSend.empty() || !c.oneMessage.empty()) lws_callback_on_writable(wsi);
        break;
      }
      case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
        auto** p = static_cast<char**>(in);
        if (c.headers.size() + 1 > len) return -1;
        std::memcpy(*p, c.headers.data(), c.headers.size());
        *p += c.headers.size();
        break;
      }
      case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        c.failed = true;
        c.error = in ? std::string(static_cast<const char*>(in), len ? len : std::strlen(static_cast<const char*>(in)))
                     : "connection error";
        c.wsi = nullptr;
        break;
      case LWS_CALLBACK_CLIENT_RECEIVE:
        if (!lws_frame_is_binary(wsi)) {
          c.notes.append(static_cast<const char*>(in), len);
          break;
        }
        c.received.append(static_cast<const char*>(in), len);
        c.arrivals.push_back(Now());
        c.arrivalEnds.push_back(c.received.size());
        break;
      case LWS_CALLBACK_CLIENT_WRITEABLE: {
        for (size_t k = 0; k < self->closing_.size(); ++k)
          if (self->closing_[k] == index - 1) {
            self->closing_.erase(self->closing_.begin() + long(k));
            lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
            return -1;
          }
        if (!c.oneMessage.empty()) {
          std::vector<unsigned char> frame(LWS_PRE + c.oneMessage.size());
          std::memcpy(frame.data() + LWS_PRE, c.oneMessage.data(), c.oneMessage.size());
          int n = lws_write(wsi, frame.data() + LWS_PRE, c.oneMessage.size(), LWS_WRITE_BINARY);
          c.oneMessage.clear();
          if (n < 0) return -1;
          break;
        }
        if (c.toSend.empty()) break;
        size_t n = std::min<size_t>(c.toSend.size(), 4096);
        std::vector<unsigned char> frame(LWS_PRE + n);
        std::memcpy(frame.data() + LWS_PRE, c.toSend.data(), n);
        if (lws_write(wsi, frame.data() + LWS_PRE, n, LWS_WRITE_BINARY) < int(n)) return -1;
        c.toSend.erase(0, n);
        if (!c.toSend.empty()) lws_callback_on_writable(wsi);
        break;
      }
      case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        if (len >= 2) {
          auto* p = static_cast<const unsigned char*>(in);
          c.closeCode = p[0] << 8 | p[1];
          c.closeReason.assign(reinterpret_cast<const char*>(p + 2), len - 2);
        }
        break;
      case LWS_CALLBACK_CLIENT_CLOSED:
        c.closed = true;
        c.open = false;
        c.wsi = nullptr;
        break;
      default:
        break;
    }
    return 0;
  }

  static constexpr lws_protocols kProtocols[] = {
      {"caller", Callback, 0, 4096, 0, nullptr, 0},
      {nullptr, nullptr, 0, 0, 0, nullptr, 0},
  };

  int port_;
  std::string host_, hostHeader_;
  lws_context* context_ = nullptr;
  lws_sorted_usec_list_t tick_{};
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<std::string>> origins_, protocols_, paths_;
  std::vector<size_t> closing_;
};

}  // namespace bench

#include "bench/ssh_serve.h"

namespace bench {

// One web caller through a call, stepped by whoever services the clients:
// the name given at the prompt, the door's output stamped frame by frame
// (the times libwebsockets handed each frame over) up to the pause prompt.
struct WebCaller {
  size_t connection = 0;
  std::string name;
  CallTimes times;
  size_t frames = 0;  // frames taken into times.got so far
  bool named = false, prompted = false;

  // Takes what arrived; true once the pause prompt has.
  bool Step(WebClients& clients) {
    WebClients::Connection& c = clients.At(connection);
    size_t end = frames == 0 ? 0 : c.arrivalEnds[frames - 1];
    for (; frames < c.arrivals.size() && !prompted; ++frames) {
      size_t next = c.arrivalEnds[frames];
      prompted = TakeArrival(times, c.received.data() + end, next - end, c.arrivals[frames]);
      end = next;
    }
    if (!named && c.received.find("What is your name? ") != std::string::npos) {
      clients.Send(connection, name + "\r");
      named = true;
    }
    return prompted;
  }
};

// Where a caller's bulletin is measured from: past the door's first
// settleBytes (a door starting beside a hundred others may be held up
// before its first line, and a late start would only flatter the rest).
inline size_t SettledFrom(const WebCaller& w, size_t settleBytes = 512) { return w.times.doorStart + settleBytes; }

// A figure of /proc/PID/smaps_rollup in KiB: "Pss:", the proportional set
// size (its share of the pages it shares), or "Private_Dirty:", the pages
// that are its alone.
inline long SmapsKiB(pid_t pid, const std::string& field = "Pss:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == field) {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// The CPU a set of processes had and how long their threads waited in the
// run queue for it, all told, from /proc/PID/task/*/schedstat.
struct SchedTimes {
  double runMs = 0, waitMs = 0, mostWaitMs = 0;
  void Add(pid_t pid) {
    double wait = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "schedstat");
      double run = 0, waited = 0;
      if (in >> run >> waited) {
        runMs += run / 1e6;
        wait += waited / 1e6;
      }
    }
    waitMs += wait;
    mostWaitMs = std::max(mostWaitMs, wait);
  }
};

// The processes whose parent is pid.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

}  // namespace bench
