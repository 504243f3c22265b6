/*
 * Reads the board list file into Board records, writes it back, and decides from those records
 * whether a caller's opening names a board that may come in. BoardBook keeps the last list read
 * and goes back to ReadBoards when the file's stat values differ; CheckBoard then looks the
 * opening's tag up in such a list. ReadBoards and SecretMatches both take a stored hash apart with
 * SplitHash, so a hash that loads is one that can be checked. Mistakes in the list file surface as
 * Failure with path and line, while a node's note is best effort and its failures are dropped.
 */
#include "bbs/serve/boards.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/tree/records.h"
#include "edges/unique_fd.h"

namespace sysx {

namespace {

// A password that a board's software sends with every caller is a shared
// secret, and the server only ever checks it: the file keeps a slow salted
// hash of it, so that a copy of the file (a backup, a tree sent along for
// help) does not hand out the boards' passwords. The rounds are few enough
// that a hub's burst of callers is checked at once, each in its own process.
constexpr int kRounds = 20000;
// SplitHash demands exactly kKeyBytes of key but takes a salt of any length above zero. A new key
// size would make the stored hashes unreadable; a new salt size would not.
constexpr size_t kSaltBytes = 16, kKeyBytes = 32;

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Empty text succeeds with an empty out, so SplitHash tests the salt for emptiness itself.
// Upper-case digits are refused, which matches what Hex writes. After false, out may hold old or
// partly decoded bytes.
bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

bool Derive(const std::string& secret, const std::vector<uint8_t>& salt, int rounds, uint8_t* key, size_t size) {
  return PKCS5_PBKDF2_HMAC(secret.data(), int(secret.size()), salt.data(), int(salt.size()), rounds, EVP_sha256(),
                           int(size), key) == 1;
}

// The parts of a stored form; false when it is not one.
bool SplitHash(const std::string& stored, int& rounds, std::vector<uint8_t>& salt, std::vector<uint8_t>& key) {
  std::vector<std::string> parts;
  std::istringstream in(stored);
  for (std::string p; std::getline(in, p, '$');) parts.push_back(p);
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  // Seven digits at most keep the number at 9999999 or below, so std::stoi can neither throw nor
  // overflow.
  if (parts[1].empty() || parts[1].size() > 7 || parts[1].find_first_not_of("0123456789") != std::string::npos)
    return false;
  rounds = std::stoi(parts[1]);
  // SecretMatches compares kKeyBytes bytes of this key, so a key of another length has to be
  // turned away here.
  return rounds > 0 && FromHex(parts[2], salt) && !salt.empty() && FromHex(parts[3], key) && key.size() == kKeyBytes;
}

std::string Problem(const std::string& path, int line, const std::string& what) {
  return path + " line " + std::to_string(line) + ": " + what;
}

}  // namespace

const char kBoardRefusedText[] = "this server does not know that board, or its password is wrong";

std::string BoardsPath(const std::string& bbsDir) { return bbsDir + "/BOARDS.CFG"; }

// The allowed characters leave out "]", tab and line ends, so a tag fits a [TAG] line, an rlogin
// opening and the tab-separated node note without escaping.
std::string TagProblem(const std::string& tag) {
  if (tag.empty() || tag.size() > kTagLength)
    return "a tag is 1 to " + std::to_string(kTagLength) + " characters";
  for (char c : tag)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return "a tag is letters, digits, \"-\" and \"_\"";
  return "";
}

std::string SecretProblem(const std::string& secret) {
  if (secret.empty() || secret.size() > RloginOpening::kUserLimit)
    return "a password is 1 to " + std::to_string(RloginOpening::kUserLimit) +
           " characters (it travels in an rlogin user field)";
  // Bytes from 0x80 up are refused whether char is signed or not: they compare below 0x21 in the
  // one case and above 0x7E in the other.
  for (char c : secret)
    if (c < 0x21 || c > 0x7E) return "a password is printable ASCII without spaces";
  return "";
}

// Each call draws a new salt, so one password hashed twice gives two different strings; only
// SecretMatches can tell whether a password fits.
std::string HashSecret(const std::string& secret) {
  std::vector<uint8_t> salt(kSaltBytes);
  uint8_t key[kKeyBytes];
  if (RAND_bytes(salt.data(), int(salt.size())) != 1 || !Derive(secret, salt, kRounds, key, sizeof key))
    throw Failure("cannot make the password's hash (OpenSSL's random numbers or PBKDF2 failed)");
  return "pbkdf2-sha256$" + std::to_string(kRounds) + "$" + Hex(salt.data(), salt.size()) + "$" + Hex(key, sizeof key);
}

// Derives the key again with the rounds and salt from the stored form, not with kRounds, so older
// hashes still match after kRounds is changed.
bool SecretMatches(const std::string& stored, const std::string& secret) {
  int rounds = 0;
  std::vector<uint8_t> salt, want;
  if (!SplitHash(stored, rounds, salt, want)) return false;
  uint8_t got[kKeyBytes];
  if (!Derive(secret, salt, rounds, got, sizeof got)) return false;
  return CRYPTO_memcmp(got, want.data(), kKeyBytes) == 0;
}

// ---- the file

std::vector<Board> ReadBoards(const std::string& bbsDir) {
  std::vector<Board> boards;
  std::string path = BoardsPath(bbsDir);
  if (!PathExists(path)) return boards;
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines are counted too, so the number in a message is the one an editor
    // shows.
    ++number;
    line = Trim(line);
    // getline leaves the CR of a CR LF line end in place; the text before it is trimmed again so
    // that "]" can be the last character.
    if (!line.empty() && line.back() == '\r') line = Trim(line.substr(0, line.size() - 1));
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') throw Failure(Problem(path, number, "a board begins with a line [TAG]"));
      Board b;
      // A lone "[" has failed the test above, so the line has at least two characters and size() -
      // 2 cannot wrap. "[]" gives an empty tag, which TagProblem refuses.
      b.tag = line.substr(1, line.size() - 2);
      if (std::string why = TagProblem(b.tag); !why.empty())
        throw Failure(Problem(path, number, "[" + EscapeBytes(b.tag) + "]: " + why));
      // FindBoard ignores case, so [nova] after [NOVA] counts as a duplicate.
      if (FindBoard(boards, b.tag)) throw Failure(Problem(path, number, "board " + b.tag + " is there twice"));
      b.name = b.tag;
      boards.push_back(b);
      continue;
    }
    // The split is at the first "=", so a value may hold more of them, as the base64 padding of an
    // SSH key does.
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      throw Failure(Problem(path, number, "\"" + EscapeBytes(line) + "\" is not NAME = VALUE"));
    if (boards.empty()) throw Failure(Problem(path, number, "a setting before the first [TAG]"));
    // Settings belong to the board opened last, and a repeated setting replaces the earlier one.
    // The reference must not outlive this line's turn, since the next push_back may move the
    // boards.
    Board& b = boards.back();
    std::string name = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (name == "name") {
      b.name = value;
    } else if (name == "secret") {
      int rounds;
      std::vector<uint8_t> salt, key;
      // Checked at load, so a damaged hash is reported with its line instead of showing up later
      // as a wrong password. The parts are dropped and the text is kept.
      if (!SplitHash(value, rounds, salt, key))
        throw Failure(Problem(path, number, "secret is not a password's hash as sysx board add writes it"));
      b.secretHash = value;
    } else if (name == "from") {
      // The parsed list is dropped and the text kept; CheckBoard parses it again for a caller.
      AddressList::Parse(value, path + " line " + std::to_string(number) + ": from");
      b.from = value;
    } else if (name == "max") {
      // The digit and length tests come first, so std::stoi sees one to four digits and cannot
      // throw; "0" and "0000" fall to the last test.
      if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(value) < 1)
        throw Failure(Problem(path, number, "max \"" + EscapeBytes(value) + "\": give 1 to 9999 callers"));
      b.max = std::stoi(value);
    } else if (name == "tree") {
      b.tree = value;
    } else if (name == "ssh-key") {
      b.sshKey = value;
    } else {
      // An unknown name stops the reading, so a misspelt "from" cannot quietly leave a board
      // without its address limit.
      throw Failure(Problem(path, number, "no setting \"" + EscapeBytes(name) + "\" (name, secret, from, max, tree, ssh-key)"));
    }
  }
  return boards;
}

