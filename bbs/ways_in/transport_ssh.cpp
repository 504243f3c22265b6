#include "bbs/ways_in/transport_ssh.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/serve/boards.h"
#include "bbs/serve/node_request.h"
#include "bbs/serve/serve_log.h"
#include "bbs/tree/records.h"
#include "bbs/ways_in/transport_pump.h"
#include "edges/line_socket.h"

namespace sysx {

const char SshTransport::kKeyExchanges[] =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,diffie-hellman-group14-sha256";
const char SshTransport::kCiphers[] =
    "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";
const char SshTransport::kMacs[] =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
const char SshTransport::kHostKeyTypes[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";
const char SshTransport::kUserKeyTypes[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";
const char SshTransport::kLegacyKeyExchanges[] = "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";
const char SshTransport::kLegacyCiphers[] = "aes128-cbc,aes192-cbc,aes256-cbc,3des-cbc";
const char SshTransport::kLegacyMacs[] = "hmac-sha1";
const char SshTransport::kLegacyHostKeyTypes[] = "ssh-rsa";

namespace {

// ---- keys

struct KeyHolder {
  ssh_key key = nullptr;
  ~KeyHolder() {
    if (key != nullptr) ssh_key_free(key);
  }
};

// "SHA256:...", as ssh-keygen -l shows it.
std::string PublicFingerprint(ssh_key publicKey) {
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(publicKey, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0) return "";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  std::string fp = text != nullptr ? text : "";
  ssh_string_free_char(text);
  return fp;
}

std::string Fingerprint(ssh_key privateKey) {
  KeyHolder pub;
  if (ssh_pki_export_privkey_to_pubkey(privateKey, &pub.key) != SSH_OK) return "";
  return PublicFingerprint(pub.key);
}

// A new file with exactly these bytes and mode, or none at all; false when
// one is there already.
bool CreateFileExclusive(const std::string& path, const std::string& bytes, mode_t mode) {
  std::string temp = path + ".new" + std::to_string(::getpid());
  pc::host::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) throw Failure("cannot write " + temp + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd.Get(), mode) == 0 && WriteAll(fd.Get(), bytes.data(), bytes.size()) && ::fsync(fd.Get()) == 0;
  int e = errno;
  fd.Reset();
  if (!ok) {
    ::unlink(temp.c_str());
    throw Failure("cannot write " + temp + ": " + std::strerror(e));
  }
  // link(), not rename(): two boards started at once on one tree keep the
  // first key, and the second reads it.
  int r = ::link(temp.c_str(), path.c_str());
  e = errno;
  ::unlink(temp.c_str());
  if (r == 0) return true;
  if (e == EEXIST) return false;
  throw Failure("cannot write " + path + ": " + std::strerror(e));
}

void PrepareKeyDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Failure("cannot make " + dir + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0))
    throw Failure(dir + " is not a directory of this user's alone, where the SSH host key belongs");
}

void MakeHostKey(const std::string& path, bool rsa) {
  KeyHolder key;
  if (ssh_pki_generate(rsa ? SSH_KEYTYPE_RSA : SSH_KEYTYPE_ED25519, rsa ? 3072 : 0, &key.key) != SSH_OK)
    throw Failure(rsa ? "cannot make an RSA key" : "cannot make an Ed25519 key");
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key.key, nullptr, nullptr, nullptr, &text) != SSH_OK)
    throw Failure("cannot write the new SSH host key");
  std::string privateText = text;
  ssh_string_free_char(text);
  if (privateText.empty() || privateText.back() != '\n') privateText += '\n';
  KeyHolder pub;
  char* pubText = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key.key, &pub.key) != SSH_OK ||
      ssh_pki_export_pubkey_base64(pub.key, &pubText) != SSH_OK)
    throw Failure("cannot write the new SSH host key");
  std::string publicText = std::string(rsa ? "ssh-rsa " : "ssh-ed25519 ") + pubText + " sysx-host-key\n";
  ssh_string_free_char(pubText);
  if (CreateFileExclusive(path, privateText, 0600)) {
    ::unlink((path + ".pub").c_str());
    CreateFileExclusive(path + ".pub", publicText, 0644);
  }
}

}  // namespace

std::string DefaultSshHostKeyPath(const std::string& bbsDir) { return bbsDir + "/SSH/ssh_host_ed25519_key"; }

std::string LegacyRsaKeyPath(const std::string& hostKeyPath) {
  size_t slash = hostKeyPath.rfind('/');
  return (slash == std::string::npos ? std::string() : hostKeyPath.substr(0, slash + 1)) + "ssh_host_rsa_key";
}

