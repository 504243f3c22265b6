// Reading other boards' drop files. Their layouts are plain text, one field
// a line, written by boards of every age: lines may end in CR LF or LF, the
// file may end in a Ctrl-Z, and the older forms stop early. Every field sysx
// uses is checked here, so a bad file is refused before anything is written.
#include "bbs/bridge/drop_formats.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/tree/records.h"

namespace sysx {

namespace {

// A whole decimal number, blanks around it allowed; false for anything else
// or a number beyond 32 bits.
bool WholeNumber(const std::string& text, int64_t& value) {
  std::string t = Trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return false;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    v = v * 10 + (t[i] - '0');
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  value = negative ? -v : v;
  return value >= INT32_MIN && value <= INT32_MAX;
}

// "COM1", "COM1:", "com2" and the like: the port number, 0 for local.
bool ComPortText(const std::string& text, int& port) {
  std::string t = Lower(Trim(text));
  if (!t.empty() && t.back() == ':') t.pop_back();
  if (t.size() < 4 || t.compare(0, 3, "com") != 0) return false;
  int64_t n = 0;
  if (!WholeNumber(t.substr(3), n) || n < 0 || t[3] == '+' || t[3] == '-') return false;
  port = int(n);
  return true;
}

// The lines of one file, each asked for by its number from 1, with errors
// that say where and what.
class Lines {
 public:
  Lines(const std::string& path, const std::vector<std::string>& lines, const char* formatName)
      : path_(path), lines_(lines), format_(formatName) {}

  // layout: what each line holds, from line 1, for as many lines as are read.
  template <size_t N>
  void NeedAtLeast(const char* const (&layout)[N]) const {
    if (lines_.size() >= N) return;
    size_t next = lines_.size() + 1;
    throw Failure(path_ + ": a " + format_ + " has at least " + std::to_string(N) + " lines, this one " +
                  std::to_string(lines_.size()) + "; line " + std::to_string(next) + " should hold " +
                  layout[next - 1] + (next < N ? ", and line " + std::to_string(N) + " " + layout[N - 1] : ""));
  }
  bool Has(size_t n) const { return n <= lines_.size(); }
  std::string Text(size_t n) const { return Has(n) ? Trim(lines_[n - 1]) : std::string(); }

  [[noreturn]] void Bad(size_t n, const std::string& expected) const {
    throw Failure(path_ + " line " + std::to_string(n) + ": expected " + expected + ", found \"" +
                  EscapeBytes(lines_[n - 1]) + "\"");
  }
  int64_t Number(size_t n, const char* what, int64_t lo = INT32_MIN, int64_t hi = INT32_MAX) const {
    int64_t v = 0;
    if (!WholeNumber(lines_[n - 1], v) || v < lo || v > hi) Bad(n, what);
    return v;
  }
  // A number that starts the line ("2400 BAUD,N,8,1").
  int64_t LeadingNumber(size_t n, const char* what) const {
    std::string t = Text(n);
    size_t end = 0;
    while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) ++end;
    int64_t v = 0;
    if (end == 0 || !WholeNumber(t.substr(0, end), v)) Bad(n, what);
    return v;
  }
  int Com(size_t n) const {
    int port = 0;
    if (!ComPortText(lines_[n - 1], port)) Bad(n, "the COM port, COM0 (local) to COM8");
    if (port > 8) Bad(n, "the COM port, COM0 (local) to COM8 (the door has eight ports)");
    return port;
  }

