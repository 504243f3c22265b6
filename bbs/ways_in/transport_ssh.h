// SSH callers, on libssh's server side. A BBS over SSH is a guest login:
// every way of logging in is taken, whatever the password, and the user
// name is the caller's name unless it is one of the board's generic ones.
// A caller gets a shell on a pseudo-terminal and nothing else: no command,
// no subsystem, no forwarding. The key exchange, the login and the
// terminal's requests all happen within the login time-out, counted from
// the TCP connection; then a thread of the caller's process carries the
// session's bytes to and from the door's end of a socket pair.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bbs/ways_in/transport.h"

namespace sysx {

class BoardBook;

// The key serve proves itself with.
// A host key as serve knows it: where it is and what it is, never the
// private key itself, which serve's process never holds (a process of its
// own checks the key) and each SSH caller's opening reads from path.
struct SshHostKey {
  std::string path;
  std::string fingerprint;  // "SHA256:...", as ssh-keygen -l and a client's first-call question show it
  bool made = false;        // made at this start
  bool rsa = false;         // an RSA key
};

// The tree's own host key: DIR/SSH/ssh_host_ed25519_key.
std::string DefaultSshHostKeyPath(const std::string& bbsDir);
// The RSA key that --ssh-legacy adds: ssh_host_rsa_key beside the host key.
std::string LegacyRsaKeyPath(const std::string& hostKeyPath);
// Reads the key at path. With makeIfMissing and no key there yet, makes an
// Ed25519 key (or with rsa an RSA key of 3072 bits) first (its directory
// made or kept as one only this user may enter, the key 0600, its public
// half beside it as PATH.pub). A key that others may read, or one that
// libssh cannot use as a host key, is refused with a Failure that says so.
// The key is read in a process of its own, which ends with it.
SshHostKey LoadSshHostKey(const std::string& path, bool makeIfMissing, bool rsa = false);
inline bool IsRsaKey(const SshHostKey& key) { return key.rsa; }

// "bbs,guest,new": user names for which the caller is asked the name.
std::vector<std::string> ParseGuestNames(const std::string& list);

// User names that name an account, not a person: a client that logs in as
// its user's account name by default, or a scanner trying "root", would
// put that name on the bulletin. For them the name is asked, as for a
// guest name: kAccountNames, every account in passwd (/etc/passwd on a
// real machine) with a uid below 1000 or of nobody (65534), and ownUser,
// the user serve runs as. In lower case.
extern const char* const kAccountNames[];
std::vector<std::string> AccountNames(const std::string& passwd, const std::string& ownUser);
// The same for this machine: /etc/passwd and serve's own user.
std::vector<std::string> ThisMachinesAccountNames();

// The sysop's keys (--ssh-sysop-keys, an authorized_keys file): a caller
// who logs in with one of them, under a name that is not a guest name, gets
// the sysop's console instead of the door. Each key as "TYPE BASE64".
struct SshSysopKeys {
  std::string path;
  std::vector<std::string> keys;
};
// Reads an authorized_keys file: "TYPE BASE64 [COMMENT]" lines, "#"
// comments. A line with options before its key (from=, command=, ...) is
// refused: serve would not honour them, and a sysop who wrote them means
// the key to be held to them. Throws Failure naming the line.
SshSysopKeys LoadSshSysopKeys(const std::string& path);

// The window a terminal told, as the door's caller has it: 0 (not told) or
// beyond 255 either way is taken as 80x25.
void TakeWindow(int columns, int rows, CallerHints& hints);

class SshTransport : public ListeningTransport {
 public:
  // What the board's server offers. No algorithm weaker than what a current
  // OpenSSH client offers by default; libssh's own configuration files are
  // not read, so these lists are the whole offer.
  static const char kKeyExchanges[];
  static const char kCiphers[];
  static const char kMacs[];
  static const char kHostKeyTypes[];
  static const char kUserKeyTypes[];
  // What --ssh-legacy adds, for the BBS terminal programs that offer
  // nothing newer: CBC ciphers, SHA-1 key exchange and MAC, and ssh-rsa
  // (an RSA host key signing with SHA-1). Each is weak against an attacker
  // on the path, so they come last and only when the sysop asks.
  static const char kLegacyKeyExchanges[];
  static const char kLegacyCiphers[];
  static const char kLegacyMacs[];
  static const char kLegacyHostKeyTypes[];

  // Listens on where (HOST:PORT), the value of --ssh. The caller is asked
  // the name for a user name among askNames (the guest names and the
  // account names); sysopKeys may be empty.
  SshTransport(const std::string& where, SshHostKey hostKey, std::vector<std::string> guestNames,
               std::vector<std::string> accountNames = {}, SshSysopKeys sysopKeys = {});
  ~SshTransport() override;

  // Offers the legacy algorithms too, with rsaKey as a second host key
  // where the host key is not RSA itself.
  void AllowLegacy(SshHostKey rsaKey);

  // A door server's boards, from the tree in bbsDir, may log in with their
  // own keys under "[TAG]user".
  void ServeBoards(const std::string& bbsDir);

  const WayIn& Entry() const override { return kSshWay; }
  // Nothing reaches an SSH client before the key exchange.
  // Whose caller it is (a board's, or the sysop, who needs no node) is known
  // only once the login is done.
  bool TakesNodeAfterOpening() const override { return true; }
  std::unique_ptr<CallerStream> Open(pc::host::UniqueFd accepted, const std::string& peer, long long deadlineMs,
                                     std::string& why) override;

 private:
  SshHostKey hostKey_;
  std::vector<std::string> guestNames_, accountNames_;
  SshSysopKeys sysopKeys_;
  bool legacy_ = false;
  SshHostKey rsaKey_;  // the second host key, when legacy_ and the first is not RSA
  std::unique_ptr<BoardBook> boards_;
};

}  // namespace sysx