namespace {

SshHostKey LoadHere(const std::string& path, bool makeIfMissing, bool rsa) {
  SshHostKey k;
  k.path = path;
  struct stat st {};
  if (makeIfMissing) {
    size_t slash = path.rfind('/');
    PrepareKeyDirectory(slash == std::string::npos ? std::string(".") : path.substr(0, slash));
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      MakeHostKey(path, rsa);
      k.made = true;
    }
  }
  {
    pc::host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Failure("cannot read the SSH host key " + path + ": " + std::strerror(errno));
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Failure("the SSH host key " + path + " is not a file");
    if ((st.st_mode & 077) != 0)
      throw Failure("the SSH host key " + path + " may be read by others; it must be this user's alone (chmod 600 " +
                    path + ")");
  }
  KeyHolder key;
  if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key.key) != SSH_OK)
    throw Failure("the SSH host key " + path + " cannot be read (a key with a passphrase cannot serve)");
  enum ssh_keytypes_e type = ssh_key_type(key.key);
  if (type != SSH_KEYTYPE_ED25519 && type != SSH_KEYTYPE_RSA && type != SSH_KEYTYPE_ECDSA_P256 &&
      type != SSH_KEYTYPE_ECDSA_P384 && type != SSH_KEYTYPE_ECDSA_P521)
    throw Failure("the SSH host key " + path + " is of a type that cannot serve (give an Ed25519, ECDSA or RSA key)");
  k.fingerprint = Fingerprint(key.key);
  k.rsa = type == SSH_KEYTYPE_RSA;
  return k;
}


}  // namespace

SshHostKey LoadSshHostKey(const std::string& path, bool makeIfMissing, bool rsa) {
  // What the helper says: "K", made, rsa, the fingerprint; or "F" and why.
  pc::host::UniqueFd answer, helper;
  if (!pc::host::Pipe(O_CLOEXEC, answer, helper)) throw Failure(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) throw Failure(std::string("cannot read the SSH host key: fork: ") + std::strerror(errno));
  if (pid == 0) {
    answer.Reset();
    std::string said;
    try {
      SshHostKey k = LoadHere(path, makeIfMissing, rsa);
      said = std::string("K") + (k.made ? "1" : "0") + (k.rsa ? "1" : "0") + k.fingerprint;
    } catch (const std::exception& e) {
      said = std::string("F") + e.what();
    }
    WriteAll(helper.Get(), said.data(), said.size());
    ::_exit(0);
  }
  helper.Reset();
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(answer.Get(), buf, sizeof buf)) != 0;) {
    if (n > 0) said.append(buf, size_t(n));
    else if (errno != EINTR) break;
  }
  answer.Reset();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (said.size() < 3 || said[0] != 'K') throw Failure(said.size() > 1 ? said.substr(1) : "cannot read the SSH host key " + path);
  SshHostKey k;
  k.path = path;
  k.made = said[1] == '1';
  k.rsa = said[2] == '1';
  k.fingerprint = said.substr(3);
  return k;
}

std::vector<std::string> ParseGuestNames(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = std::min(list.find(',', start), list.size());
    std::string name = Lower(list.substr(start, comma - start));
    if (!name.empty()) names.push_back(name);
    start = comma + 1;
  }
  return names;
}

const char* const kAccountNames[] = {"root", "admin", "administrator", "toor", "user", "test", "sysadmin",
                                     "operator", "support", "ubuntu", "debian", "pi", "oracle", "postgres",
                                     "mysql", "ftp", "www-data", "git", "nobody", nullptr};

std::vector<std::string> AccountNames(const std::string& passwd, const std::string& ownUser) {
  std::vector<std::string> names;
  for (const char* const* n = kAccountNames; *n != nullptr; ++n) names.push_back(*n);
  size_t start = 0;
  while (start < passwd.size()) {
    size_t end = std::min(passwd.find('\n', start), passwd.size());
    std::string line = passwd.substr(start, end - start);
    start = end + 1;
    // name:password:uid:...
    size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c1 == 0 || c2 == std::string::npos) continue;
    std::string uidText = line.substr(c2 + 1, line.find(':', c2 + 1) - c2 - 1);
    if (uidText.empty() || uidText.find_first_not_of("0123456789") != std::string::npos || uidText.size() > 9)
      continue;
    long uid = std::stol(uidText);
    if (uid < 1000 || uid == 65534) names.push_back(Lower(line.substr(0, c1)));
  }
  if (!ownUser.empty()) names.push_back(Lower(ownUser));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> ThisMachinesAccountNames() {
  std::string accounts;
  try {
    std::vector<uint8_t> bytes = ReadWholeFile("/etc/passwd");
    accounts.assign(bytes.begin(), bytes.end());
  } catch (const Failure&) {
    // No passwd to read (a container without one): the built-in list.
  }
  const struct passwd* me = ::getpwuid(::geteuid());
  return AccountNames(accounts, me != nullptr && me->pw_name != nullptr ? me->pw_name : "");
}

