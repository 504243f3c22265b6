// A door server's boards: the file sysx board writes and serve reads, the
// passwords kept only as hashes, the two layouts of a board's rlogin user
// fields, and who of the boards may come in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "bbs/serve/boards.h"
#include "bbs/commands.h"

namespace sysx {
namespace {

struct Ran {
  int code;
  std::string out, err;
};

// Runs the command inside the test's own process and keeps exit code, output and messages apart,
// so that a test can check each alone.
Ran Sysx(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = RunSysx(args, out, err);
  return {code, out.str(), err.str()};
}

// Reads the bytes as they are, with no line end conversion; a file that cannot be opened gives an
// empty string.
std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

sockaddr_storage Peer(const char* v4) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  ::inet_pton(AF_INET, v4, &a->sin_addr);
  return ss;
}

// Each test starts from its own tree of two nodes. A failed init is fatal in SetUp, so the test's
// body does not run without a tree.
class BoardFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Sysx({"init", dir.path, "--nodes", "2"}).code, 0); }
  vtest::TempDir dir{"boards"};
};

TEST_F(BoardFile, AddListAndRemoveKeepThePasswordOutOfSightAndTheFileTheOwners) {
  Ran a = Sysx({"board", "add", dir.path, "NOVA", "--secret", "hunter22", "--name", "Nova BBS", "--max", "5"});
  ASSERT_EQ(a.code, 0) << a.err;
  std::string secretFile = dir.path + "/hub.secret";
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before the command reads it. Only the first line, without its CR LF, is the password, as the
  // check of boards[1] below shows.
  std::ofstream(secretFile) << "s3cret-from-file\r\nsecond line\n";
  ASSERT_EQ(Sysx({"board", "add", dir.path, "HUB", "--secret-file", secretFile, "--from", "127.0.0.0/8,::1"}).code, 0);

  struct stat st {};
  // This has to come before the two searches below: FileText gives an empty string for a missing
  // file, and they would pass on that.
  ASSERT_EQ(::stat(BoardsPath(dir.path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file = FileText(BoardsPath(dir.path));
  EXPECT_EQ(file.find("hunter22"), std::string::npos) << file;
  EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;

  Ran l = Sysx({"board", "list", dir.path});
  // Boards are listed in the order they were added. HUB was given neither --name nor --max, so it
  // shows its tag as the name and 4 as the limit.
  EXPECT_EQ(l.out,
            "NOVA name=\"Nova BBS\" password=set from=anywhere max=5 tree=this ssh-key=none\n"
            "HUB name=\"HUB\" password=set from=127.0.0.0/8,::1 max=4 tree=this ssh-key=none\n");
  EXPECT_EQ(Sysx({"board", "list", dir.path, "--json"}).out.find("hunter22"), std::string::npos);

  std::vector<Board> boards = ReadBoards(dir.path);
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_TRUE(SecretMatches(boards[0].secretHash, "hunter22"));
  EXPECT_TRUE(SecretMatches(boards[1].secretHash, "s3cret-from-file"));

  // A second add changes what it is given and keeps the rest, the password too.
  ASSERT_EQ(Sysx({"board", "add", dir.path, "nova", "--max", "7"}).code, 0);
  // The lower-case tag has to find the board NOVA. Had it made a board of its own, boards[0] would
  // still have a max of 5.
  boards = ReadBoards(dir.path);
  EXPECT_EQ(boards[0].max, 7);
  EXPECT_EQ(boards[0].name, "Nova BBS");
  EXPECT_TRUE(SecretMatches(boards[0].secretHash, "hunter22"));

  ASSERT_EQ(Sysx({"board", "remove", dir.path, "Nova"}).code, 0);
  EXPECT_EQ(Sysx({"board", "list", dir.path}).out.substr(0, 4), "HUB ");
  // The board went with the first remove, so a second one is a failure of the command and not a
  // usage error.
  EXPECT_EQ(Sysx({"board", "remove", dir.path, "NOVA"}).code, kExitFailed);
}

TEST_F(BoardFile, ABadAddChangesNothing) {
  ASSERT_EQ(Sysx({"board", "add", dir.path, "NOVA", "--secret", "hunter22"}).code, 0);
  std::string before = FileText(BoardsPath(dir.path));
  // The args follow "board add" and the tree. Several rows sit one past a limit: a tag of 17
  // letters, a password of 65, a name of 40, a network size of 33. BARE has neither password nor
  // addresses, while the row with --from gets as far as its address check without a password.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"N[OVA"}, "letters, digits"},
      {{"ABCDEFGHIJKLMNOPQ"}, "1 to 16"},
      {{"BARE"}, "needs a password"},
      {{"X", "--secret", "two words"}, "without spaces"},
      {{"X", "--secret", std::string(65, 'p')}, "1 to 64"},
      {{"X", "--secret", "pw", "--secret-file", "/dev/null"}, "not both"},
      {{"X", "--from", "10.0.0.0/33"}, "network size"},
      {{"NOVA", "--max", "0"}, "1 to 9999"},
      {{"NOVA", "--name", "Ann@Home"}, "\"@\""},
      {{"NOVA", "--name", std::string(40, 'n')}, "1 to 39"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"board", "add", dir.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Ran r = Sysx(args);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Comparing the whole file catches both a new board and a half-made change to NOVA, which the
    // last three rows try to alter.
    EXPECT_EQ(FileText(BoardsPath(dir.path)), before);
  }
}

TEST_F(BoardFile, AFileThatCannotBeReadIsNamedByItsLine) {
  struct Case {
    std::string text, says;
  } cases[] = {
      {"max = 3\n", "line 1: a setting before the first [TAG]"},
      {"[NOVA]\n[NOVA]\n", "line 2: board NOVA is there twice"},
      {"[NOVA]\nsecret = hunter22\n", "line 2: secret is not a password's hash"},
      {"[NOVA]\ncolour = blue\n", "line 2: no setting \"colour\""},
      {"# boards\n\n[NO VA]\n", "line 3: [NO VA]: a tag is letters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(BoardsPath(dir.path), std::ios::trunc) << c.text;
    try {
      ReadBoards(dir.path);
      // Reached only if ReadBoards returned, and each of these files has to make it throw.
      ADD_FAILURE() << "read";
    } catch (const Failure& f) {
      EXPECT_NE(std::string(f.what()).find(c.says), std::string::npos) << f.what();
    }
  }
}

TEST(BoardSecret, IsKeptSaltedAndComparedWhole) {
  std::string a = HashSecret("hunter22"), b = HashSecret("hunter22");
  EXPECT_NE(a, b);  // each its own salt
  EXPECT_TRUE(SecretMatches(a, "hunter22"));
  EXPECT_TRUE(SecretMatches(b, "hunter22"));
  // The near misses are an empty password, one letter too few, one too many, and another case of
  // the first letter.
  for (const char* wrong : {"", "hunter2", "hunter222", "Hunter22"}) EXPECT_FALSE(SecretMatches(a, wrong)) << wrong;
  // A stored value that is no proper hash has to give false and not throw. That holds even for the
  // bare password, which does not match itself.
  for (const char* broken : {"", "hunter22", "pbkdf2-sha256$0$00$00", "md5$1$00$00"})
    EXPECT_FALSE(SecretMatches(broken, "hunter22")) << broken;
}

TEST(BoardOpeningLayouts, TheTaggedFieldIsTheCallerAndTheOtherThePassword) {
  struct Case {
    std::string clientUser, serverUser, tag, user, secret;
  } cases[] = {
      {"hunter22", "[NOVA]alice", "NOVA", "alice", "hunter22"},  // the password first
      {"[NOVA]alice", "hunter22", "NOVA", "alice", "hunter22"},  // the password second
      {"[HUB]x", "[NOVA]bob", "NOVA", "bob", "[HUB]x"},          // both tagged: the server's user
      {"board", "carol", "", "carol", ""},                        // no board: as any rlogin caller
      {"pw", "[]dave", "", "[]dave", ""},
      {"pw", "[open", "", "[open", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientUser + " / " + c.serverUser);
    BoardOpening o = ReadBoardOpening(c.clientUser, c.serverUser);
    EXPECT_EQ(o.tag, c.tag);
    EXPECT_EQ(o.user, c.user);
    // Without a tag the client's user is not taken for a password: "pw" beside "[]dave" leaves the
    // secret empty, and the brackets stay in the user name.
    EXPECT_EQ(o.secret, c.secret);
  }
}

TEST(BoardCheckTest, OnlyAKnownBoardWithItsPasswordFromItsAddressesComesIn) {
  // The three boards cover the ways to be known: NOVA by password alone, HUB by address alone,
  // BOTH by the two together.
  std::vector<Board> boards(3);
  boards[0].tag = "NOVA";
  boards[0].secretHash = HashSecret("hunter22");
  boards[1].tag = "HUB";
  boards[1].from = "192.0.2.0/24";
  boards[2].tag = "BOTH";
  boards[2].secretHash = HashSecret("pw");
  boards[2].from = "192.0.2.7";
  struct Case {
    std::string tag, secret;
    const char* peer;
    const char* in;  // the tag let in, or nullptr for refused
    std::string why;
  } cases[] = {
      {"NOVA", "hunter22", "203.0.113.9", "NOVA", ""},
      {"nova", "hunter22", "203.0.113.9", "NOVA", ""},
      {"NOVA", "hunter2", "203.0.113.9", nullptr, "wrong password"},
      {"NOVA", "", "203.0.113.9", nullptr, "wrong password"},
      {"STAR", "hunter22", "203.0.113.9", nullptr, "no board has the tag [STAR]"},
      {"HUB", "", "192.0.2.50", "HUB", ""},
      {"HUB", "", "198.51.100.1", nullptr, "may call only from 192.0.2.0/24"},
      {"BOTH", "pw", "192.0.2.7", "BOTH", ""},
      {"BOTH", "pw", "192.0.2.8", nullptr, "may call only from"},
      {"BOTH", "px", "192.0.2.7", nullptr, "wrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.secret + " " + c.peer);
    BoardCheck r = CheckBoard(boards, {c.tag, "alice", c.secret}, Peer(c.peer));
    if (c.in) {
      ASSERT_NE(r.board, nullptr) << r.why;
      // The board's own spelling comes back, so a caller with the tag "nova" is let in as NOVA.
      EXPECT_EQ(r.board->tag, c.in);
    } else {
      EXPECT_EQ(r.board, nullptr);
      // The flag is set for an unknown tag, a wrong password and a wrong address alike; only the
      // text in why tells them apart.
      EXPECT_TRUE(r.unknownOrWrong);
      EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
    }
  }
}

}  // namespace
}  // namespace sysx
