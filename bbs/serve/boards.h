// The boards that send their callers on to this tree's doors, a door
// server's list of whom it serves: each board known by a tag ("[NOVA]alice"
// names NOVA's caller alice), proven by a password the board's software
// sends, or by the address it calls from, or by its SSH key; each with its
// own cap on callers at once and a name the bulletin shows beside its
// callers. Kept in DIR/BOARDS.CFG, which only the tree's owner may read;
// `sysx board` writes it, serve reads it again whenever it changes.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bbs/ways_in/transport_rlogin.h"

namespace sysx {

// A tag: 1 to kTagLength letters, digits, "-" or "_"; compared without
// regard to case.
constexpr size_t kTagLength = 16;
// A board's name fills the call log's group or location field.
constexpr size_t kBoardNameLength = 39;
// Callers of one board at once when `board add` is not told --max.
constexpr int32_t kDefaultBoardMax = 4;

struct Board {
  std::string tag;
  std::string name;          // as the bulletin shows it; the tag when not given
  std::string secretHash;    // HashSecret's form; "" for a board proven by address or key alone
  std::string from;          // --from ADDR[/BITS],... ("" for anywhere)
  int32_t max = kDefaultBoardMax;
  std::string tree;          // the board's own BBS tree ("" for this one)
  std::string sshKey;        // an OpenSSH public key line ("" for none)
};

std::string BoardsPath(const std::string& bbsDir);
// The tree's boards, in the file's order; none when it has no file. Throws
// Failure naming the file and line of anything it cannot read.
std::vector<Board> ReadBoards(const std::string& bbsDir);
// Writes the file whole, readable by its owner only (mode 0600).
void WriteBoards(const std::string& bbsDir, const std::vector<Board>& boards);
// The board with this tag, without regard to case; nullptr for none.
const Board* FindBoard(const std::vector<Board>& boards, const std::string& tag);

// "" for a tag a board may have, else what is wrong with it.
std::string TagProblem(const std::string& tag);
// "" for a password a board may have (1 to 64 printable ASCII characters,
// so it fits an rlogin user field), else what is wrong with it.
std::string SecretProblem(const std::string& secret);

// A stored form of a password from which it cannot be read back:
// "pbkdf2-sha256$ROUNDS$SALT$KEY", a random salt of its own, hex digits.
std::string HashSecret(const std::string& secret);
// Whether secret is the one stored, comparing in a time that does not
// depend on where they differ. A stored form that cannot be read never
// matches.
bool SecretMatches(const std::string& stored, const std::string& secret);

// What a board's rlogin client sent, sorted out: the board software puts
// "[TAG]user" in one user field and the password in the other, and which
// is which differs between programs. The server's user field is looked at
// first, then the client's; the other field is the password.
struct BoardOpening {
  std::string tag, user, secret;  // tag "" when neither field names a board
};
BoardOpening ReadBoardOpening(const std::string& clientUser, const std::string& serverUser);

// The boards as serve knows them while it serves: read again when the file
// changes, so `sysx board add` needs no restart.
class BoardBook {
 public:
  explicit BoardBook(std::string bbsDir) : dir_(std::move(bbsDir)) {}
  // Reads the file again when it has changed since; a file that cannot be
  // read leaves the boards as they were and says why (once per change).
  // Returns the boards.
  const std::vector<Board>& Current(std::string& problem);
  const std::vector<Board>& Current() {
    std::string ignored;
    return Current(ignored);
  }

 private:
  std::string dir_;
  std::vector<Board> boards_;
  // The file's change time, size and inode as last read (-1: never); each
  // write of the file is a new inode (it is replaced whole), so two writes
  // within one tick of the file system's clock are told apart too.
  int64_t stamp_ = -1;
  int64_t size_ = -1;
  int64_t inode_ = -1;
};

// The board's answer to "may this board's caller come in?", in the
// caller's process once the opening is read. unknownOrWrong: the tag is no
// board's or the password is not its own, which the caller is told in one
// and the same words either way.
struct BoardCheck {
  const Board* board = nullptr;  // the board when it may come in
  bool unknownOrWrong = false;
  std::string why;  // for the log when refused
};
BoardCheck CheckBoard(const std::vector<Board>& boards, const BoardOpening& opening, const sockaddr_storage& peer);

// The board whose caller is on a node, for sysx nodes and attach:
// DIR/LOCKS/node<N>.board ("TAG", a tab, the name), written by serve's
// caller's process once it holds the node's lock, taken away when the call
// ends (and for a caller of no board).
struct NodeBoard {
  std::string tag, name;  // "" when the node's caller is no board's
};
void NoteNodeBoard(const std::string& bbsDir, int node, const NodeBoard& board);
NodeBoard NodeBoardOf(const std::string& bbsDir, int node);

// What a refused board's client shows: one text for an unknown tag and a
// wrong password alike.
extern const char kBoardRefusedText[];

}  // namespace sysx