SshSysopKeys LoadSshSysopKeys(const std::string& path) {
  SshSysopKeys k;
  k.path = path;
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  std::string text(bytes.begin(), bytes.end());
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string where = path + " line " + std::to_string(number);
    size_t space = line.find_first_of(" \t");
    std::string type = line.substr(0, space);
    if (ssh_key_type_from_name(type.c_str()) == SSH_KEYTYPE_UNKNOWN)
      throw Failure(where + ": \"" + EscapeBytes(type.substr(0, 40)) +
                    "\" is not a key type; a line is TYPE KEY [COMMENT], and options before the key "
                    "(from=, command=, ...) are not honoured by serve: give the key alone");
    std::string rest = space == std::string::npos ? "" : Trim(line.substr(space));
    std::string base64 = rest.substr(0, rest.find_first_of(" \t"));
    KeyHolder key;
    if (base64.empty() ||
        ssh_pki_import_pubkey_base64(base64.c_str(), ssh_key_type_from_name(type.c_str()), &key.key) != SSH_OK)
      throw Failure(where + ": the " + type + " key cannot be read");
    k.keys.push_back(type + " " + base64);
  }
  if (k.keys.empty()) throw Failure(path + " holds no key (a line is TYPE KEY [COMMENT], as in authorized_keys)");
  return k;
}

void TakeWindow(int columns, int rows, CallerHints& hints) {
  bool told = columns > 0 && rows > 0 && columns <= 255 && rows <= 255;
  hints.columns = told ? columns : 80;
  hints.rows = told ? rows : 25;
}

namespace {

// ---- one caller's session

// Input for the door held while it does not read; beyond it, what the
// caller types is dropped as an overrun UART would (the socket pair's own
// buffer comes first).
constexpr size_t kInputLimit = 65536;

// Everything libssh calls back into, at one address for the whole call.
struct SshCall {
  ssh_bind bind = nullptr;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  ssh_channel channel = nullptr;
  ssh_server_callbacks_struct serverCallbacks{};
  ssh_channel_callbacks_struct channelCallbacks{};
  const std::vector<std::string>* guestNames = nullptr;
  const std::vector<std::string>* accountNames = nullptr;
  const SshSysopKeys* sysopKeys = nullptr;
  BoardBook* boards = nullptr;  // a door server's boards, or none
  bool failedBoard = false;     // a "[TAG]user" that did not prove its board

  bool authenticated = false, pty = false, shell = false;
  CallerHints hints;
  std::string refused;  // what the client asked for that it did not get, for the log

  // Once the door's line runs (in the pump's steps only).
  bool running = false;
  bool clientGone = false;
  std::string toDoor;

  ~SshCall() {
    if (event != nullptr) {
      if (session != nullptr) ssh_event_remove_session(event, session);
      ssh_event_free(event);
    }
    if (channel != nullptr) ssh_channel_free(channel);
    if (session != nullptr) {
      ssh_disconnect(session);
      ssh_free(session);
    }
    if (bind != nullptr) ssh_bind_free(bind);
  }

  bool Connected() const { return !clientGone && ssh_is_connected(session) != 0; }

  // sysopKey: the fingerprint of a sysop's key that signed this login, "" for
  // any other way in. The console answers only to that, and never under a
  // guest name: a sysop who logs in as "bbs" calls the board as a caller.
  void Authenticated(const char* user, const std::string& sysopKey = "") {
    authenticated = true;
    std::string name = user != nullptr ? user : "";
    bool guest = std::find(guestNames->begin(), guestNames->end(), Lower(name)) != guestNames->end();
    bool account = std::find(accountNames->begin(), accountNames->end(), Lower(name)) != accountNames->end();
    hints.nameHint = guest || account ? "" : name;
    hints.sysop = !sysopKey.empty() && !guest;
    hints.sysopKey = hints.sysop ? sysopKey : "";
  }

  // The fingerprint of key when it is one of the sysop's, else "".
  std::string SysopKey(ssh_key key) const {
    if (sysopKeys == nullptr || sysopKeys->keys.empty() || key == nullptr) return "";
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) return "";
    std::string offered = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + base64;
    ssh_string_free_char(base64);
    if (std::find(sysopKeys->keys.begin(), sysopKeys->keys.end(), offered) == sysopKeys->keys.end()) return "";
    return PublicFingerprint(key);
  }

