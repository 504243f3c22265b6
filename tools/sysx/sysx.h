// sysx: a stand-in for the System/X BBS. It writes and reads the BBS's three
// files (node configuration, drop file, last-call log) byte for byte as the
// door expects them, and hosts telnet callers, running the door for each.
//
// Every command is a function of its arguments and two streams, so tests run
// them in-process; main() only passes argv through.
#pragma once

#include <cstdint>
#include <ctime>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "door/session/bbs_records.h"

namespace pc::host::console {
class MessageReader;
}

namespace sysx {

// Exit codes of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // bad file, bad value, I/O failure
constexpr int kExitUsage = 2;   // bad command line

// A command that cannot go on throws this; RunSysx prints "sysx: <what>".
struct Failure : std::runtime_error {
  int code;
  Failure(const std::string& what, int exitCode = kExitFailed) : std::runtime_error(what), code(exitCode) {}
};
struct UsageFailure : Failure {
  explicit UsageFailure(const std::string& what) : Failure(what, kExitUsage) {}
};

// The whole program: args without argv[0].
int RunSysx(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

int CmdInit(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdShow(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdSet(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdAddCall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdServe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdAttach(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdNodes(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdDoor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdBoard(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// ---- the doors' consoles

// DIR/CONSOLE: the directory of the running doors' console sockets, which
// only the BBS's user may enter.
std::string ConsoleDir(const std::string& bbsDir);
// The console socket of the door on a node: DIR/CONSOLE/node<n>.sock.
std::string ConsoleSocket(const std::string& bbsDir, int node);
// A node number 1 to 255 from the command line; UsageFailure otherwise.
int ParseNode(const std::string& text);
// Reads from a door's console until one whole message has come, or the
// deadline (MonotonicNowMs). False at the end of the connection or the
// deadline.
bool ReadConsoleMessage(int fd, pc::host::console::MessageReader& in, char& type, std::string& payload,
                        long long deadlineMs);

// Milliseconds of CLOCK_MONOTONIC, the clock of every time-out and deadline
// in sysx (defined with the telnet caller's, which uses it most).
long long MonotonicNowMs();

// ---- files

// Whole file as bytes; throws Failure naming the file when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
// Replaces the file at path whole with bytes, as the door replaces its drop
// file (pc::ReplaceFile): a reader sees the old file or the whole new one; a
// symbolic link stays one and its target is written; a file with hard links,
// or one whose owner this process may not give a copy, is written in place,
// keeping its names, owner and mode. A directory that takes no new file is
// a Failure ("cannot write PATH: Permission denied"), not written through.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);
// For sysx init, which makes several new files that should all appear or
// none: each written to a temporary file beside its place, then the renames
// (each removes its temporary file when it fails).
std::string WriteTempBeside(const std::string& path, const std::vector<uint8_t>& bytes);
void CommitTemp(const std::string& tmp, const std::string& path);
// ASCII letters in lower case, every other byte as it is.
std::string Lower(std::string s);
// Without the spaces and tabs at either end.
std::string Trim(const std::string& s);
// Writes all of data to fd, again after a signal; false when a write fails.
bool WriteAll(int fd, const void* data, size_t size);
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Absolute form of a host path, without a trailing slash (the path need not
// exist; "." and ".." are folded).
std::string AbsolutePath(const std::string& path);

// Which of the three records a file holds, from its name (CONFIG.*,
// SXDOOR.*, LASTCALL.DAT, any case) or from "config"/"dropfile"/"lastcall".
const door::RecordLayout* LayoutByName(const std::string& typeName);
const door::RecordLayout* LayoutForFile(const std::string& path);

// ---- fields

const door::RecordField* FindField(const door::RecordLayout& layout, const std::string& name);
// The text of a counted string with every byte that is not printable ASCII,
// and the backslash and double quote, written as \xNN, \\ and \".
std::string EscapeBytes(const std::string& bytes);
// The reverse of EscapeBytes for \xNN, \\ and \"; other backslashes stay.
std::string UnescapeBytes(const std::string& text);
// Parses a value for a field and stores it at the field's offset. Throws
// Failure naming the field and its limit when the value does not fit.
void AssignField(uint8_t* rec, const door::RecordField& f, const std::string& value);
// A field's value as text: counted strings quoted and escaped, numbers in
// decimal.
std::string FieldText(const uint8_t* rec, size_t recSize, const door::RecordField& f);

// ---- the last-call log

struct CallEntry {
  std::string name, group, timeOn, timeOff, baud;
  bool wantedChat = false, chatSysop = false, lostCarrier = false;
  bool uploaded = false, downloaded = false, readMessages = false;
  int16_t uploads = 0, downloads = 0;
};

// "W", "C", "L", "U", "D", "R" in any order and case, "-" as a place holder;
// throws Failure for any other character.
void ParseActions(const std::string& letters, CallEntry& entry);
// The six action characters as the bulletin shows them, e.g. "-C--DR".
std::string ActionText(const door::LastCallRecord& rec);
// One 170-byte record; throws Failure when a text is longer than its field.
std::array<uint8_t, door::kCallRecordSize> EncodeCall(const CallEntry& entry);
// Appends one record to DIR/DATA/LASTCALL.DAT (creating DATA and the log as
// needed) under a lock, so callers ending at once each get their record,
// and syncs it. A log beyond the tree's max-calls loses its oldest whole
// records, all at once (the file is replaced). Refuses a log that is not a
// whole number of records.
void AppendCall(const std::string& bbsDir, const CallEntry& entry);
// "h:mmam" / "h:mmpm", the way the BBS writes times into the log.
std::string ClockText(const std::tm& t);
std::string ClockText(std::time_t when);
// A line speed as the log's speed text, so that it reads right in the
// bulletin's column of kBulletinSpeedWidth characters: "38400", "115k".
constexpr size_t kBulletinSpeedWidth = 5;
std::string SpeedText(int32_t baud);

// ---- the tree's own settings

// DIR/SYSX.CFG, written by sysx init: lines "name = value", "#" comments.
// A tree without it has the defaults.
//   max-calls = N   the last-call log keeps the newest N calls (0: all)
constexpr int32_t kDefaultMaxCalls = 1000;
struct TreeSettings {
  int32_t maxCalls = kDefaultMaxCalls;
};
std::string TreeSettingsPath(const std::string& bbsDir);
// Throws Failure naming the file and line of a setting it does not know or
// a value out of range.
TreeSettings ReadTreeSettings(const std::string& bbsDir);
// The file as sysx init writes it, every setting with what it does.
std::string TreeSettingsText(const TreeSettings& settings);

// ---- the sample tree

struct DropSample {
  std::string name, info;
  int32_t secondsLeft;
  int32_t baudRate;
  std::string termType;
  uint8_t localLogin;
};
std::array<uint8_t, door::kConfigSize> SampleConfig(int node);
std::array<uint8_t, door::kDropFileSize> SampleDropFile(int node);
std::vector<CallEntry> SampleCalls();
// The most nodes a tree may have: the door takes node numbers 1 to 255.
constexpr int kMaxNodes = 255;

// Node numbers that have a CONFIG.<n> in the tree, ascending.
std::vector<int> NodesInTree(const std::string& bbsDir);

}  // namespace sysx
