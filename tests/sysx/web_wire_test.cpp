// The web way in's filter between the caller and libwebsockets, fed the
// two sides of a conversation in pieces of every size: what it lets through
// each way, and where it stops at a client frame that is not masked.
#include <gtest/gtest.h>

#include <string>

#include "bbs/ways_in/web_wire.h"

namespace {

using sysx::WireFilter;

// A frame: masked (key 1 2 3 4) as a client sends it, or not.
std::string Frame(unsigned char finOpcode, size_t size, bool masked) {
  std::string f(1, char(finOpcode));
  char bit = masked ? char(0x80) : char(0);
  if (size < 126) {
    f += char(bit | char(size));
  } else if (size < 65536) {
    f += char(bit | 126);
    f += char(size >> 8);
    f += char(size & 0xff);
  } else {
    f += char(bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += char(uint64_t(size) >> shift & 0xff);
  }
  if (masked) f += "\x01\x02\x03\x04";
  // A payload full of bytes that would look like frame headers.
  return f + std::string(size, '\x81');
}

const std::string kRequest =
    "GET /call HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
const std::string kUpgraded = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

struct Fed {
  WireFilter filter;
  std::string toServer, toCaller;

  // One side's bytes, in pieces of chunk bytes.
  void Caller(const std::string& bytes, size_t chunk) { Feed(bytes, chunk, true); }
  void Server(const std::string& bytes, size_t chunk) { Feed(bytes, chunk, false); }

 private:
  void Feed(const std::string& bytes, size_t chunk, bool fromCaller) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      WireFilter::Out out;
      std::string_view piece = std::string_view(bytes).substr(at, chunk);
      if (fromCaller) filter.FromCaller(piece, out);
      else filter.FromServer(piece, out);
      toServer += out.toServer;
      toCaller += out.toCaller;
    }
  }
};

const size_t kChunks[] = {1, 2, 3, 5, 13, 127, 4096, 1 << 20};

TEST(WebWire, PassesAWholeConversationUnchangedHoweverItIsCut) {
  std::string callerFrames = Frame(0x81, 0, true) + Frame(0x81, 125, true) + Frame(0x02, 126, true) +
                             Frame(0x80, 70000, true) + Frame(0x89, 3, true);
  std::string serverFrames = Frame(0x82, 1, false) + Frame(0x82, 300, false) + Frame(0x82, 65536, false);
  for (size_t chunk : kChunks) {
    SCOPED_TRACE(chunk);
    Fed f;
    f.Caller(kRequest, chunk);
    // Frames sent before the answer wait for it: whether they are frames
    // depends on it.
    f.Caller(callerFrames.substr(0, 300), chunk);
    EXPECT_EQ(f.toServer, kRequest);
    f.Server(kUpgraded + serverFrames, chunk);
    f.Caller(callerFrames.substr(300), chunk);
    EXPECT_EQ(f.toServer, kRequest + callerFrames);
    EXPECT_EQ(f.toCaller, kUpgraded + serverFrames);
    EXPECT_FALSE(f.filter.Refused());
    EXPECT_EQ(f.filter.Held(), 0u);
  }
}

TEST(WebWire, StopsAtAFrameThatIsNotMaskedHoweverItIsCut) {
  std::string before = Frame(0x82, 200, true);
  std::string caller = before + Frame(0x82, 5, false) + Frame(0x82, 5, true);
  for (size_t chunk : kChunks) {
    SCOPED_TRACE(chunk);
    Fed f;
    f.Caller(kRequest, chunk);
    f.Server(kUpgraded, chunk);
    f.Caller(caller, chunk);
    EXPECT_EQ(f.toServer, kRequest + before) << "nothing of the frame, nor of what follows";
    EXPECT_TRUE(f.filter.Refused());
    EXPECT_EQ(f.toCaller, kUpgraded + WireFilter::RefusalClose());
    EXPECT_TRUE(f.filter.Closed());
    // Nothing goes either way after the close.
    f.Server(Frame(0x82, 3, false), chunk);
    f.Caller(Frame(0x82, 3, true), chunk);
    EXPECT_EQ(f.toCaller, kUpgraded + WireFilter::RefusalClose());
    EXPECT_EQ(f.toServer, kRequest + before);
  }
}

// The close goes between the library's frames, never inside one.
TEST(WebWire, TheRefusalsCloseWaitsForTheFrameUnderWay) {
  std::string under = Frame(0x82, 1000, false), next = Frame(0x82, 10, false);
  Fed f;
  f.Caller(kRequest, 4096);
  f.Server(kUpgraded + under.substr(0, 500), 4096);
  f.Caller(Frame(0x81, 1, false), 4096);
  EXPECT_TRUE(f.filter.Refused());
  EXPECT_FALSE(f.filter.Closed());
  f.Server(under.substr(500) + next, 4096);
  EXPECT_EQ(f.toCaller, kUpgraded + under + WireFilter::RefusalClose());
  EXPECT_TRUE(f.filter.Closed());
}

// A plain HTTP answer (a page's file, a refused upgrade): the connection
// carries no frames, and its bytes are not looked at.
TEST(WebWire, LeavesAnHttpConnectionAlone) {
  std::string after = Frame(0x81, 4, false);
  for (const std::string& answer : {std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
                                    std::string("HTTP/1.1 403 Forbidden\r\n\r\n") + Frame(0x81, 4, false)}) {
    Fed f;
    f.Caller("\r\n" + kRequest + after, 7);
    EXPECT_EQ(f.toServer, "\r\n" + kRequest);
    f.Server(answer, 7);
    EXPECT_EQ(f.toServer, "\r\n" + kRequest + after);
    EXPECT_EQ(f.toCaller, answer);
    EXPECT_FALSE(f.filter.Refused());
  }
}

}  // namespace