  // A door server's board names its caller "[TAG]user" and proves itself
  // by its own key alone: nullptr when user names no board (or the tree
  // has none), else the tag and the name after it.
  std::unique_ptr<BoardOpening> BoardUser(const char* user) const {
    if (boards == nullptr || user == nullptr || boards->Current().empty()) return nullptr;
    auto o = std::make_unique<BoardOpening>(ReadBoardOpening("", user));
    return o->tag.empty() ? nullptr : std::move(o);
  }
  // What the board login answers to a key: SSH_AUTH_SUCCESS once the key
  // is the board's (asked, or signed with), else SSH_AUTH_DENIED.
  int BoardKey(const BoardOpening& o, ssh_key key, char state) {
    const Board* b = FindBoard(boards->Current(), o.tag);
    char* base64 = nullptr;
    std::string offered;
    if (key != nullptr && ssh_pki_export_pubkey_base64(key, &base64) == SSH_OK) {
      offered = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + base64;
      ssh_string_free_char(base64);
    }
    bool match = b != nullptr && !b->sshKey.empty() && offered == b->sshKey;
    if (state == SSH_PUBLICKEY_STATE_NONE && match) return SSH_AUTH_SUCCESS;
    if (state != SSH_PUBLICKEY_STATE_VALID || !match) {
      failedBoard = true;
      return SSH_AUTH_DENIED;
    }
    authenticated = true;
    hints.nameHint = o.user;
    hints.tag = hints.board = b->tag;
    hints.boardName = b->name;
    hints.boardTree = b->tree;
    return SSH_AUTH_SUCCESS;
  }

  // The session's callbacks point here from now on; it answers without
  // blocking, as the waits below poll for it.
  void HearSession() {
    ssh_callbacks_init(&serverCallbacks);
    serverCallbacks.userdata = this;
    serverCallbacks.auth_none_function = AuthNone;
    serverCallbacks.auth_password_function = AuthPassword;
    serverCallbacks.auth_pubkey_function = AuthPublicKey;
    serverCallbacks.channel_open_request_session_function = OpenSession;
    ssh_set_server_callbacks(session, &serverCallbacks);
    ssh_set_message_callback(session, OnMessage, this);
    ssh_set_blocking(session, 0);
  }

  static SshCall* Of(void* userdata) { return static_cast<SshCall*>(userdata); }