 private:
  const std::string& path_;
  const std::vector<std::string>& lines_;
  std::string format_;
};

std::string Joined(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

int32_t MinutesToSeconds(int64_t minutes) { return int32_t(std::min<int64_t>(minutes * 60, INT32_MAX)); }

// The lines each format must have, and what each holds.
const char* const kDoor32Lines[] = {
    "the comm type (0 local, 1 serial, 2 telnet)", "the comm or socket handle", "the caller's baud rate",
    "the BBS's name", "the caller's user record number", "the caller's real name", "the caller's alias",
    "the security level", "the minutes left", "the emulation (0 ASCII, 1 ANSI, ...)", "the node number"};
const char* const kDoorSysLines[] = {
    "the COM port (COM1:, COM0: for a local caller)", "the caller's baud rate", "the data bits (7 or 8)",
    "the node number", "the port's locked speed (or Y/N)", "screen display (Y/N)", "printer (Y/N)",
    "page bell (Y/N)", "caller alarm (Y/N)", "the caller's real name", "the caller's location",
    "the home phone", "the work phone", "the password", "the security level", "the total calls",
    "the last call's date", "the seconds left", "the minutes left", "the graphics (GR, NG, 7E or RIP)",
    "the screen length", "expert mode (Y/N)", "the conferences", "the conference", "the expiry date",
    "the caller's user record number", "the default protocol", "the uploads", "the downloads",
    "the kilobytes downloaded today", "the daily download limit in kilobytes"};
const char* const kDorInfoLines[] = {
    "the BBS's name", "the sysop's first name", "the sysop's last name", "the COM port (COM0 for local)",
    "the speed (\"38400 BAUD,N,8,1\")", "0 (networked)", "the caller's first name", "the caller's last name",
    "the caller's location", "the graphics (0 none, 1 ANSI)", "the security level", "the minutes left"};

// DOOR32.SYS: comm type, handle, speed, BBS, user record, real name, alias,
// security, minutes left, emulation, node; eleven lines.
ForeignDrop ParseDoor32(const Lines& l) {
  l.NeedAtLeast(kDoor32Lines);
  ForeignDrop d;
  d.format = DropFormat::Door32;
  int64_t type = l.Number(1, "the comm type, 0 (local), 1 (serial) or 2 (telnet)", 0, 2);
  int64_t handle = l.Number(2, "the caller's comm or socket handle, a number", 0, INT32_MAX);
  d.link = type == 0 ? CallerLink::Local : type == 1 ? CallerLink::SerialHandle : CallerLink::SocketHandle;
  if (type != 0) d.handle = int(handle);
  d.callerBaud = int32_t(l.Number(3, "the baud rate, a number 0 or more", 0));
  d.lineBaud = d.callerBaud;
  d.bbsName = l.Text(4);
  d.realName = l.Text(6);
  d.alias = l.Text(7);
  d.security = int(l.Number(8, "the security level, a number 0 or more", 0));
  d.secondsLeft = MinutesToSeconds(l.Number(9, "the minutes left, a number 0 or more", 0));
  int64_t emulation = l.Number(10, "the emulation, 0 (ASCII) to 5", 0, 5);
  d.ansi = emulation != 0;
  d.node = int(l.Number(11, "the node number", INT32_MIN));
  return d;
}

// DOOR.SYS: 52 lines, of which boards of the older form write the first 31.
ForeignDrop ParseDoorSys(const Lines& l) {
  l.NeedAtLeast(kDoorSysLines);
  ForeignDrop d;
  d.format = DropFormat::DoorSys;
  d.comPort = l.Com(1);
  d.link = d.comPort == 0 ? CallerLink::Local : CallerLink::ComPort;
  d.callerBaud = int32_t(l.Number(2, "the caller's baud rate, a number 0 or more", 0));
  d.node = int(l.Number(4, "the node number"));
  // Line 5 is the port's locked speed; the oldest boards wrote Y or N there.
  int64_t dte = 0;
  d.lineBaud = WholeNumber(l.Text(5), dte) && dte > 0 ? int32_t(dte) : d.callerBaud;
  d.realName = l.Text(10);
  d.location = l.Text(11);
  d.security = int(l.Number(15, "the security level, a number 0 or more", 0));
  d.secondsLeft = int32_t(l.Number(18, "the seconds left, a number 0 or more", 0));
  l.Number(19, "the minutes left, a number 0 or more", 0);
  std::string graphics = Lower(l.Text(20));
  d.ansi = graphics == "gr" || graphics == "rip";
  d.uploads = int32_t(l.Number(28, "the caller's uploads, a number"));
  d.downloads = int32_t(l.Number(29, "the caller's downloads, a number"));
  if (l.Has(35)) d.sysopName = l.Text(35);
  if (l.Has(36)) d.alias = l.Text(36);
  if (l.Has(48) && !l.Text(48).empty()) d.uploadedK = int32_t(l.Number(48, "the kilobytes uploaded, a number"));
  if (l.Has(49) && !l.Text(49).empty()) d.downloadedK = int32_t(l.Number(49, "the kilobytes downloaded, a number"));
  return d;
}

// DORINFO1.DEF: 13 lines; the last (-1 for a FOSSIL driver) is often left
// out, and nothing of it is used.
ForeignDrop ParseDorInfo(const Lines& l) {
  l.NeedAtLeast(kDorInfoLines);
  ForeignDrop d;
  d.format = DropFormat::DorInfo;
  d.bbsName = l.Text(1);
  d.sysopName = Joined(l.Text(2), l.Text(3));
  d.comPort = l.Com(4);
  d.link = d.comPort == 0 ? CallerLink::Local : CallerLink::ComPort;
  d.callerBaud = int32_t(l.LeadingNumber(5, "the speed, e.g. \"38400 BAUD,N,8,1\""));
  d.lineBaud = d.callerBaud;
  d.realName = Joined(l.Text(7), l.Text(8));
  d.location = l.Text(9);
  d.ansi = l.Number(10, "the graphics mode, 0 (none) or a number above", 0) != 0;
  d.security = int(l.Number(11, "the security level, a number 0 or more", 0));
  d.secondsLeft = MinutesToSeconds(l.Number(12, "the minutes left, a number 0 or more", 0));
  return d;
}

}  // namespace

const char* DropFormatName(DropFormat f) {
  switch (f) {
    case DropFormat::Door32: return "door32";
    case DropFormat::DoorSys: return "doorsys";
    case DropFormat::DorInfo: return "dorinfo";
  }
  return "?";
}

bool DropFormatByName(const std::string& name, DropFormat& f) {
  for (DropFormat g : {DropFormat::Door32, DropFormat::DoorSys, DropFormat::DorInfo})
    if (Lower(name) == DropFormatName(g)) {
      f = g;
      return true;
    }
  return false;
}

bool DropFormatByFileName(const std::string& path, DropFormat& f) {
  std::string base = Lower(std::filesystem::path(path).filename().string());
  if (base == "door32.sys") f = DropFormat::Door32;
  else if (base == "door.sys") f = DropFormat::DoorSys;
  else if (base.size() >= 11 && base.compare(0, 7, "dorinfo") == 0 && base.compare(base.size() - 4, 4, ".def") == 0)
    f = DropFormat::DorInfo;
  else return false;
  return true;
}

bool DropFormatByContents(const std::vector<std::string>& lines, DropFormat& f) {
  int port = 0;
  int64_t n = 0;
  if (!lines.empty() && ComPortText(lines[0], port)) f = DropFormat::DoorSys;
  else if (lines.size() >= 4 && lines.size() <= 13 && ComPortText(lines[3], port)) f = DropFormat::DorInfo;
  else if (lines.size() >= 10 && lines.size() <= 12 && WholeNumber(lines[0], n) && n >= 0 && n <= 2)
    f = DropFormat::Door32;
  else return false;
  return true;
}

std::vector<std::string> DropLines(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  size_t z = text.find('\x1A');
  if (z != std::string::npos) text.resize(z);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

ForeignDrop ParseForeignDrop(const std::string& path, const std::vector<std::string>& lines, DropFormat format) {
  switch (format) {
    case DropFormat::Door32: return ParseDoor32(Lines(path, lines, "DOOR32.SYS"));
    case DropFormat::DoorSys: return ParseDoorSys(Lines(path, lines, "DOOR.SYS"));
    case DropFormat::DorInfo: return ParseDorInfo(Lines(path, lines, "DORINFO1.DEF"));
  }
  throw Failure(path + ": unknown drop file format");
}

bool WriteBackTimeLeft(DropFormat format, const std::vector<uint8_t>& bytes, int32_t secondsLeft,
                       std::vector<uint8_t>& out) {
  if (format != DropFormat::DoorSys) return false;
  if (secondsLeft < 0) secondsLeft = 0;
  const std::string values[2] = {std::to_string(secondsLeft), std::to_string(secondsLeft / 60)};
  // Lines 18 and 19 are found in the bytes themselves, so each keeps its own
  // line end and everything around them stays as the board wrote it.
  out.clear();
  size_t line = 1;
  size_t i = 0;
  while (i < bytes.size() && bytes[i] != 0x1A) {
    size_t end = i;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != 0x1A) ++end;
    size_t textEnd = end > i && bytes[end - 1] == '\r' ? end - 1 : end;
    if (line == 18 || line == 19) out.insert(out.end(), values[line - 18].begin(), values[line - 18].end());
    else out.insert(out.end(), bytes.begin() + long(i), bytes.begin() + long(textEnd));
    out.insert(out.end(), bytes.begin() + long(textEnd), bytes.begin() + long(end));
    if (end < bytes.size() && bytes[end] == 0x1A) {
      out.insert(out.end(), bytes.begin() + long(end), bytes.end());
      return true;
    }
    if (end < bytes.size()) out.push_back(bytes[end++]);
    i = end;
    ++line;
  }
  out.insert(out.end(), bytes.begin() + long(i), bytes.end());  // the end-of-file mark and what follows it
  return true;
}

}  // namespace sysx
