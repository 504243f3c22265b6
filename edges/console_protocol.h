// The console protocol: how a running door shows its local screen to the
// sysop's client elsewhere on the host, and takes the sysop's keys from it.
//
// A door serves its console on a Unix stream socket. Whoever connects says
// hello first; the door answers and, for a keyboard or a watching attacher,
// sends the whole screen at once and afterwards what changed.
//
// Version 1. Every message is
//   type     1 byte, a letter
//   length   2 bytes, little-endian: the payload's length (at most 65535)
//   payload  length bytes
// A reader passes over a message type it does not know, and over payload
// bytes after the fields it knows, so a later version can add both; the
// layouts of 'H' and 'E' stay as they are in every version.
//
// Attacher to door:
//   'H' hello    "VSTC", version (1), mode (1): 'K' the keyboard and the
//                screen, 'W' the screen only (watching), 'S' the status only
//   'K' key      ASCII (1), scan code (1): one BIOS key, as the PC's keyboard
//                gives it (an extended key has ASCII 0). Ignored from a watcher.
// Door to attacher:
//   'H' hello    "VSTC", version (1), the mode granted (1), columns (1),
//                rows (1)
//   'F' frame    cursor row (1), cursor column (1), both from 0, cursor shown
//                (1); then runs to the end of the payload: row (1), first
//                column (1), cell count (1), and that many cells of
//                character (1, code page 437) and attribute (1, the PC's)
//   'S' status   node (1), the door's start (8, Unix seconds, signed), the
//                caller's seconds left (4, signed), keyboard attached (1),
//                watchers attached (1), the caller's name (the rest, code
//                page 437); the door ends the connection after it
//   'R' reason   why the connection ends, as a code (1, EndReason): sent
//                just before the 'E' it explains, so that an attacher
//                acts on the code and shows the text
//   'E' end      why, as UTF-8 text (the rest); the door ends the connection
//                after it: the door has ended, the keyboard is held by
//                another attacher, another version, not the BBS's user, the
//                console's attachers at their cap
// All numbers are little-endian.
//
// 'R' came after the first doors of version 1, which send 'E' alone; it is
// a message type of its own, not a field of 'E', so that attachers and doors
// of either kind still understand each other. An 'E' without an 'R' before
// it has the reason Unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "edges/terminal.h"
#include "edges/unique_fd.h"

namespace pc::host::console {

constexpr uint8_t kVersion = 1;
constexpr char kMagic[4] = {'V', 'S', 'T', 'C'};
constexpr size_t kMaxPayload = 65535;

namespace msg {
constexpr char kHello = 'H', kKey = 'K', kFrame = 'F', kStatus = 'S', kReason = 'R', kEnd = 'E';
}  // namespace msg

enum class Mode : char { Keyboard = 'K', Watch = 'W', Status = 'S' };

// Why a door ends a connection. The numbers are the protocol's: new ones
// only ever come at the end, and a code an attacher does not know is taken
// as Unknown.
enum class EndReason : uint8_t {
  Unknown = 0,       // a door that sends no 'R'
  DoorEnded = 1,     // the door has ended: the attach is over, as it should be
  KeyboardHeld = 2,  // another attacher holds the keyboard
  OtherVersion = 3,  // the attacher speaks another version
  NotTheUser = 4,    // the attacher runs as another user than the door
  Full = 5,          // the console has as many attachers as it takes
};

// Appends one whole message to out.
void AppendMessage(std::string& out, char type, std::string_view payload);
// Appends the end of a connection: its reason, then its text.
void AppendEnd(std::string& out, EndReason why, std::string_view text);
EndReason ParseReason(std::string_view payload);

// Cuts whole messages out of what arrives on the socket, bytes at a time.
class MessageReader {
 public:
  void Feed(const char* data, size_t size) { buffer_.append(data, size); }
  // The next whole message, if one has arrived.
  bool Next(char& type, std::string& payload);
  size_t Buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

struct Hello {
  uint8_t version = kVersion;
  Mode mode = Mode::Watch;
  uint8_t columns = 0, rows = 0;  // in the door's answer only
};
std::string HelloPayload(const Hello& hello, bool answer);
std::optional<Hello> ParseHello(std::string_view payload, bool answer);
// An attacher's whole hello message, asking for mode.
std::string HelloMessage(Mode mode);

// The frame that brings a picture that showed `before` (null: nothing
// known yet, so the whole screen) to `now`. False when nothing changed.
bool FramePayload(const ScreenImage& now, const ScreenImage* before, std::string& payload);
// Applies a frame to the picture; false when the frame does not fit the
// screen (the picture is then left as far as it got).
bool ApplyFrame(std::string_view payload, ScreenImage& image);

struct Status {
  uint8_t node = 0;
  int64_t since = 0;  // Unix seconds
  int32_t secondsLeft = 0;
  bool keyboard = false;
  uint8_t watchers = 0;
  std::string callerName;  // code page 437
};
std::string StatusPayload(const Status& status);
std::optional<Status> ParseStatus(std::string_view payload);

// Connects a Unix stream socket to path, even one longer than a socket
// address holds (through the directory's descriptor). It never waits: a
// listener that has stopped taking connections (a stopped door, its queue
// full) fails at once with EAGAIN, as no listener at all fails with
// ECONNREFUSED or ENOENT. The socket it returns blocks as usual; none with
// errno set.
UniqueFd ConnectUnix(const std::string& path);
// The user id of the process at the other end of a connected Unix socket,
// and its process id; false when the system does not say.
bool PeerOf(int fd, uid_t& uid, pid_t& pid);
// Binds a Unix stream socket at path the same way. False with errno set.
bool BindUnix(int fd, const std::string& path);

}  // namespace pc::host::console
