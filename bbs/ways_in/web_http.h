// The web way in's HTTP on libwebsockets: the page's files, one to a
// connection, and serve's own short answers to what the page never asks,
// all with the page's security headers.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <string>

#include "bbs/ways_in/transport_web.h"

namespace sysx {

// A request header's text; "" when it has none.
std::string Header(lws* wsi, lws_token_indexes token);

// The page with the board's name in its title, served in place of the
// built-in one.
class NamedPage {
 public:
  const WebAsset& Of(const WebAsset& builtIn, const std::string& boardName);

 private:
  std::string text_, tag_;
  WebAsset page_{};
};

// A page file on its way out: the HTTP connection's own session.
struct HttpSession {
  const WebAsset* asset;
  const unsigned char* body;
  size_t size, sent;
};

// An answer of serve's own (an unknown path, a refused upgrade, a method
// that writes): one line of text. allow: the Allow header's methods.
int AnswerStatus(lws* wsi, unsigned status, const std::string& text, const char* allow = nullptr);
// Starts a page file's answer; its body follows on the connection's
// writeable callbacks, by SendAssetPart.
int ServeAsset(lws* wsi, HttpSession* session, const WebAsset* asset, bool head);
// The body's next part: 0 while more is to come, -1 once all has gone (the
// connection then closes) or it could not be sent.
int SendAssetPart(lws* wsi, HttpSession* session);

}  // namespace sysx
