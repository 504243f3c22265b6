// Callers from a web browser: one port answers the terminal page's few
// files over HTTP (or HTTPS) and takes the page's WebSocket, whose binary
// frames carry the caller's byte stream. libwebsockets does the HTTP, the
// WebSocket handshake and framing; TLS ends ahead of it, in the wire
// (web_wire.h), which checks every client frame's header on its way in.
// Every connection is accepted by serve's main process and opened in the
// caller's own process's sandboxed opening, like any other way in, which
// goes on pumping the call: a connection that only fetches a file of the
// page ends there; a WebSocket becomes a caller.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bbs/ways_in/transport.h"
#include "bbs/ways_in/web_policy.h"

namespace sysx {

struct WebOptions {
  // Both or neither: with them the port speaks HTTPS and WSS only.
  std::string certFile, keyFile;
  // The reverse proxy in front of serve, an address ("127.0.0.1"): only a
  // connection from it may say, in X-Forwarded-For, whose call it carries.
  std::string proxy;
  // Origins besides the page's own whose pages may open the WebSocket
  // ("https://bbs.example.org"), as a browser writes them in Origin.
  std::vector<std::string> origins;
  // The board's own names ("bbs.example.org"; --web-name): when given, a
  // request whose Host is none of them, or a WebSocket whose Origin is no
  // page at one of them (nor in origins), is refused, so a page at another
  // name that points at the board's address (DNS rebinding) gets nothing.
  std::vector<std::string> names;
  // A ping after this long without a word from the peer; a peer that
  // stays silent as long again is dropped.
  int pingSeconds = 30;
  // The board's name, in UTF-8: the page's title, and what its status line
  // says the caller is calling.
  std::string boardName;
  // A call whose page's connection drops is held this long for the page to
  // come back (0: the carrier drops at once), where a caller's process can
  // listen for it: in resumeDir, a directory only serve's user may enter
  // ("": nowhere, and no call is held).
  int graceSeconds = 60;
  std::string resumeDir;
};

// The subprotocols a WebSocket may ask for: the page's own, and the two
// that other web BBS terminals speak. Any other is refused with 400.
inline constexpr const char* kPageProtocol = "vistorg";

// The page's files, built into sysx.
struct WebAsset {
  const char* path;  // "/", "/vistorg-term.js"
  const char* type;  // its Content-Type
  const unsigned char* data;
  size_t size;
  const unsigned char* gzip;  // the same, gzipped
  size_t gzipSize;
  const char* tag;  // its entity tag, quoted: "\"8f3a...\""
};
// The asset served at a request's path (the query cut off), or nullptr.
const WebAsset* FindWebAsset(std::string_view path);
// False when sysx was built without xterm.js: the page then only tells a
// caller that its terminal is missing.
bool WebTerminalBuiltIn();

// The WebSocket's path; every other path that is no asset is 404.
inline constexpr const char* kCallPath = "/call";

class WebTransport : public ListeningTransport {
 public:
  // Listens on where (HOST:PORT), the value of --web. Throws UsageFailure
  // or Failure for options that will not do, a certificate or key that
  // cannot be used among them: the board does not start without the TLS
  // it was asked for.
  WebTransport(const std::string& where, WebOptions options);

  const WayIn& Entry() const override { return kWebWay; }
  // A call held for its page listens for it at a Unix socket in the
  // resume directory, and a page that comes back reaches its holder at
  // one: the sandboxed opening asks the caller's process to make the
  // listening socket ("listen") and to connect ("resume " and the request
  // line, answered by the next word).
  std::string HelpOpening(const std::string& request, pid_t opening, pc::host::UniqueFd& fd,
                          std::vector<std::string>& made) override;
  // Beyond the caps, without a process: a plain HTTP 503 with the text,
  // which a browser shows; over TLS, which would take a handshake, the
  // close alone.
  void TurnAwayAtOnce(pc::host::UniqueFd fd, const std::string& text) override;
  bool Tls() const { return !options_.certFile.empty(); }
  // What serve warns of at start: a page without TLS on an address other
  // machines reach. "" when there is nothing to warn of.
  std::string Warning() const;

  // Serves the page's files until the connection ends (nullptr, why ""),
  // or takes the WebSocket and returns the caller's stream. A refused
  // WebSocket (wrong origin, path or subprotocol) or a connection that
  // did not open by deadlineMs gives nullptr with the reason.
  std::unique_ptr<CallerStream> Open(pc::host::UniqueFd accepted, const std::string& peer, long long deadlineMs,
                                     std::string& why) override;

 private:
  void CheckOptions() const;

  WebOptions options_;
};

}  // namespace sysx