  // Every way of logging in is the guest login.
  static int AuthNone(ssh_session, const char* user, void* ud) {
    // A client tries "none" first: a board with sysop keys turns it down,
    // so that a sysop's client goes on to offer its key (a caller's still
    // gets in by a key, a password, or keyboard-interactive with no question).
    if (Of(ud)->sysopKeys != nullptr && !Of(ud)->sysopKeys->keys.empty()) return SSH_AUTH_DENIED;
    if (Of(ud)->BoardUser(user)) return SSH_AUTH_DENIED;
    Of(ud)->Authenticated(user);
    return SSH_AUTH_SUCCESS;
  }
  static int AuthPassword(ssh_session, const char* user, const char*, void* ud) {
    if (Of(ud)->BoardUser(user)) {
      Of(ud)->failedBoard = true;
      return SSH_AUTH_DENIED;
    }
    Of(ud)->Authenticated(user);
    return SSH_AUTH_SUCCESS;
  }
  static int AuthPublicKey(ssh_session, const char* user, ssh_key key, char state, void* ud) {
    if (auto board = Of(ud)->BoardUser(user)) return Of(ud)->BoardKey(*board, key, state);
    // Asked whether a key would do: yes. Signed with it: in, and a sysop's
    // key proved by its signature is the sysop.
    if (state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
    if (state != SSH_PUBLICKEY_STATE_VALID) return SSH_AUTH_DENIED;
    Of(ud)->Authenticated(user, Of(ud)->SysopKey(key));
    return SSH_AUTH_SUCCESS;
  }
  // What the callbacks above do not take comes here: keyboard-interactive is
  // let in without a question; everything else (forwarding, other channel
  // kinds) gets libssh's refusal.
  static int OnMessage(ssh_session, ssh_message message, void* ud) {
    if (ssh_message_type(message) == SSH_REQUEST_AUTH &&
        ssh_message_subtype(message) == SSH_AUTH_METHOD_INTERACTIVE && !Of(ud)->BoardUser(ssh_message_auth_user(message))) {
      Of(ud)->Authenticated(ssh_message_auth_user(message));
      ssh_message_auth_reply_success(message, 0);
      return 0;
    }
    if (ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN) Of(ud)->refused = "a forwarded connection";
    if (ssh_message_type(message) == SSH_REQUEST_GLOBAL) Of(ud)->refused = "port forwarding";
    return 1;
  }

  // One session channel per call; another is refused, so a client that
  // opens channels without end holds nothing.
  static ssh_channel OpenSession(ssh_session session, void* ud) {
    SshCall* c = Of(ud);
    if (!c->authenticated || c->channel != nullptr) return nullptr;
    c->channel = ssh_channel_new(session);
    if (c->channel == nullptr) return nullptr;
    ssh_callbacks_init(&c->channelCallbacks);
    c->channelCallbacks.userdata = c;
    c->channelCallbacks.channel_pty_request_function = PtyRequest;
    c->channelCallbacks.channel_shell_request_function = ShellRequest;
    c->channelCallbacks.channel_exec_request_function = ExecRequest;
    c->channelCallbacks.channel_subsystem_request_function = SubsystemRequest;
    c->channelCallbacks.channel_env_request_function = EnvRequest;
    c->channelCallbacks.channel_pty_window_change_function = WindowChange;
    c->channelCallbacks.channel_data_function = Data;
    c->channelCallbacks.channel_eof_function = Eof;
    c->channelCallbacks.channel_close_function = Close;
    ssh_set_channel_callbacks(c->channel, &c->channelCallbacks);
    return c->channel;
  }

  static int PtyRequest(ssh_session, ssh_channel, const char* term, int width, int height, int, int, void* ud) {
    SshCall* c = Of(ud);
    if (c->pty || c->shell) return -1;
    c->pty = true;
    c->hints.terminalType = term != nullptr ? term : "";
    TakeWindow(width, height, c->hints);
    return 0;
  }
  static int ShellRequest(ssh_session, ssh_channel, void* ud) {
    SshCall* c = Of(ud);
    if (c->shell) return 1;
    if (!c->pty) {
      c->refused = "a shell without a terminal";
      return 1;
    }
    c->shell = true;
    return 0;
  }
  static int ExecRequest(ssh_session, ssh_channel, const char*, void* ud) {
    Of(ud)->refused = "a command";
    return 1;
  }
  static int SubsystemRequest(ssh_session, ssh_channel, const char* name, void* ud) {
    Of(ud)->refused = std::string("the subsystem ") + (name != nullptr ? name : "?");
    return 1;
  }
  // The client's locale (LANG, LC_*) helps choose the caller's characters,
  // as a telnet client's NEW-ENVIRON does.
  static int EnvRequest(ssh_session, ssh_channel, const char* name, const char* value, void* ud) {
    SshCall* c = Of(ud);
    if (c->shell || name == nullptr || value == nullptr || c->hints.environment.size() >= 32 ||
        std::strlen(name) > 64 || std::strlen(value) > 256)
      return 1;
    c->hints.environment.emplace_back(name, value);
    return 0;
  }
  // The door's screen is 80x25 whatever the caller's window: a change is
  // taken and goes no further.
  static int WindowChange(ssh_session, ssh_channel, int width, int height, int, int, void* ud) {
    SshCall* c = Of(ud);
    if (!c->running) TakeWindow(width, height, c->hints);
    return 0;
  }
  static int Data(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* ud) {
    SshCall* c = Of(ud);
    if (c->running && !isStderr) {
      size_t room = kInputLimit > c->toDoor.size() ? kInputLimit - c->toDoor.size() : 0;
      c->toDoor.append(static_cast<const char*>(data), std::min<size_t>(len, room));
    }
    return int(len);
  }
  // The end of the caller's keys (a script piped into ssh -tt) is not the
  // end of the call: the door's output still goes to the caller, as a shell
  // behind sshd keeps writing, until the client closes.
  static void Eof(ssh_session, ssh_channel, void*) {}
  static void Close(ssh_session, ssh_channel, void* ud) { Of(ud)->clientGone = true; }
};

// The door's end of the line and the SSH session, joined.
class SshStream : public PumpedStream {
 public:
  explicit SshStream(std::unique_ptr<SshCall> call) : PumpedStream(call->hints), call_(std::move(call)) {
    call_->running = true;
    Start();
  }
  ~SshStream() override { Finish(); }

 private:
  // The door sends at its line's pace, often a character at a time; each
  // SSH packet costs a MAC, a cipher pass and a system call on both ends,
  // so what comes within kGatherMs (about eleven characters' time at
  // 115200) goes out as one packet. Longer gathers cost the caller a share
  // of the line: 5 ms gave 99.0%, 1 ms 99.5-99.7%.
  static constexpr int kGatherMs = 1;
  static constexpr size_t kPacketBytes = 4096;

  bool Writing() const { return (ssh_get_poll_flags(call_->session) & SSH_WRITE_PENDING) != 0; }

