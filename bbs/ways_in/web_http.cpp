#include "bbs/ways_in/web_http.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bbs/basics.h"
#include "bbs/ways_in/web_policy.h"

namespace sysx {

namespace {

// What the page may load: its own files (its font too), its own WebSocket,
// nothing else. Inline styles because xterm.js sizes and colours the grid
// in style attributes and a style element it makes itself.
// Styles allow 'unsafe-inline' because the terminal (xterm.js) writes the
// rules for its rows, cursor and colours into <style> elements it makes at
// run time; no script may be inline, so an inline style cannot carry code.
const char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
    "font-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Text for an HTML page: the few characters that would be markup.
std::string HtmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

int AddHeader(lws* wsi, const char* name, const char* value, unsigned char** p, unsigned char* end) {
  return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                     reinterpret_cast<const unsigned char*>(value), int(std::strlen(value)), p, end);
}

const char* StatusText(unsigned status) {
  switch (status) {
    case HTTP_STATUS_BAD_REQUEST: return "Bad Request";
    case HTTP_STATUS_FORBIDDEN: return "Forbidden";
    case HTTP_STATUS_NOT_FOUND: return "Not Found";
    case HTTP_STATUS_METHOD_NOT_ALLOWED: return "Method Not Allowed";
    case kHttpMisdirected: return "Misdirected Request";
    case kHttpUpgradeRequired: return "Upgrade Required";
    case HTTP_STATUS_SERVICE_UNAVAILABLE: return "Service Unavailable";
    default: return "Refused";
  }
}

// The headers every answer carries, the page's files and serve's own
// answers alike.
int AddSecurityHeaders(lws* wsi, unsigned char** p, unsigned char* end) {
  return AddHeader(wsi, "content-security-policy:", kContentSecurityPolicy, p, end) ||
         AddHeader(wsi, "x-content-type-options:", "nosniff", p, end) ||
         AddHeader(wsi, "referrer-policy:", "no-referrer", p, end);
}

// True when the browser takes gzip: it is named, and not with q=0.
bool TakesGzip(const std::string& acceptEncoding) {
  std::string list = Lower(acceptEncoding);
  for (size_t at = 0; at < list.size();) {
    size_t comma = std::min(list.find(',', at), list.size());
    std::string item = list.substr(at, comma - at);
    at = comma + 1;
    item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
    size_t semi = item.find(';');
    if (item.substr(0, semi) != "gzip") continue;
    size_t q = item.find(";q=");
    return q == std::string::npos || std::strtod(item.c_str() + q + 3, nullptr) > 0;
  }
  return false;
}

}  // namespace

std::string Header(lws* wsi, lws_token_indexes token) {
  int len = lws_hdr_total_length(wsi, token);
  if (len <= 0) return "";
  std::string v(size_t(len) + 1, '\0');
  int n = lws_hdr_copy(wsi, v.data(), len + 1, token);
  if (n < 0) return "";
  v.resize(size_t(n));
  return v;
}

const WebAsset& NamedPage::Of(const WebAsset& builtIn, const std::string& boardName) {
  static const std::string kTitle = "<title>Call the board</title>";
  text_.assign(reinterpret_cast<const char*>(builtIn.data), builtIn.size);
  if (size_t at = text_.find(kTitle); at != std::string::npos && !boardName.empty())
    text_.replace(at, kTitle.size(), "<title>" + HtmlText(boardName) + "</title>");
  page_ = builtIn;
  if (text_.size() == builtIn.size) return page_;
  page_.data = reinterpret_cast<const unsigned char*>(text_.data());
  page_.size = text_.size();
  // A page this small goes whole; its tag is the built-in one's with the
  // board's name in it, so that a new name is a new page.
  page_.gzip = nullptr;
  page_.gzipSize = 0;
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : boardName) h = (h ^ c) * 1099511628211ull;
  std::string tag = builtIn.tag;
  tag_ = tag.substr(0, tag.size() - 1) + "-" + std::to_string(h) + "\"";
  page_.tag = tag_.c_str();
  return page_;
}