// Builds the text from the Board fields alone, so comments added by hand are lost. Empty optional
// fields get no line, and ReadBoards gives them back as empty.
void WriteBoards(const std::string& bbsDir, const std::vector<Board>& boards) {
  std::string text =
      "# The boards that send callers to this tree's doors: sysx board add, list,\n"
      "# remove. Passwords are kept only as salted hashes; still, only the tree's\n"
      "# owner may read this file.\n";
  for (const Board& b : boards) {
    text += "\n[" + b.tag + "]\nname = " + b.name + "\n";
    if (!b.secretHash.empty()) text += "secret = " + b.secretHash + "\n";
    if (!b.from.empty()) text += "from = " + b.from + "\n";
    text += "max = " + std::to_string(b.max) + "\n";
    if (!b.tree.empty()) text += "tree = " + b.tree + "\n";
    if (!b.sshKey.empty()) text += "ssh-key = " + b.sshKey + "\n";
  }
  // The new file takes the old one's mode: the old one, or an empty one
  // made for the purpose, is made the owner's alone first.
  std::string path = BoardsPath(bbsDir);
  {
    // The mode given to open counts only when the file is created, hence the fchmod for one that
    // already exists. There is no O_TRUNC, so the old list stays whole until the new one replaces
    // it. O_NOFOLLOW makes a symbolic link at this path an error.
    pc::host::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || ::fchmod(fd.Get(), 0600) != 0) throw Failure("cannot write " + path + ": " + std::strerror(errno));
  }
  std::string tmp = WriteTempBeside(path, std::vector<uint8_t>(text.begin(), text.end()));
  CommitTemp(tmp, path);
}

