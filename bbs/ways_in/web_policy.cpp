#include "bbs/ways_in/web_policy.h"

#include <arpa/inet.h>

#include "bbs/basics.h"
#include "bbs/ways_in/transport_web.h"

namespace sysx {

namespace {

// The name in a Host header or an origin's authority, without the port
// (an IPv6 address keeps its brackets), lower-cased.
std::string NameOf(std::string authority) {
  authority = Lower(authority);
  if (!authority.empty() && authority[0] == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// A Sec-WebSocket-Key is 16 bytes in base64: 22 characters and "==".
bool WellFormedKey(const std::string& key) {
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  static const std::string kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < 22; ++i)
    if (kBase64.find(key[i]) == std::string::npos) return false;
  // The last character carries 2 bits of the 16th byte and 4 of padding.
  return kBase64.find(key[21]) % 16 == 0;
}

bool OwnSubprotocol(const std::string& name) { return name == kPageProtocol || name == "binary" || name == "telnet"; }

// One of the sysop's other origins, as written (any case, a trailing
// slash or not).
bool InOrigins(const std::string& origin, const std::vector<std::string>& origins) {
  for (const std::string& o : origins) {
    std::string allowed = Lower(o);
    while (!allowed.empty() && allowed.back() == '/') allowed.pop_back();
    if (origin == allowed) return true;
  }
  return false;
}

std::string OrNone(const std::string& text, size_t most) { return text.empty() ? "(none)" : text.substr(0, most); }

}  // namespace

std::string AddressBytes(std::string text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

std::string ForwardedPeer(const std::string& forwardedFor) {
  size_t comma = forwardedFor.rfind(',');
  std::string last = Trim(comma == std::string::npos ? forwardedFor : forwardedFor.substr(comma + 1));
  std::string bytes = AddressBytes(last);
  if (bytes.size() == 4) return last + ":0";
  if (bytes.size() != 16) return "";
  // An IPv6 address comes bare or in brackets; it is written in one pair.
  if (last.front() == '[') last = last.substr(1, last.size() - 2);
  return "[" + last + "]:0";
}

bool SubprotocolsAccepted(const std::string& list, std::string& refused) {
  size_t start = 0;
  bool any = false;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string name = Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!name.empty()) {
      if (!OwnSubprotocol(name)) {
        refused = name;
        return false;
      }
      any = true;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (!any) refused = "(none)";
  return any;
}

bool OriginAllowed(const std::string& origin, const std::string& host, const std::vector<std::string>& origins,
                   bool tls, bool fromProxy) {
  if (origin.empty()) return false;
  if (InOrigins(origin, origins)) return true;
  if (host.empty()) return false;
  if (origin == (tls ? "https://" : "http://") + host) return true;
  return fromProxy && (origin == "https://" + host || origin == "http://" + host);
}

std::string WebPolicy::HostRefusal(const std::string& host, unsigned& status) const {
  if (names_->empty() || NamedBoard(NameOf(host))) return "";
  status = kHttpMisdirected;
  return "request for the name " + OrNone(host, 80) + " refused";
}

std::string WebPolicy::UpgradeRefusal(const UpgradeAsk& ask, unsigned& status) const {
  if (ask.path != kCallPath) {
    status = kHttpNotFound;
    return "WebSocket asked at " + ask.path.substr(0, 80);
  }
  if (std::string refusal = HostRefusal(ask.host, status); !refusal.empty()) return refusal;
  // RFC 6455 is version 13; a client of an older draft is told so.
  if (ask.version != "13") {
    status = ask.version.empty() ? kHttpBadRequest : kHttpUpgradeRequired;
    return "WebSocket version " + OrNone(ask.version, 20) + " refused";
  }
  if (!WellFormedKey(ask.key)) {
    status = kHttpBadRequest;
    return "WebSocket key that is not 16 bytes of base64 refused";
  }
  std::string refused;
  if (!SubprotocolsAccepted(ask.protocols, refused)) {
    status = kHttpBadRequest;
    return "WebSocket subprotocol " + refused.substr(0, 40) + " refused";
  }
  std::string origin = Lower(ask.origin);
  if (!OriginAllowed(origin, Lower(ask.host), *origins_, tls_, fromProxy_) || !OriginNamed(origin)) {
    status = kHttpForbidden;
    return "WebSocket from origin " + OrNone(origin, 80) + " refused";
  }
  return "";
}

std::string WebPolicy::ForwardedCaller(const UpgradeAsk& ask) const {
  return fromProxy_ ? ForwardedPeer(ask.forwardedFor) : "";
}

bool WebPolicy::NamedBoard(const std::string& name) const {
  for (const std::string& n : *names_)
    if (Lower(n) == name) return true;
  return false;
}

// With the board's names given, the page's own origin is at one of them
// (the sysop's other origins stand as given).
bool WebPolicy::OriginNamed(const std::string& origin) const {
  if (names_->empty() || InOrigins(origin, *origins_)) return true;
  size_t scheme = origin.find("://");
  return scheme != std::string::npos && NamedBoard(NameOf(origin.substr(scheme + 3)));
}

}  // namespace sysx
