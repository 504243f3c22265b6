// The pieces of a web call that outlives its WebSocket: the word, the line
// a connection that came back asks with, the holder's answer over its
// socket, and what a page that comes back is sent again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bbs/ways_in/web_resume.h"

namespace {

TEST(WebResume, AWordNamesThisProcessAndFreshRandomBits) {
  std::string a = sysx::NewResumeToken(), b = sysx::NewResumeToken();
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(a.substr(0, pid.size() + 1), pid + ".");
  EXPECT_EQ(a.size(), pid.size() + 1 + 32);
  EXPECT_NE(a, b);
  EXPECT_TRUE(sysx::SameToken(a, a));
  EXPECT_FALSE(sysx::SameToken(a, b));
  EXPECT_FALSE(sysx::SameToken("", ""));
  EXPECT_EQ(sysx::ResumeSocketPath("/d", a), "/d/web-" + pid + ".sock");
  // A word that names no process names no socket, nor does a path too
  // long for a socket's address.
  EXPECT_EQ(sysx::ResumeSocketPath("/d", "../x.1"), "");
  EXPECT_EQ(sysx::ResumeSocketPath("/" + std::string(110, 'd'), a), "");
}

TEST(WebResume, RequestLinesAreTakenOnlyWhole) {
  struct Case {
    std::string line;
    bool ok;
    uint64_t had;
  };
  const Case cases[] = {
      {"12.ab http://h:1 42\n", true, 42},
      {"12.ab http://h:1 42", false, 0},         // not ended
      {"12.ab http://h:1\n", false, 0},          // no count
      {"12.ab http://h:1 4x\n", false, 0},       // not a count
      {" http://h:1 4\n", false, 0},             // no word
      {"12.ab o " + std::string(600, '1') + "\n", false, 0},
  };
  for (const Case& c : cases) {
    sysx::ResumeRequest r;
    EXPECT_EQ(sysx::ParseResumeRequest(c.line, r), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(r.had, c.had);
    }
  }
  sysx::ResumeRequest back, sent{"7.00ff", "https://bbs.example.org", 123456789012ull};
  ASSERT_TRUE(sysx::ParseResumeRequest(sysx::ResumeRequestLine(sent), back));
  EXPECT_EQ(back.token, sent.token);
  EXPECT_EQ(back.origin, sent.origin);
  EXPECT_EQ(back.had, sent.had);
}

TEST(WebResume, APageBackIsSentWhatItMissedAsFarAsItIsKept) {
  sysx::SentTail t(8);
  t.Add("hello ", 6);
  t.Add("world", 5);
  EXPECT_EQ(t.Total(), 11u);
  EXPECT_EQ(t.After(11), "");
  EXPECT_EQ(t.After(6), "world");
  EXPECT_EQ(t.After(0), "lo world");  // more missed than kept: what is kept
  EXPECT_EQ(t.After(20), "");
}

// A holder of the test's own, answering each connection with answer and
// then the call's bytes.
void Hold(int listener, std::string answer) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return;
  int fd = ::accept(listener, nullptr, nullptr);
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  answer += "the call";
  [[maybe_unused]] ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(fd);
}

TEST(WebResume, TheHoldersYesGivesTheLineAndTheNextWord) {
  std::string dir = testing::TempDir() + "/web_resume_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string path = sysx::ResumeSocketPath(dir, "");
  int listener = sysx::ListenForResume(path).Release();
  ASSERT_GE(listener, 0);
  sysx::ResumeRequest ask{std::to_string(::getpid()) + ".00", "http://h:1", 0};

  std::thread yes(Hold, listener, sysx::ResumeAnswerLine("7.next"));
  std::string next;
  int fd = sysx::AskToResume(dir, ask, 5000, next).Release();
  yes.join();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(next, "7.next");
  char buf[16] = {};
  EXPECT_EQ(::recv(fd, buf, sizeof buf, MSG_WAITALL), 8);
  EXPECT_STREQ(buf, "the call");
  ::close(fd);

  std::thread no(Hold, listener, sysx::ResumeAnswerLine(""));
  EXPECT_EQ(sysx::AskToResume(dir, ask, 5000, next).Get(), -1);
  no.join();

  ::close(listener);
  ::unlink(path.c_str());
  EXPECT_EQ(sysx::AskToResume(dir, ask, 5000, next).Get(), -1) << "no holder";
  std::filesystem::remove_all(dir);
}

}  // namespace
