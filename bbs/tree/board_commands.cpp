// sysx board: the boards a door server serves (see boards.h), and a call
// made as a board would make it, to check a server's answer.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "bbs/basics.h"
#include "bbs/command_line.h"
#include "bbs/commands.h"
#include "bbs/serve/boards.h"
#include "bbs/serve/charset.h"
#include "bbs/serve/serve_log.h"
#include "bbs/tree/records.h"
#include "edges/unique_fd.h"

namespace sysx {

namespace {

const char kBoardHelp[] =
    "Usage: sysx board add DIR TAG [--secret S | --secret-file F] [--from LIST]\n"
    "                      [--max N] [--name NAME] [--tree TREE] [--ssh-key FILE.pub]\n"
    "       sysx board list DIR [--json]\n"
    "       sysx board remove DIR TAG\n"
    "       sysx board test DIR TAG HOST:PORT [--secret S | --secret-file F]\n"
    "                       [--user NAME]\n"
    "\n"
    "The boards that send callers to the doors of the BBS tree in DIR, each by\n"
    "its tag: a board's software calls in by rlogin with \"[TAG]user\" in one user\n"
    "field and the board's password in the other. Kept in DIR/BOARDS.CFG (only\n"
    "its owner may read it); sysx serve reads it again when it changes.\n"
    "\n"
    "add: a new board, or new settings for a board already there (what is not\n"
    "given stays as it was).\n"
    "  --secret S       the board's password (printable ASCII, up to 64\n"
    "                   characters); kept only as a salted hash\n"
    "  --secret-file F  the same, the first line of F (keeps it out of ps and the\n"
    "                   shell's history)\n"
    "  --from LIST      the only addresses the board may call from,\n"
    "                   ADDR[/BITS],...; for its tag it stands in place of serve's\n"
    "                   --rlogin-allow. A board with no list may call from\n"
    "                   anywhere, with its password. A board needs one or both.\n"
    "  --max N          the board's callers at once (default 4)\n"
    "  --name NAME      as the bulletin shows the board beside its callers, at most\n"
    "                   39 characters (default the tag)\n"
    "  --tree TREE      the board's callers use the nodes, bulletin and log of the\n"
    "                   BBS tree TREE instead of DIR's\n"
    "  --ssh-key F.pub  the board may also call in over SSH with this key, naming\n"
    "                   its caller \"[TAG]user\" as the SSH user\n"
    "list: one line a board; the password is never shown (only its hash is kept).\n"
    "  --json           a JSON array instead\n"
    "remove: the board may call no more; callers of it on a node stay.\n"
    "test: calls the server at HOST:PORT by rlogin as board TAG would, and says\n"
    "whether it let the caller in.\n"
    "  --user NAME      the caller's name (default \"sysx board test\")\n";

// Returns an empty string when neither option is given, which Add takes as leaving the stored hash
// alone. Whatever is given must pass SecretProblem. From a file holding "abc\r\nxyz" the password
// is "abc".
std::string SecretOption(const CommandLine& cl) {
  if (cl.Has("--secret") && cl.Has("--secret-file")) throw UsageFailure("give --secret or --secret-file, not both");
  std::string secret;
  if (cl.Has("--secret")) {
    secret = cl.Value("--secret");
  } else if (cl.Has("--secret-file")) {
    std::vector<uint8_t> bytes = ReadWholeFile(cl.Value("--secret-file"));
    secret.assign(bytes.begin(), bytes.end());
    // Without a newline find gives npos, and substr then takes the whole file.
    secret = secret.substr(0, secret.find('\n'));
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  } else {
    return "";
  }
  if (std::string why = SecretProblem(secret); !why.empty()) throw UsageFailure("the board's password: " + why);
  return secret;
}

// Reads the second positional argument unchecked, so a caller must have checked their number
// first; positional 0 is the subcommand's name.
std::string TreeDir(const CommandLine& cl) {
  std::string dir = AbsolutePath(cl.positional[1]);
  if (!IsDirectory(dir)) throw Failure("no BBS directory at " + dir);
  return dir;
}

std::string CheckedTag(const std::string& tag) {
  if (std::string why = TagProblem(tag); !why.empty()) throw UsageFailure("tag \"" + EscapeBytes(tag) + "\": " + why);
  return tag;
}

// An OpenSSH public key line: "TYPE BASE64 [COMMENT]".
std::string ReadPublicKey(const std::string& path) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  std::string text(bytes.begin(), bytes.end());
  std::string line = Trim(text.substr(0, text.find('\n')));
  std::istringstream in(line);
  std::string type, blob;
  in >> type >> blob;
  // The type must come first on the line, so a line that opens with options, as authorized_keys
  // allows, is refused.
  if (type.rfind("ssh-", 0) != 0 && type.rfind("ecdsa-", 0) != 0)
    throw UsageFailure("--ssh-key " + path + ": not an OpenSSH public key (\"ssh-ed25519 AAAA...\")");
  if (blob.empty() || blob.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
                          std::string::npos)
    throw UsageFailure("--ssh-key " + path + ": the key's base64 is missing or broken");
  // The key's comment is dropped: "ssh-rsa AAAA me" is kept as "ssh-rsa AAAA".
  return type + " " + blob;
}

// Changes a board in a list held in memory and writes the list once at the end, so an option that
// fails its check by throwing leaves the stored boards as they were. Options that are absent leave
// their setting alone.
int Add(const CommandLine& cl, std::ostream& out, std::ostream& err) {
  if (cl.positional.size() != 3) throw UsageFailure("board add takes a BBS directory and a tag (sysx board --help)");
  std::string dir = TreeDir(cl);
  std::string tag = CheckedTag(cl.positional[2]);
  std::vector<Board> boards = ReadBoards(dir);
  // The cast is sound because boards itself is not const. b points into it and holds as long as
  // the vector does not grow.
  Board* b = const_cast<Board*>(FindBoard(boards, tag));
  bool isNew = b == nullptr;
  if (isNew) {
    boards.push_back(Board{});
    // push_back may move the elements, so b is taken afterwards.
    b = &boards.back();
    b->tag = tag;
    b->name = tag;
  }
  if (std::string secret = SecretOption(cl); !secret.empty()) b->secretHash = HashSecret(secret);
  if (cl.Has("--from")) {
    std::string from = cl.Value("--from");
    // The parsed list is not kept: what is stored is the text. An empty --from clears the list.
    if (!from.empty()) AddressList::Parse(from, "--from");
    b->from = from;
  }
  if (cl.Has("--max")) {
    std::string v = cl.Value("--max");
    // The tests run from left to right: at most four digits reach stoi, so it neither throws nor
    // overflows. "0012" gives 12, "0" is refused.
    if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1)
      throw UsageFailure("--max " + v + ": give 1 to 9999 callers at once");
    b->max = std::stoi(v);
  }
  if (cl.Has("--name")) {
    std::string name = Trim(cl.Value("--name"));
    // The length is counted in code page 437, one byte a character, while the name is stored in
    // the form it was typed: "Café" counts 4, though it is 5 bytes of UTF-8.
    std::string shown = Cp437FromTyped(name, "--name", err);
    if (shown.empty() || shown.size() > kBoardNameLength)
      throw UsageFailure("--name: give 1 to " + std::to_string(kBoardNameLength) + " characters");
    // The bulletin reads "@" as the start of a colour code.
    if (name.find('@') != std::string::npos) throw UsageFailure("--name: \"@\" cannot be in a board's name");
    b->name = name;
  }
  if (cl.Has("--tree")) {
    std::string tree = cl.Value("--tree").empty() ? "" : AbsolutePath(cl.Value("--tree"));
    if (!tree.empty() && NodesInTree(tree).empty()) throw Failure("--tree " + tree + ": not a BBS tree with nodes");
    b->tree = tree;
  }
  if (cl.Has("--ssh-key")) b->sshKey = cl.Value("--ssh-key").empty() ? "" : ReadPublicKey(cl.Value("--ssh-key"));
  // Tested on the merged settings, after every option: clearing a board's last remaining way to
  // prove itself is refused, just as a new board with none is.
  if (b->secretHash.empty() && b->from.empty() && b->sshKey.empty())
    throw UsageFailure("board " + tag + " needs a password (--secret, --secret-file), the addresses it calls from "
                       "(--from) or its SSH key (--ssh-key)");
  WriteBoards(dir, boards);
  out << (isNew ? "Added board " : "Changed board ") << b->tag << " to " << BoardsPath(dir) << "\n";
  return kExitOk;
}