// The result points into boards and is good only while that vector is neither changed nor
// destroyed.
const Board* FindBoard(const std::vector<Board>& boards, const std::string& tag) {
  for (const Board& b : boards)
    if (Lower(b.tag) == Lower(tag)) return &b;
  return nullptr;
}

// The reference is to the book's own list, which a later call may replace, so a Board pointer
// taken from it must not be kept across calls.
const std::vector<Board>& BoardBook::Current(std::string& problem) {
  problem.clear();
  struct stat st {};
  // A missing file leaves all three at 0, which differs from the initial -1. The first call
  // therefore reads, and a file that is deleted later counts as a change and empties the list.
  int64_t stamp = 0, size = 0, inode = 0;
  if (::stat(BoardsPath(dir_).c_str(), &st) == 0) {
    stamp = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    size = int64_t(st.st_size);
    inode = int64_t(st.st_ino);
  }
  if (stamp == stamp_ && size == size_ && inode == inode_) return boards_;
  // Noted before the reading, so a broken file is reported once and not tried again until it
  // changes.
  stamp_ = stamp;
  size_ = size;
  inode_ = inode;
  try {
    // ReadBoards fills a vector of its own; when it throws, the assignment never happens and the
    // previous list stays.
    boards_ = ReadBoards(dir_);
  } catch (const Failure& f) {
    problem = f.what();
  }
  return boards_;
}

// ---- the board on a node

namespace {

std::string NodeBoardPath(const std::string& bbsDir, int node) {
  return bbsDir + "/LOCKS/node" + std::to_string(node) + ".board";
}

}  // namespace

void NoteNodeBoard(const std::string& bbsDir, int node, const NodeBoard& board) {
  std::string path = NodeBoardPath(bbsDir, node);
  // An empty tag means no board, and unlink's result is ignored because there may be no note to
  // remove.
  if (board.tag.empty()) {
    ::unlink(path.c_str());
    return;
  }
  std::string text = board.tag + "\t" + board.name + "\n";
  try {
    WriteFileAtomically(path, std::vector<uint8_t>(text.begin(), text.end()));
  } catch (const Failure&) {
    // Only sysx nodes misses it.
  }
}