  int Want(std::vector<pollfd>& fds) override {
    SshCall& c = *call_;
    const bool writing = Writing();
    fds.push_back({ssh_get_fd(c.session), short(POLLIN | (writing ? POLLOUT : 0)), 0});
    if (ending_) return int(std::max(0LL, endAt_ - MonotonicNowMs()));
    uint32_t window = ssh_channel_window_size(c.channel);
    room_ = std::min<size_t>(window > out_.size() ? window - out_.size() : 0, kPacketBytes - out_.size());
    // The door's output is taken only as the client can take it, so a
    // caller who stops reading holds the door back instead of filling
    // this process.
    farEvents_ = short((!writing && room_ > 0 ? POLLIN : 0) | (c.toDoor.empty() ? 0 : POLLOUT));
    fds.push_back({farEvents_ != 0 ? FarFd() : -1, farEvents_, 0});
    return out_.empty() || writing ? -1 : int(std::max(0LL, gatheredAt_ + kGatherMs - MonotonicNowMs()));
  }

  bool Step(const pollfd* p) override {
    SshCall& c = *call_;
    if (ending_) return Ending(p[0].revents);
    if (p[0].revents) ssh_event_dopoll(c.event, 0);
    if (!c.Connected()) {
      // The caller went: the door sees its carrier drop.
      CloseFar();
      if (ssh_channel_is_open(c.channel)) ssh_channel_close(c.channel);
      return false;
    }
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && (farEvents_ & POLLIN)) {
      char buf[kPacketBytes];
      ssize_t n = ::recv(FarFd(), buf, room_, MSG_DONTWAIT);
      if (n > 0) {
        if (out_.empty()) gatheredAt_ = MonotonicNowMs();
        out_.append(buf, size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return EndSession();
      }
    }
    if (!out_.empty() && !Writing() && (out_.size() >= kPacketBytes || MonotonicNowMs() >= gatheredAt_ + kGatherMs)) {
      if (ssh_channel_write(c.channel, out_.data(), uint32_t(out_.size())) < 0) {
        CloseFar();
        if (ssh_channel_is_open(c.channel)) ssh_channel_close(c.channel);
        return false;
      }
      out_.clear();
    }
    if (!SendSome(FarFd(), c.toDoor)) return EndSession();
    return true;
  }

  // The door and the dialog are done: the shell ends as a shell does (its
  // exit status, end of data, close), what is still to be sent goes, and
  // the client is given a moment to close its side first.
  bool EndSession() {
    SshCall& c = *call_;
    CloseFar();
    if (!out_.empty()) ssh_channel_write(c.channel, out_.data(), uint32_t(out_.size()));
    ssh_channel_request_send_exit_status(c.channel, 0);
    ssh_channel_send_eof(c.channel);
    ssh_channel_close(c.channel);
    ending_ = true;
    endAt_ = MonotonicNowMs() + kGraceMs - 500;
    return c.Connected();
  }

  // One step of the session's end; false once it is over.
  bool Ending(short revents) {
    if (MonotonicNowMs() >= endAt_) return false;
    if (revents) ssh_event_dopoll(call_->event, 0);
    return call_->Connected();
  }

  std::unique_ptr<SshCall> call_;
  std::string out_;  // the door's bytes gathered for the next packet
  long long gatheredAt_ = 0;
  size_t room_ = 0;
  short farEvents_ = 0;
  bool ending_ = false;
  long long endAt_ = 0;
};

bool SetBindOption(ssh_bind bind, ssh_bind_options_e option, const void* value) {
  return ssh_bind_options_set(bind, option, value) == SSH_OK;
}

// What libssh says (at the level it is set to), as every line on serve's
// standard error reads.
void SshLog(int priority, const char* function, const char* text, void* userdata) {
  (void)priority;
  (void)function;
  (void)userdata;
  StampedError(std::string("sysx: ssh: ") + (text ? text : ""));
}

std::string WithLegacy(const char* list, const char* legacy, bool on) {
  return on ? std::string(list) + "," + legacy : std::string(list);
}

// libssh tells the host key algorithm a key exchange chose only in its
// debug log ("Negotiated kex,hostkey,cipher,..."), so that log is read
// while the key exchange runs.
void TakeNegotiated(int, const char*, const char* buffer, void* userdata) {
  static const char kNegotiated[] = "Negotiated ";
  if (const char* at = std::strstr(buffer, kNegotiated); at != nullptr)
    static_cast<std::string*>(userdata)->assign(at + sizeof kNegotiated - 1);
}

class NegotiationLog {
 public:
  explicit NegotiationLog(std::string& into) : level_(ssh_get_log_level()) {
    ssh_set_log_userdata(&into);
    ssh_set_log_callback(TakeNegotiated);
    ssh_set_log_level(SSH_LOG_DEBUG);
  }
  ~NegotiationLog() {
    ssh_set_log_level(level_);
    ssh_set_log_callback(SshLog);
    ssh_set_log_userdata(nullptr);
  }
  NegotiationLog(const NegotiationLog&) = delete;
  NegotiationLog& operator=(const NegotiationLog&) = delete;