int List(const CommandLine& cl, std::ostream& out) {
  if (cl.positional.size() != 2) throw UsageFailure("board list takes a BBS directory (sysx board --help)");
  std::vector<Board> boards = ReadBoards(TreeDir(cl));
  bool json = cl.Has("--json");
  if (json) out << "[";
  for (size_t i = 0; i < boards.size(); ++i) {
    const Board& b = boards[i];
    if (json) {
      out << (i ? "," : "") << "{\"tag\":" << JsonString(b.tag) << ",\"name\":" << JsonString(b.name)
          << ",\"password\":" << (b.secretHash.empty() ? "false" : "true") << ",\"from\":" << JsonString(b.from)
          << ",\"max\":" << b.max << ",\"tree\":" << JsonString(b.tree) << ",\"sshKey\":" << JsonString(b.sshKey) << "}";
    } else {
      // Empty settings are spelt out as what they mean: no list is "anywhere", no tree is "this".
      out << b.tag << " name=\"" << EscapeBytes(b.name) << "\" password=" << (b.secretHash.empty() ? "none" : "set")
          << " from=" << (b.from.empty() ? "anywhere" : b.from) << " max=" << b.max
          << " tree=" << (b.tree.empty() ? "this" : b.tree) << " ssh-key=" << (b.sshKey.empty() ? "none" : "set")
          << "\n";
    }
  }
  if (json) out << "]\n";
  return kExitOk;
}

