#include "bbs/ways_in/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace sysx {

namespace {

// The page and its WebSocket speak HTTP/1.1 only: a browser that offers
// it over ALPN is told so; one that offers only others gets no ALPN answer
// and speaks HTTP/1.1 all the same.
int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
                 void*) {
  static const unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, kHttp11, sizeof kHttp11 - 1, in, inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::unique_ptr<TlsServer> TlsServer::Load(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  std::unique_ptr<TlsServer> server(new TlsServer(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No compression (CRIME), no renegotiation a peer could start, and the
  // server's order of ciphers.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx, SelectHttp11, nullptr);
  bool usable = SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
                SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  if (!usable) return nullptr;
  return server;
}

TlsServer::~TlsServer() { SSL_CTX_free(ctx_); }

TlsConnection::TlsConnection(const TlsServer& server)
    : ssl_(SSL_new(server.Context())), in_(BIO_new(BIO_s_mem())), out_(BIO_new(BIO_s_mem())) {
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) return;
  // An empty buffer is "more to come", not the end of the connection.
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_, in_, out_);  // the connection owns them now
  bound_ = true;
  SSL_set_accept_state(ssl_);
}

TlsConnection::~TlsConnection() {
  SSL_free(ssl_);
  if (bound_) return;
  BIO_free(in_);
  BIO_free(out_);
}

TlsConnection::Io TlsConnection::Result(int ret) {
  int error = SSL_get_error(ssl_, ret);
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ: return Io::WantMore;
    case SSL_ERROR_ZERO_RETURN: return Io::Closed;
    default: return Io::Failed;
  }
}

void TlsConnection::Feed(const char* data, size_t size) {
  if (size > 0 && bound_) BIO_write(in_, data, int(size));
}

TlsConnection::Io TlsConnection::Handshake() {
  if (!bound_) return Io::Failed;
  int ret = SSL_do_handshake(ssl_);
  return ret == 1 ? Io::Done : Result(ret);
}

TlsConnection::Io TlsConnection::Read(std::string& out) {
  char buf[16384];
  if (!bound_) return Io::Failed;
  for (;;) {
    size_t got = 0;
    int ret = SSL_read_ex(ssl_, buf, sizeof buf, &got);
    if (ret != 1) return Result(ret);
    out.append(buf, got);
  }
}

void TlsConnection::Write(const char* data, size_t size) {
  // A memory buffer takes it all at once.
  size_t wrote = 0;
  if (size > 0 && bound_ && SSL_write_ex(ssl_, data, size, &wrote) != 1) ERR_clear_error();
}

void TlsConnection::Shutdown() {
  if (shutdown_ || !bound_) return;
  shutdown_ = true;
  // Only our alert goes; the caller's answer is not waited for.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void TlsConnection::TakeOutgoing(std::string& out) {
  char buf[16384];
  for (int n; bound_ && (n = BIO_read(out_, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
}

}  // namespace sysx
