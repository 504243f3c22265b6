// The web way in's checks of a WebSocket request, header by header: what
// each refusal answers and what serve's log says of it, in the order a
// client is best told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbs/ways_in/web_policy.h"

namespace {

using sysx::UpgradeAsk;
using sysx::WebPolicy;

UpgradeAsk Good() {
  return {"/call", "bbs.example:8080", "13", "dGhlIHNhbXBsZSBub25jZQ==", "binary", "http://bbs.example:8080", ""};
}

TEST(WebPolicy, RefusesEachWrongHeaderWithItsAnswerAndLogLine) {
  std::vector<std::string> names = {"BBS.example"}, origins = {"https://Other.example/"};
  WebPolicy policy(names, origins, false, false);
  struct Case {
    const char* name;
    void (*change)(UpgradeAsk&);
    unsigned status;
    std::string why;
  } cases[] = {
      {"taken", [](UpgradeAsk&) {}, 0, ""},
      {"another path", [](UpgradeAsk& a) { a.path = "/x"; }, 404, "WebSocket asked at /x"},
      // The path is told before a wrong name, and the name before the rest.
      {"another path and name", [](UpgradeAsk& a) { a.path = "/x"; a.host = "evil.example"; }, 404,
       "WebSocket asked at /x"},
      {"another name", [](UpgradeAsk& a) { a.host = "evil.example"; a.version = "8"; }, 421,
       "request for the name evil.example refused"},
      {"no Host", [](UpgradeAsk& a) { a.host = ""; }, 421, "request for the name (none) refused"},
      {"version 8", [](UpgradeAsk& a) { a.version = "8"; a.key = ""; }, 426, "WebSocket version 8 refused"},
      {"no version", [](UpgradeAsk& a) { a.version = ""; }, 400, "WebSocket version (none) refused"},
      {"a short key", [](UpgradeAsk& a) { a.key = "c2hvcnQ="; }, 400,
       "WebSocket key that is not 16 bytes of base64 refused"},
      {"another subprotocol", [](UpgradeAsk& a) { a.protocols = "binary, chat"; }, 400,
       "WebSocket subprotocol chat refused"},
      {"no subprotocol", [](UpgradeAsk& a) { a.protocols = ""; }, 400, "WebSocket subprotocol (none) refused"},
      {"another origin", [](UpgradeAsk& a) { a.origin = "http://evil.example:8080"; }, 403,
       "WebSocket from origin http://evil.example:8080 refused"},
      {"the page's origin in another case", [](UpgradeAsk& a) { a.origin = "HTTP://BBS.example:8080"; }, 0, ""},
      {"the page's origin over https, not behind a proxy", [](UpgradeAsk& a) { a.origin = "https://bbs.example:8080"; },
       403, "WebSocket from origin https://bbs.example:8080 refused"},
      {"the sysop's other origin", [](UpgradeAsk& a) { a.origin = "https://other.example"; }, 0, ""},
      {"no origin", [](UpgradeAsk& a) { a.origin = ""; }, 403, "WebSocket from origin (none) refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeAsk ask = Good();
    c.change(ask);
    unsigned status = 0;
    EXPECT_EQ(policy.UpgradeRefusal(ask, status), c.why);
    EXPECT_EQ(status, c.status);
  }
}

TEST(WebPolicy, TakesWhoseCallItIsFromTheProxyAlone) {
  std::vector<std::string> none;
  UpgradeAsk ask = Good();
  ask.forwardedFor = "203.0.113.9, 198.51.100.7";
  EXPECT_EQ(WebPolicy(none, none, false, true).ForwardedCaller(ask), "198.51.100.7:0");
  EXPECT_EQ(WebPolicy(none, none, false, false).ForwardedCaller(ask), "");
  // Without the board's names, any Host will do.
  unsigned status = 0;
  EXPECT_EQ(WebPolicy(none, none, false, false).HostRefusal("evil.example", status), "");
}

}  // namespace