int Remove(const CommandLine& cl, std::ostream& out) {
  if (cl.positional.size() != 3) throw UsageFailure("board remove takes a BBS directory and a tag (sysx board --help)");
  std::string dir = TreeDir(cl);
  std::vector<Board> boards = ReadBoards(dir);
  const Board* b = FindBoard(boards, cl.positional[2]);
  if (!b) throw Failure("no board " + EscapeBytes(cl.positional[2]) + " in " + BoardsPath(dir));
  // Copied now: after the erase b points at the next board, or past the end.
  std::string tag = b->tag;
  // b is an element of boards, so the difference is its index: 2 for the third board.
  boards.erase(boards.begin() + (b - boards.data()));
  WriteBoards(dir, boards);
  out << "Removed board " << tag << " from " << BoardsPath(dir) << "\n";
  return kExitOk;
}

pc::host::UniqueFd Connect(const std::string& where) {
  // The last colon splits off the port, as an IPv6 address has colons of its own: "[A:B]:513"
  // gives "[A:B]" and "513", and the brackets then come off because getaddrinfo does not take
  // them.
  size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0) throw UsageFailure(where + ": give HOST:PORT");
  std::string host = where.substr(0, colon), port = where.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *res = nullptr;
  // With the family left unspecified, IPv4 and IPv6 addresses may both come back; the stream type
  // keeps out entries for other socket types.
  hints.ai_socktype = SOCK_STREAM;
  if (int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); r != 0)
    throw Failure(where + ": " + ::gai_strerror(r));
  pc::host::UniqueFd fd;
  int saved = 0;
  // Tries the addresses in order until one connects, which leaves fd set and ends the loop. errno
  // is saved before Reset, whose close may change it.
  for (addrinfo* a = res; a && !fd; a = a->ai_next) {
    fd.Reset(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd && ::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      saved = errno;
      fd.Reset();
    }
  }
  ::freeaddrinfo(res);
  if (!fd) throw Failure("cannot call " + where + ": " + std::strerror(saved));
  return fd;
}