// An answer of serve's own to what the page never asks (an unknown path, a
// refused upgrade, a method that writes): one line of text, with the
// page's security headers. (No page: the library's own links a style
// sheet that is itself not found.) A WebSocket of another version is told
// the one there is.
int AnswerStatus(lws* wsi, unsigned status, const std::string& text, const char* allow) {
  unsigned char buf[LWS_PRE + 2048];
  unsigned char *start = buf + LWS_PRE, *p = start, *end = buf + sizeof buf - 1;
  std::string body = text.substr(0, 200) + "\n";
  // The status line is written here: while it confirms an upgrade the
  // library has not yet read the request's version and would answer
  // HTTP/1.0, which strict WebSocket clients do not take as an answer.
  std::string statusLine = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  std::memcpy(p, statusLine.data(), statusLine.size());
  p += statusLine.size();
  if (AddHeader(wsi, "content-type:", "text/plain; charset=utf-8", &p, end) ||
      lws_add_http_header_content_length(wsi, body.size(), &p, end) || AddSecurityHeaders(wsi, &p, end) ||
      (status == kHttpUpgradeRequired && AddHeader(wsi, "sec-websocket-version:", "13", &p, end)) ||
      (allow && AddHeader(wsi, "allow:", allow, &p, end)) || AddHeader(wsi, "connection:", "close", &p, end) ||
      lws_finalize_write_http_header(wsi, start, &p, end))
    return -1;
  std::memcpy(start, body.data(), body.size());
  return lws_write(wsi, start, body.size(), LWS_WRITE_HTTP_FINAL) == int(body.size()) ? 0 : -1;
}

// A page file: whole or gzipped as the browser takes it, or only "not
// modified" to a browser whose copy has the same tag; for HEAD the same
// head without the body. The page is asked again on every visit (no-cache)
// and comes again only when a new build changed it.
int ServeAsset(lws* wsi, HttpSession* session, const WebAsset* asset, bool head) {
  bool same = Header(wsi, WSI_TOKEN_HTTP_IF_NONE_MATCH) == asset->tag;
  bool gzip = !same && asset->gzip != nullptr && TakesGzip(Header(wsi, WSI_TOKEN_HTTP_ACCEPT_ENCODING));
  session->asset = asset;
  session->body = gzip ? asset->gzip : asset->data;
  session->size = same ? 0 : gzip ? asset->gzipSize : asset->size;
  session->sent = 0;
  unsigned char buf[LWS_PRE + 2048];
  unsigned char *start = buf + LWS_PRE, *p = start, *end = buf + sizeof buf - 1;
  if (lws_add_http_common_headers(wsi, same ? HTTP_STATUS_NOT_MODIFIED : HTTP_STATUS_OK, asset->type,
                                  same ? LWS_ILLEGAL_HTTP_CONTENT_LEN : session->size, &p, end) ||
      (gzip && AddHeader(wsi, "content-encoding:", "gzip", &p, end)) ||
      AddHeader(wsi, "vary:", "Accept-Encoding", &p, end) || AddHeader(wsi, "etag:", asset->tag, &p, end) ||
      AddHeader(wsi, "cache-control:", "no-cache", &p, end) || AddSecurityHeaders(wsi, &p, end) ||
      AddHeader(wsi, "connection:", "close", &p, end) ||
      lws_finalize_write_http_header(wsi, start, &p, end))
    return 1;
  if (head) session->size = 0;
  lws_callback_on_writable(wsi);
  return 0;
}

int SendAssetPart(lws* wsi, HttpSession* session) {
  // No body (HEAD, not modified): the head has gone out.
  if (session->size == 0) return -1;
  size_t n = std::min<size_t>(16384, session->size - session->sent);
  std::vector<unsigned char> out(LWS_PRE + n);
  std::memcpy(out.data() + LWS_PRE, session->body + session->sent, n);
  bool last = session->sent + n == session->size;
  if (lws_write(wsi, out.data() + LWS_PRE, n, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) != int(n)) return -1;
  session->sent += n;
  if (!last) {
    lws_callback_on_writable(wsi);
    return 0;
  }
  // One file a connection: the process that served it ends with it, and
  // holds none of the caller's places at serve.
  return -1;
}

}  // namespace sysx
