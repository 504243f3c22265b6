// The drop files other BBS programs write for a door: DOOR32.SYS, DOOR.SYS
// (the 52-line form and its older 31-line start) and DORINFO1.DEF. Each is
// read into one ForeignDrop, what sysx door needs to run Vistorg for the
// caller; texts stay the code page 437 bytes the board wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sysx {

enum class DropFormat { Door32, DoorSys, DorInfo };

// "door32", "doorsys", "dorinfo": the --format names.
const char* DropFormatName(DropFormat f);
// The format a --format value names; false for any other text.
bool DropFormatByName(const std::string& name, DropFormat& f);
// The format of a file from its name (door32.sys, door.sys, dorinfo*.def,
// any case); false when the name does not tell.
bool DropFormatByFileName(const std::string& path, DropFormat& f);
// The format from what the file holds, for a file with another name; false
// when its lines fit none of the three.
bool DropFormatByContents(const std::vector<std::string>& lines, DropFormat& f);

// How the caller reaches the board.
enum class CallerLink {
  Local,         // at the board's own console: no line
  SocketHandle,  // DOOR32.SYS comm type 2: an inherited telnet socket
  SerialHandle,  // DOOR32.SYS comm type 1: an inherited serial descriptor
  ComPort,       // DOOR.SYS, DORINFO1.DEF: COM1 to COM8, mapped by the sysop
};

struct ForeignDrop {
  DropFormat format = DropFormat::Door32;
  CallerLink link = CallerLink::Local;
  int handle = -1;  // SocketHandle, SerialHandle
  int comPort = 0;  // ComPort: 1 to 8
  int node = 0;     // from the file; 0 when it has none
  int32_t callerBaud = 0;  // the caller's connection speed; 0 when none is given
  int32_t lineBaud = 0;    // the speed the board runs its port at (DOOR.SYS's DTE rate)
  std::string realName, alias, location;
  std::string bbsName, sysopName;
  int security = 0;
  int32_t secondsLeft = 0;
  bool ansi = false;
  int32_t uploads = 0, downloads = 0;          // files; DOOR.SYS only
  int32_t uploadedK = 0, downloadedK = 0;      // kilobytes; DOOR.SYS's 52-line form only
};

// The file's lines: split at LF, a CR before it and a DOS end-of-file mark
// (Ctrl-Z) at the end taken off.
std::vector<std::string> DropLines(const std::vector<uint8_t>& bytes);

// Reads a drop file of the given format. Throws Failure naming the file,
// the line and what was expected there, for a file too short or a line
// that does not hold what the format puts there.
ForeignDrop ParseForeignDrop(const std::string& path, const std::vector<std::string>& lines, DropFormat format);

// The file's bytes with the caller's time left put back where the format
// keeps it (DOOR.SYS: lines 18 and 19, seconds and minutes); every other
// byte, line ends included, as it was. False when the format keeps no time
// the door should give back.
bool WriteBackTimeLeft(DropFormat format, const std::vector<uint8_t>& bytes, int32_t secondsLeft,
                       std::vector<uint8_t>& out);

}  // namespace sysx
