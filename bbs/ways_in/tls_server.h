// TLS for the web way in, on OpenSSL: the sysop's certificate and key, and
// one caller's connection spoken over a non-blocking socket.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace sysx {

class TlsServer {
 public:
  // The certificate (a chain file, PEM) and its private key; nullptr when
  // they cannot be read or do not belong together.
  static std::unique_ptr<TlsServer> Load(const std::string& certFile, const std::string& keyFile);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  SSL_CTX* Context() const { return ctx_; }

 private:
  explicit TlsServer(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// One caller's connection, the server's side. It touches no socket: the
// caller's bytes are fed in as they come, and what is to go to the caller
// is taken out to be sent, so that the wire decides how either is read or
// sent (without SIGPIPE, in its own event loop).
class TlsConnection {
 public:
  // What a step came to: done, or it needs more of the caller's bytes,
  // or the caller closed TLS (its close_notify), or the connection failed.
  enum class Io { Done, WantMore, Closed, Failed };

  explicit TlsConnection(const TlsServer& server);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // The caller's bytes, as read from its socket.
  void Feed(const char* data, size_t size);
  Io Handshake();
  // The caller's plain text, all there is of it so far, appended to out.
  Io Read(std::string& out);
  // Plain text for the caller.
  void Write(const char* data, size_t size);
  // The close_notify alert, once: nothing more will be written.
  void Shutdown();
  // What is to go to the caller's socket, appended to out.
  void TakeOutgoing(std::string& out);

 private:
  Io Result(int ret);
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  bool bound_ = false;  // the buffers are the connection's
  bool shutdown_ = false;
};

}  // namespace sysx
