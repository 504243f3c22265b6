// A door server's rlogin way in with boards in the tree: a board's caller
// is let in with the password in either user field however TCP splits the
// opening, and everyone else is refused by the opening's error byte, an
// unknown tag in the very words of a wrong password.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/serve/board_shares.h"
#include "bbs/serve/boards.h"
#include "bbs/serve/node_request.h"
#include "bbs/ways_in/transport_rlogin.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/sysx/read_until.h"

namespace sysx {
namespace {

std::string Opening(const std::string& clientUser, const std::string& serverUser) {
  return std::string(1, '\0') + clientUser + '\0' + serverUser + '\0' + "ansi/38400" + '\0';
}

class BoardWayIn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Board> boards(2);
    boards[0].tag = "NOVA";
    boards[0].name = "Nova BBS";
    boards[0].secretHash = HashSecret("hunter22");
    boards[1].tag = "FAR";
    boards[1].secretHash = HashSecret("far-pw");
    boards[1].from = "192.0.2.0/24";
    WriteBoards(tree.path, boards);
    listener_ = vtest::LoopbackListener(port_);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override { ::close(listener_); }

  // One call: the opening written in two pieces cut at `cut`, then what the
  // way in made of it and what the client was answered.
  struct Call {
    std::unique_ptr<CallerStream> stream;
    std::string why, answer;
  };
  Call Make(const std::string& opening, size_t cut, const std::string& allow = "127.0.0.0/8") {
    int client = vtest::ConnectLoopback(port_);
    int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread board([&] {
      EXPECT_EQ(::write(client, opening.data(), cut), ssize_t(cut));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(::write(client, opening.data() + cut, opening.size() - cut), ssize_t(opening.size() - cut));
    });
    RloginTransport way("127.0.0.1:0", AddressList::Parse(allow, "--rlogin-allow"), tree.path);
    Call c;
    c.stream = way.Open(pc::host::UniqueFd(server), "127.0.0.1:1", MonotonicNowMs() + 5000, c.why);
    board.join();
    c.answer = sysx_test::ReadUntil(client, c.stream ? std::string(1, '\0') : std::string(), 3000);
    ::close(client);
    return c;
  }

  vtest::TempDir tree{"board-way"};
  int listener_ = -1, port_ = 0;
};

TEST_F(BoardWayIn, TakesThePasswordFromEitherFieldSplitAtEveryByte) {
  for (const std::string& opening : {Opening("hunter22", "[NOVA]Ann Lee"), Opening("[NOVA]Ann Lee", "hunter22")}) {
    for (size_t cut = 0; cut <= opening.size(); ++cut) {
      SCOPED_TRACE((opening[1] == '[' ? "password second, cut at " : "password first, cut at ") +
                   std::to_string(cut));
      Call c = Make(opening, cut);
      ASSERT_NE(c.stream, nullptr) << c.why;
      EXPECT_EQ(c.answer, std::string(1, '\0'));
      EXPECT_EQ(c.stream->Hints().board, "NOVA");
      EXPECT_EQ(c.stream->Hints().boardName, "Nova BBS");
      EXPECT_EQ(c.stream->Hints().nameHint, "Ann Lee");
      c.stream->Hangup();
    }
  }
}

TEST_F(BoardWayIn, RefusesWithTheErrorByteAndTellsNoUnknownTagFromAWrongPassword) {
  const std::string refused = std::string("\x01sysx: ") + kBoardRefusedText + "\r\n";
  struct Case {
    std::string opening, allow, answer, why;
  } cases[] = {
      {Opening("hunter2", "[NOVA]ann"), "127.0.0.0/8", refused, "board NOVA gave a wrong password"},
      {Opening("[NOVA]ann", "hunter222"), "127.0.0.0/8", refused, "board NOVA gave a wrong password"},
      {Opening("hunter22", "[STAR]ann"), "127.0.0.0/8", refused, "no board has the tag [STAR]"},
      {Opening("far-pw", "[FAR]ann"), "127.0.0.0/8", refused, "board FAR may call only from 192.0.2.0/24"},
      // A caller of no board comes only from --rlogin-allow's addresses.
      {Opening("ann", "ann"), "192.0.2.1",
       "\x01sysx: this server takes callers only from the boards it serves\r\n", "no board's caller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Call call = Make(c.opening, 0, c.allow);
    EXPECT_EQ(call.stream, nullptr);
    EXPECT_EQ(call.answer, c.answer);
    EXPECT_NE(call.why.find(c.why), std::string::npos) << call.why;
    EXPECT_EQ(call.why.find("hunter"), std::string::npos) << call.why;  // no password in the log
  }
  // A caller of no board from an allowed address comes in as before.
  Call plain = Make(Opening("ann", "ann"), 3);
  ASSERT_NE(plain.stream, nullptr) << plain.why;
  EXPECT_EQ(plain.stream->Hints().board, "");
  plain.stream->Hangup();
}

TEST(NodeAskerTest, AMainProcessThatGoesWithoutAnAnswerIsSeenAsTheBoardClosing) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  std::thread main([&] {
    NodeQuestion q;
    pollfd p{pair[0], POLLIN, 0};
    ::poll(&p, 1, 5000);
    EXPECT_TRUE(ReadNodeQuestion(pair[0], q));
    EXPECT_EQ(q.board, "NOVA");
    errno = EAGAIN;
    ::close(pair[0]);
  });
  NodeAsker asker{pc::host::UniqueFd(pair[1])};
  std::string why;
  errno = EAGAIN;  // as a non-blocking call before it may have left it
  EXPECT_FALSE(asker.Ask("NOVA", MonotonicNowMs() + 3000, why));
  main.join();
  EXPECT_EQ(why, "the board is closing");
  EXPECT_EQ(asker.node(), 0);
}

TEST(BoardSharesTest, EachBoardHasItsCapAndNoMoreThanItsShareWhileOthersCall) {
  BoardShares s;
  pid_t pid = 100;
  auto add = [&](const std::string& tag, int n) {
    for (int i = 0; i < n; ++i) s.Add(pid++, tag);
  };
  // Alone, a board may use every node up to its cap.
  EXPECT_EQ(s.Refusal("NOVA", 10, 8), "");
  add("NOVA", 7);
  EXPECT_EQ(s.Refusal("NOVA", 10, 8), "");
  add("NOVA", 1);
  EXPECT_NE(s.Refusal("NOVA", 10, 8).find("its share of the nodes, 8 of 8"), std::string::npos);
  EXPECT_NE(s.Refusal("NOVA", 8, 8).find("has 8 callers at once, its most"), std::string::npos);
  // A second board gets in; the first now waits until it is back under half.
  EXPECT_EQ(s.Refusal("STAR", 10, 8), "");
  add("STAR", 1);
  EXPECT_NE(s.Refusal("NOVA", 10, 8).find("4 of 8 while 2 boards call at once"), std::string::npos);
  for (pid_t p = 100; p < 104; ++p) s.Remove(p);
  EXPECT_NE(s.Refusal("NOVA", 10, 8), "");
  s.Remove(104);
  EXPECT_EQ(s.Refusal("NOVA", 10, 8), "");  // 3 of its 4
  // Three boards on 8 nodes: a share of 3 each.
  add("STAR", 2);
  EXPECT_EQ(s.Refusal("STAR", 10, 8), "");  // 3 of 4 while two call
  EXPECT_EQ(s.Refusal("MOON", 10, 8), "");
  add("MOON", 1);
  EXPECT_NE(s.Refusal("STAR", 10, 8).find("3 of 8 while 3 boards"), std::string::npos);
}

}  // namespace
}  // namespace sysx