 private:
  int level_;
};

std::string Text(const char* s) { return s != nullptr ? s : "?"; }

// One of the two directions' algorithms, or both when they differ.
std::string BothWays(const char* in, const char* out) {
  return Text(in) == Text(out) ? Text(in) : Text(in) + " in, " + Text(out) + " out";
}

// The client's version and what the key exchange chose, for the log.
std::string ConnectionText(ssh_session session, const std::string& negotiated) {
  std::string hostKey;
  if (size_t comma = negotiated.find(','); comma != std::string::npos)
    hostKey = negotiated.substr(comma + 1, negotiated.find(',', comma + 1) - comma - 1);
  return "SSH client " + Text(ssh_get_clientbanner(session)) + ", key exchange " + Text(ssh_get_kex_algo(session)) +
         (hostKey.empty() ? "" : ", host key " + hostKey) + ", cipher " +
         BothWays(ssh_get_cipher_in(session), ssh_get_cipher_out(session)) + ", MAC " +
         BothWays(ssh_get_hmac_in(session), ssh_get_hmac_out(session));
}

// The bind owns the key once it is set; this process, an SSH caller's
// opening, is the only kind that reads it.
bool TakeHostKey(ssh_bind bind, const SshHostKey& k) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(k.path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return false;
  if (SetBindOption(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key)) return true;
  ssh_key_free(key);
  return false;
}

// The algorithms the board offers (the legacy ones after them when the
// sysop allowed those); no configuration file of the machine's is read.
bool OfferAlgorithms(ssh_bind bind, bool legacy) {
  int no = 0;
  const std::string kex = WithLegacy(SshTransport::kKeyExchanges, SshTransport::kLegacyKeyExchanges, legacy);
  const std::string ciphers = WithLegacy(SshTransport::kCiphers, SshTransport::kLegacyCiphers, legacy);
  const std::string macs = WithLegacy(SshTransport::kMacs, SshTransport::kLegacyMacs, legacy);
  const std::string hostKeyTypes = WithLegacy(SshTransport::kHostKeyTypes, SshTransport::kLegacyHostKeyTypes, legacy);
  return SetBindOption(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) &&
         SetBindOption(bind, SSH_BIND_OPTIONS_KEY_EXCHANGE, kex.c_str()) &&
         SetBindOption(bind, SSH_BIND_OPTIONS_CIPHERS_C_S, ciphers.c_str()) &&
         SetBindOption(bind, SSH_BIND_OPTIONS_CIPHERS_S_C, ciphers.c_str()) &&
         SetBindOption(bind, SSH_BIND_OPTIONS_HMAC_C_S, macs.c_str()) &&
         SetBindOption(bind, SSH_BIND_OPTIONS_HMAC_S_C, macs.c_str()) &&
         SetBindOption(bind, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, hostKeyTypes.c_str()) &&
         SetBindOption(bind, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, SshTransport::kUserKeyTypes);
}

// A client that gave its version is named when it fails: a sysop sees
// which program could not agree.
std::string ClientNamed(ssh_session session) {
  const char* banner = ssh_get_clientbanner(session);
  return banner != nullptr ? std::string(" (SSH client ") + banner + ")" : std::string();
}

// A session accepted on the caller's socket, taken on to its shell by the
// login's deadline; each step false with `why` when the caller went or
// was refused.
class SshOpening {
 public:
  SshOpening(SshCall& call, int fd, long long deadlineMs, std::string& why)
      : call_(call), fd_(fd), deadlineMs_(deadlineMs), why_(why) {}

  bool ExchangeKeys() {
    std::string negotiated;
    NegotiationLog log(negotiated);
    for (;;) {
      int rc = ssh_handle_key_exchange(call_.session);
      if (rc == SSH_OK) break;
      if (rc != SSH_AGAIN) {
        // A peer that closed is a socket error to libssh, worded with
        // whatever errno held then, or with no words at all.
        std::string error = ssh_get_error(call_.session);
        bool gone = error.empty() || error.rfind("Socket error", 0) == 0;
        why_ = (gone ? std::string("went during the key exchange") : "key exchange failed: " + error) +
               ClientNamed(call_.session);
        return false;
      }
      if (!Wait("the key exchange")) {
        why_ += ClientNamed(call_.session);
        return false;
      }
    }
    call_.hints.connection = ConnectionText(call_.session, negotiated);
    // The bind's copies of the host keys go with it once the keys are
    // exchanged; libssh keeps the session's own and offers no way to drop
    // it.
    ssh_bind_free(call_.bind);
    call_.bind = nullptr;
    return true;
  }

