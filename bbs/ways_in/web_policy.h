// Who may ask what of the web way in: the checks of a request's headers,
// each a stranger's text, before anything is answered or opened. Nothing
// here knows HTTP's library; the headers come as they were sent.
#pragma once

#include <string>
#include <vector>

namespace sysx {

// The HTTP answers the checks give.
inline constexpr unsigned kHttpBadRequest = 400;
inline constexpr unsigned kHttpForbidden = 403;
inline constexpr unsigned kHttpNotFound = 404;
inline constexpr unsigned kHttpMisdirected = 421;      // a request for a name that is not the board's
inline constexpr unsigned kHttpUpgradeRequired = 426;  // a WebSocket of another version

// The caller's address as the proxy told it: the last entry of
// X-Forwarded-For, the one the proxy itself added (entries before it are
// whatever the caller claimed), bare or in brackets. Written as serve
// writes a peer, port 0; "" for no address.
std::string ForwardedPeer(const std::string& forwardedFor);
// True when every subprotocol the list names is one of ours (and it names
// one); false with refused naming the first that is not ("(none)" when it
// names none).
bool SubprotocolsAccepted(const std::string& list, std::string& refused);
// The page's own origin is the scheme and the Host it was loaded from
// (behind a proxy, either scheme); origins are the sysop's others. origin
// and host lower-cased.
bool OriginAllowed(const std::string& origin, const std::string& host, const std::vector<std::string>& origins,
                   bool tls, bool fromProxy);
// An address as binary, for comparing "127.0.0.1" with "[::ffff:...]"-free
// texts of either family; empty when it is no address.
std::string AddressBytes(std::string text);

// What a WebSocket request says, header by header, as it came.
struct UpgradeAsk {
  std::string path, host, version, key, protocols, origin, forwardedFor;
};

// The checks for one connection: the board's names and the sysop's other
// origins (WebOptions), whether the page is served over TLS, and whether
// the connection comes from the sysop's proxy.
class WebPolicy {
 public:
  WebPolicy(const std::vector<std::string>& names, const std::vector<std::string>& origins, bool tls,
            bool fromProxy)
      : names_(&names), origins_(&origins), tls_(tls), fromProxy_(fromProxy) {}

  // With the board's names given, a Host that is none of them: a page at
  // another name that points at this address. Why it is refused, "" when
  // it is not; status is the HTTP answer.
  std::string HostRefusal(const std::string& host, unsigned& status) const;
  // Why a WebSocket request is refused, "" when it is not, in the order a
  // client is best told: the path, the name, the version, the key, the
  // subprotocols, the origin.
  std::string UpgradeRefusal(const UpgradeAsk& ask, unsigned& status) const;
  // Whose call it is, when the proxy said so; "" when it did not (or the
  // connection is not the proxy's).
  std::string ForwardedCaller(const UpgradeAsk& ask) const;

 private:
  bool NamedBoard(const std::string& name) const;
  bool OriginNamed(const std::string& origin) const;

  const std::vector<std::string>* names_;
  const std::vector<std::string>* origins_;
  bool tls_, fromProxy_;
};

}  // namespace sysx