NodeBoard NodeBoardOf(const std::string& bbsDir, int node) {
  NodeBoard b;
  std::string path = NodeBoardPath(bbsDir, node);
  if (!PathExists(path)) return b;
  try {
    std::vector<uint8_t> bytes = ReadWholeFile(path);
    std::string text(bytes.begin(), bytes.end());
    size_t tab = text.find('\t'), end = text.find('\n');
    // The newline marks a complete note, and a tab after it would make the length below wrap. For
    // "NOVA\tNova BBS\n", tab is 4 and end is 13, so the name is 8 characters.
    if (tab == std::string::npos || end == std::string::npos || tab > end) return b;
    b.tag = text.substr(0, tab);
    b.name = text.substr(tab + 1, end - tab - 1);
  } catch (const Failure&) {
  }
  return b;
}

// ---- a board's caller

BoardOpening ReadBoardOpening(const std::string& clientUser, const std::string& serverUser) {
  // For "[NOVA]alice" close is 5, which gives the tag NOVA and the user alice; "[NOVA]" gives an
  // empty user. On false, o is untouched, so the other field can be tried with it.
  auto tagged = [](const std::string& field, BoardOpening& o) {
    if (field.size() < 2 || field[0] != '[') return false;
    size_t close = field.find(']');
    if (close == std::string::npos || close == 1) return false;
    o.tag = field.substr(1, close - 1);
    o.user = field.substr(close + 1);
    return true;
  };
  BoardOpening o;
  // When both fields begin with a tag, the server's wins and the client's whole field is the
  // password. With no tag in either, secret stays empty.
  if (tagged(serverUser, o)) o.secret = clientUser;
  else if (tagged(clientUser, o)) o.secret = serverUser;
  else o.user = serverUser;
  return o;
}

// A set address list and a set password must both pass; with addresses alone, whatever password
// was sent is ignored. The sshKey field is not consulted. The board returned points into boards.
BoardCheck CheckBoard(const std::vector<Board>& boards, const BoardOpening& opening, const sockaddr_storage& peer) {
  BoardCheck c;
  const Board* b = FindBoard(boards, opening.tag);
  // An unknown tag costs the same hash as a known one, so the time the
  // answer takes does not tell the one from the other: a stored form of the
  // same rounds, written out here so that making it costs nothing.
  static const std::string kNoBoard =
      "pbkdf2-sha256$" + std::to_string(kRounds) +
      "$6e6f20626f61726420686173207468$25d09781d112ee2c8ac31c3e764f60dcc45018260146b64b2cee8b0ae57a1166";
  if (!b) {
    SecretMatches(kNoBoard, opening.secret);
    c.unknownOrWrong = true;
    c.why = "no board has the tag [" + EscapeBytes(opening.tag) + "]";
    return c;
  }
  if (!b->from.empty() && !AddressList::Parse(b->from, "from").Allows(peer)) {
    // The result is dropped: the hash is worked out for its time alone, as for an unknown tag.
    SecretMatches(kNoBoard, opening.secret);
    c.unknownOrWrong = true;
    c.why = "board " + b->tag + " may call only from " + b->from;
    return c;
  }
  // The tests around this one are skipped when their field is empty, so without it a board with
  // neither would be let in unproven.
  if (b->from.empty() && b->secretHash.empty()) {
    c.unknownOrWrong = true;
    c.why = "board " + b->tag + " has neither a password nor addresses it calls from";
    return c;
  }
  if (!b->secretHash.empty() && !SecretMatches(b->secretHash, opening.secret)) {
    c.unknownOrWrong = true;
    c.why = "board " + b->tag + " gave a wrong password";
    return c;
  }
  c.board = b;
  return c;
}

}  // namespace sysx