  // Every way of logging in is offered; the session's events from here on
  // are the login's and the channel's.
  bool OfferLogins() {
    ssh_set_auth_methods(call_.session, SSH_AUTH_METHOD_NONE | SSH_AUTH_METHOD_PASSWORD |
                                            SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_INTERACTIVE);
    call_.event = ssh_event_new();
    if (call_.event == nullptr || ssh_event_add_session(call_.event, call_.session) != SSH_OK) {
      why_ = "cannot poll the SSH session";
      return false;
    }
    return true;
  }

  // The login and the channel's requests, until the client asks for a shell.
  bool AwaitShell(NodeAsker* asker) {
    while (!call_.shell) {
      ssh_event_dopoll(call_.event, 0);
      if (call_.shell) break;
      bool going = !call_.Connected() || !Wait(call_.authenticated ? "the terminal's setup" : "the login");
      if (going && call_.failedBoard) {
        // A board's tag with a key that is not the board's counts against
        // the address as a wrong password does.
        if (asker) asker->TellFailedLogin();
        why_ = "refused a board's login: a key that is not its own; " + why_;
      }
      if (!call_.Connected()) {
        why_ += call_.refused.empty()
                    ? (call_.authenticated ? "went before asking for a terminal" : "went before logging in")
                    : "refused " + call_.refused + "; went";
        return false;
      }
      if (going) return false;
    }
    return true;
  }

 private:
  // Waits up to a second for the socket to be read or written, as the
  // session asks; false once the login's time is up.
  bool Wait(const char* during) {
    long long left = deadlineMs_ - MonotonicNowMs();
    if (left <= 0) {
      why_ = std::string("login time-out during ") + during +
             (call_.refused.empty() ? "" : " (refused " + call_.refused + ")");
      return false;
    }
    bool writing = (ssh_get_poll_flags(call_.session) & SSH_WRITE_PENDING) != 0;
    pollfd p{fd_, short(POLLIN | (writing ? POLLOUT : 0)), 0};
    ::poll(&p, 1, int(std::min<long long>(left, 1000)));
    return true;
  }

  SshCall& call_;
  const int fd_;
  const long long deadlineMs_;
  std::string& why_;
};

}  // namespace

void SshTransport::AllowLegacy(SshHostKey rsaKey) {
  legacy_ = true;
  if (!IsRsaKey(hostKey_)) rsaKey_ = std::move(rsaKey);
}

SshTransport::SshTransport(const std::string& where, SshHostKey hostKey, std::vector<std::string> guestNames,
                           std::vector<std::string> accountNames, SshSysopKeys sysopKeys)
    : hostKey_(std::move(hostKey)),
      guestNames_(std::move(guestNames)),
      accountNames_(std::move(accountNames)),
      sysopKeys_(std::move(sysopKeys)) {
  ssh_set_log_callback(SshLog);
  Listen(where, "--ssh");
}

void SshTransport::ServeBoards(const std::string& bbsDir) { boards_ = std::make_unique<BoardBook>(bbsDir); }

SshTransport::~SshTransport() = default;

std::unique_ptr<CallerStream> SshTransport::Open(pc::host::UniqueFd accepted, const std::string& peer,
                                                 long long deadlineMs, std::string& why) {
  const int fd = accepted.Get();
  auto call = std::make_unique<SshCall>();
  call->guestNames = &guestNames_;
  call->accountNames = &accountNames_;
  call->sysopKeys = &sysopKeys_;
  call->boards = boards_.get();
  call->hints.way = kSshWay.word;
  call->hints.peer = peer;
  pc::host::PrepareLineSocket(fd);

  call->bind = ssh_bind_new();
  if (call->bind == nullptr || !TakeHostKey(call->bind, hostKey_) ||
      (!rsaKey_.path.empty() && !TakeHostKey(call->bind, rsaKey_))) {
    why = "cannot take up the SSH host key";
    return nullptr;
  }
  if (!OfferAlgorithms(call->bind, legacy_)) {
    why = std::string("cannot set up SSH: ") + ssh_get_error(call->bind);
    return nullptr;
  }
  call->session = ssh_new();
  if (call->session == nullptr || ssh_bind_accept_fd(call->bind, call->session, fd) != SSH_OK) {
    why = std::string("cannot start SSH: ") + (call->session ? ssh_get_error(call->session) : "no memory");
    return nullptr;
  }
  // The session owns fd from here, and closes it as it is freed.
  [[maybe_unused]] int sessions = accepted.Release();
  call->HearSession();
  SshOpening opening(*call, fd, deadlineMs, why);
  if (!opening.ExchangeKeys() || !opening.OfferLogins() || !opening.AwaitShell(asker_)) return nullptr;
  try {
    return std::make_unique<SshStream>(std::move(call));
  } catch (const Failure& f) {
    why = f.what();
    return nullptr;
  }
}

}  // namespace sysx