// Reads what the server sends until want is in it, it closes, or the
// deadline; returns it.
std::string ReadUntil(int fd, const std::string& want, long long deadline) {
  std::string got;
  char buf[1024];
  // Searches everything read so far, so a want split over two reads is still found. What follows
  // want in the same read is returned with it.
  while (got.find(want) == std::string::npos) {
    // Worked out anew each turn, so a server that sends a byte at a time cannot stretch the wait
    // past the deadline.
    long long left = deadline - MonotonicNowMs();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// Plays a board's side of an rlogin call: sends the opening, which is a zero byte and three fields
// each ended by a zero byte, then reads the reply and judges it by its first byte. The exit code
// is kExitOk only when the server let the caller in.
int Test(const CommandLine& cl, std::ostream& out) {
  if (cl.positional.size() != 4)
    throw UsageFailure("board test takes a BBS directory, a tag and HOST:PORT (sysx board --help)");
  std::string dir = TreeDir(cl);
  const std::string tag = cl.positional[2];
  std::vector<Board> boards = ReadBoards(dir);
  if (!FindBoard(boards, tag)) throw Failure("no board " + EscapeBytes(tag) + " in " + BoardsPath(dir));
  // The stored hash cannot give the password back, so it has to be given again here; without it
  // the field goes out empty.
  std::string secret = SecretOption(cl);
  std::string user = cl.Has("--user") ? cl.Value("--user") : "sysx board test";
  // The layout most board programs send: the password as the board's own
  // user, "[TAG]user" as the user on the server.
  std::string opening = std::string(1, '\0') + secret + '\0' + "[" + tag + "]" + user + '\0' + "ansi/38400" + '\0';
  std::string got;
  {
    pc::host::UniqueFd fd = Connect(cl.positional[3]);
    // One limit of 10 seconds for both reads, counted from after the connect.
    long long deadline = MonotonicNowMs() + 10000;
    WriteAll(fd.Get(), opening.data(), opening.size());
    // A refusal without "node " in it is read until the server closes or the deadline passes.
    got = ReadUntil(fd.Get(), "node ", deadline);
    got += ReadUntil(fd.Get(), "\r\n", deadline);
  }
  if (got.empty()) {
    out << "board " << tag << ": " << cl.positional[3] << " closed without an answer\n";
    return kExitFailed;
  }
  // got is not empty here, so dropping its first byte cannot throw. That byte is the verdict: in
  // rlogin a zero accepts the caller, and the text after anything else is taken as the reason.
  std::string text = Trim(got.substr(1));
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  if (got[0] != '\0') {
    out << "board " << tag << ": refused by " << cl.positional[3] << ": " << LogText(Trim(text)) << "\n";
    return kExitFailed;
  }
  out << "board " << tag << ": let in by " << cl.positional[3] << ": " << LogText(Trim(text)) << "\n";
  return kExitOk;
}

}  // namespace

// Help that was asked for goes to out with success; a bare "sysx board" gets the same text on err
// with the usage code. Failures thrown by the subcommands are left to RunSysx.
int CmdBoard(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandLine cl = ParseCommandLine(
      args, {"--secret", "--secret-file", "--from", "--max", "--name", "--tree", "--ssh-key", "--user"}, {"--json"});
  if (cl.help || cl.positional.empty()) {
    (cl.help ? out : err) << kBoardHelp;
    return cl.help ? kExitOk : kExitUsage;
  }
  const std::string& what = cl.positional[0];
  if (what == "add") return Add(cl, out, err);
  if (what == "list") return List(cl, out);
  if (what == "remove") return Remove(cl, out);
  if (what == "test") return Test(cl, out);
  throw UsageFailure("board " + EscapeBytes(what) + ": give add, list, remove or test (sysx board --help)");
}

}  // namespace sysx
