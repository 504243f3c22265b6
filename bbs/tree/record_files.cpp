// The BBS's record files on the host: reading them whole, writing them so a
// reader never sees half a file, naming their fields, and the last-call log.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/file_system.h"
#include "edges/host_files.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/tree/call_log.h"
#include "bbs/tree/records.h"
#include "bbs/tree/tree_settings.h"
#include "edges/unique_fd.h"

namespace sysx {

namespace fs = std::filesystem;
using door::FieldKind;
using door::RecordField;
using door::RecordLayout;

namespace {

std::string SysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

using pc::host::UniqueFd;

}  // namespace

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) throw Failure(SysError("cannot open", path));
  struct stat st;
  if (::fstat(f.Get(), &st) != 0) throw Failure(SysError("cannot read", path));
  if (S_ISDIR(st.st_mode)) throw Failure(path + " is a directory, not a file");
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure(SysError("cannot read", path));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

std::string WriteTempBeside(const std::string& path, const std::vector<uint8_t>& bytes) {
  fs::path target(path);
  std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  std::string tmpl = (fs::path(dir) / ("." + target.filename().string() + ".sysx-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd f(::mkstemp(name.data()));
  if (!f) throw Failure(SysError("cannot write", path));
  std::string tmp(name.data());

  // mkstemp makes the file private; give it the old file's mode, or what a
  // new file would get under the current umask, and the old file's owner
  // and group where we may (as root, for a BBS's files that are not ours).
  struct stat old;
  mode_t mode;
  bool hadOld = ::stat(path.c_str(), &old) == 0;
  if (hadOld) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (hadOld && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(f.Get(), old.st_uid, old.st_gid) != 0) {
    [[maybe_unused]] int kept = ::fchown(f.Get(), uid_t(-1), old.st_gid);  // the group alone, if ours to give
  }
  bool ok = ::fchmod(f.Get(), mode) == 0 && WriteAll(f.Get(), bytes.data(), bytes.size()) && ::fsync(f.Get()) == 0;
  int saved = errno;
  ok = (f.Close() == 0) && ok;  // a close that fails loses what was written
  if (ok) return tmp;
  ::unlink(tmp.c_str());
  errno = saved;
  throw Failure(SysError("cannot write", path));
}

void CommitTemp(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) == 0) return;
  int saved = errno;
  ::unlink(tmp.c_str());
  errno = saved;
  throw Failure(SysError("cannot write", path));
}

namespace {

// The host's own words for a failure of the file edge, as the other
// messages of sysx give them.
std::string FsErrorWords(pc::FsError e) {
  int err = EIO;
  switch (e) {
    case pc::FsError::kNone: err = 0; break;
    case pc::FsError::kNotFound: err = ENOENT; break;
    case pc::FsError::kNoPath: err = ENOTDIR; break;
    case pc::FsError::kTooManyFiles: err = EMFILE; break;
    case pc::FsError::kAccessDenied: err = EACCES; break;
    case pc::FsError::kIsDirectory: err = EISDIR; break;
    case pc::FsError::kExists: err = EEXIST; break;
    case pc::FsError::kNoSpace: err = ENOSPC; break;
    case pc::FsError::kIoFault: err = EIO; break;
  }
  return std::strerror(err);
}

}  // namespace

// The door's way of replacing its drop file, so that the BBS's files come
// out of sysx as they come out of the door. Only where the directory takes
// no new file does sysx refuse instead of writing in place: a command the
// sysop runs says so, and the sysop decides.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  pc::ReplaceOptions options;
  options.inPlaceWhenDirectoryRefuses = false;
  pc::ReplaceOutcome r = pc::ReplaceFile(*pc::host::HostFileSystem(), path, bytes.data(), bytes.size(), options);
  if (r.error != pc::FsError::kNone)
    throw Failure((r.reading ? "cannot read " : "cannot write ") + path + ": " + FsErrorWords(r.error));
}

// ---- types and fields

const RecordLayout* LayoutByName(const std::string& typeName) {
  for (const RecordLayout* l : {&door::ConfigLayout(), &door::DropFileLayout(), &door::CallRecordLayout()})
    if (typeName == l->type) return l;
  return nullptr;
}

const RecordLayout* LayoutForFile(const std::string& path) {
  std::string base = Lower(fs::path(path).filename().string());
  if (base.rfind("config.", 0) == 0) return &door::ConfigLayout();
  if (base.rfind("sxdoor.", 0) == 0) return &door::DropFileLayout();
  if (base == "lastcall.dat") return &door::CallRecordLayout();
  return nullptr;
}

const RecordField* FindField(const RecordLayout& layout, const std::string& name) {
  std::string want = Lower(name);
  for (size_t i = 0; i < layout.fieldCount; ++i)
    if (Lower(layout.fields[i].name) == want) return &layout.fields[i];
  return nullptr;
}

std::string EscapeBytes(const std::string& bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string UnescapeBytes(const std::string& text) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[i + 1];
      if (n == '\\' || n == '"') {
        out += n;
        ++i;
        continue;
      }
      if (n == 'x' && i + 3 < text.size() && hexValue(text[i + 2]) >= 0 && hexValue(text[i + 3]) >= 0) {
        out += char(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

namespace {

// A whole number in decimal (optional sign) or hexadecimal after "0x" or
// "$"; nothing else, no blanks.
bool ParseWhole(const std::string& text, int64_t& value) {
  std::string s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.erase(0, 2);
  } else if (s.size() > 1 && s[0] == '$') {
    base = 16;
    s.erase(0, 1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (end != s.data() + s.size()) return false;
  // A number beyond 64 bits, or beyond the signed range, is still a whole
  // number: it is held at the signed end, never wrapped, so the range check
  // that follows refuses it as out of range (every field is far smaller).
  if (ec == std::errc::result_out_of_range)
    v = UINT64_MAX;
  else if (ec != std::errc())
    return false;
  if (v > uint64_t(INT64_MAX)) v = uint64_t(INT64_MAX);
  value = negative ? -int64_t(v) : int64_t(v);
  return true;
}

void AssignWhole(uint8_t* rec, const RecordField& f, const std::string& value, int64_t lo, int64_t hi,
                 const char* kind) {
  int64_t v = 0;
  if (!ParseWhole(value, v))
    throw Failure(std::string(f.name) + ": \"" + EscapeBytes(value) + "\" is not a whole number (" + kind +
                  ", " + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  if (v < lo || v > hi)
    throw Failure(std::string(f.name) + ": " + value + " is out of range; it is " + kind + ", " +
                  std::to_string(lo) + " to " + std::to_string(hi));
  switch (f.kind) {
    case FieldKind::Byte: rec[f.offset] = uint8_t(v); break;
    case FieldKind::Int16: door::WriteI16(rec, f.offset, int16_t(v)); break;
    case FieldKind::Int32: door::WriteI32(rec, f.offset, int32_t(v)); break;
    default: break;
  }
}

}  // namespace

void AssignField(uint8_t* rec, const RecordField& f, const std::string& value) {
  switch (f.kind) {
    case FieldKind::Counted: {
      size_t cap = door::CountedCapacity(f);
      if (value.size() > cap)
        throw Failure(std::string(f.name) + ": \"" + EscapeBytes(value) + "\" is " + std::to_string(value.size()) +
                      " characters; the field holds at most " + std::to_string(cap));
      door::WriteCounted(rec, f.offset, value);
      break;
    }
    case FieldKind::Byte: AssignWhole(rec, f, value, 0, 255, "a byte"); break;
    case FieldKind::Int16: AssignWhole(rec, f, value, -32768, 32767, "a 16-bit number"); break;
    case FieldKind::Int32: AssignWhole(rec, f, value, INT32_MIN, INT32_MAX, "a 32-bit number"); break;
    case FieldKind::Double: {
      const char* begin = value.c_str();
      char* end = nullptr;
      errno = 0;
      double d = std::strtod(begin, &end);
      if (value.empty() || end != begin + value.size() || value.find_first_of(" \t") != std::string::npos)
        throw Failure(std::string(f.name) + ": \"" + EscapeBytes(value) + "\" is not a number");
      if (!std::isfinite(d) || errno == ERANGE)
        throw Failure(std::string(f.name) + ": " + value + " is out of range; it must be a finite 8-byte real");
      door::WriteF64(rec, f.offset, d);
      break;
    }
  }
}

std::string FieldText(const uint8_t* rec, size_t recSize, const RecordField& f) {
  switch (f.kind) {
    case FieldKind::Counted: return "\"" + EscapeBytes(door::ReadCounted(rec, recSize, f.offset)) + "\"";
    case FieldKind::Byte: return std::to_string(rec[f.offset]);
    case FieldKind::Int16: return std::to_string(door::ReadI16(rec, f.offset));
    case FieldKind::Int32: return std::to_string(door::ReadI32(rec, f.offset));
    case FieldKind::Double: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, door::ReadF64(rec, f.offset));
      return ec == std::errc() ? std::string(buf, end) : "?";
    }
  }
  return "";
}

// ---- the last-call log

void ParseActions(const std::string& letters, CallEntry& e) {
  for (char c : letters) {
    switch (c) {
      case 'W': case 'w': e.wantedChat = true; break;
      case 'C': case 'c': e.chatSysop = true; break;
      case 'L': case 'l': e.lostCarrier = true; break;
      case 'U': case 'u': e.uploaded = true; break;
      case 'D': case 'd': e.downloaded = true; break;
      case 'R': case 'r': e.readMessages = true; break;
      case '-': break;
      default:
        throw Failure("actions: \"" + EscapeBytes(letters) +
                      "\" holds a letter that is not one of W C L U D R (wanted chat, chatted with the sysop, "
                      "lost carrier, uploaded, downloaded, read messages) or \"-\"");
    }
  }
}

std::string ActionText(const door::LastCallRecord& r) {
  std::string s;
  s += r.wantedChat ? 'W' : '-';
  s += r.chatSysop ? 'C' : '-';
  s += r.lostCarrier ? 'L' : '-';
  s += r.uploaded ? 'U' : '-';
  s += r.downloaded ? 'D' : '-';
  s += r.readMessages ? 'R' : '-';
  return s;
}

std::array<uint8_t, door::kCallRecordSize> EncodeCall(const CallEntry& e) {
  const RecordLayout& l = door::CallRecordLayout();
  auto text = [&](const char* field, const std::string& value, const char* option) {
    size_t capacity = door::CountedCapacity(*FindField(l, field));
    if (value.size() > capacity)
      throw Failure(std::string(option) + ": \"" + EscapeBytes(value) + "\" is " + std::to_string(value.size()) +
                    " characters; the log's " + field + " holds at most " + std::to_string(capacity));
    return value;
  };
  door::LastCallRecord rec;
  rec.userName = text("userName", e.name, "name");
  rec.groupLocation = text("groupLocation", e.group, "group");
  rec.timeOn = text("timeOn", e.timeOn, "on");
  rec.timeOff = text("timeOff", e.timeOff, "off");
  rec.baudText = text("baudText", e.baud, "baud");
  rec.downloaded = e.downloaded;
  rec.uploaded = e.uploaded;
  rec.readMessages = e.readMessages;
  rec.wantedChat = e.wantedChat;
  rec.chatSysop = e.chatSysop;
  rec.lostCarrier = e.lostCarrier;
  rec.downloadCount = e.downloads;
  rec.uploadCount = e.uploads;
  door::EncodeCallRecord(rec);
  return rec.raw;
}

void AppendCall(const std::string& bbsDir, const CallEntry& entry) {
  auto rec = EncodeCall(entry);
  if (!IsDirectory(bbsDir)) throw Failure("no BBS directory at " + bbsDir);
  TreeSettings settings = ReadTreeSettings(bbsDir);
  std::string dataDir = bbsDir + "/DATA";
  if (!IsDirectory(dataDir) && ::mkdir(dataDir.c_str(), 0777) != 0 && errno != EEXIST)
    throw Failure(SysError("cannot make the directory", dataDir));

  // The log is replaced by rename when it is cut, so the lock is taken on
  // its directory, which stays the same file throughout.
  UniqueFd lock(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.Get() < 0) throw Failure(SysError("cannot open", dataDir));
  while (::flock(lock.Get(), LOCK_EX) != 0)
    if (errno != EINTR) throw Failure(SysError("cannot lock", dataDir));

  std::string log = dataDir + "/LASTCALL.DAT";
  bool existed = PathExists(log);
  UniqueFd f(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!f) throw Failure(SysError("cannot write", log));
  struct stat st;
  if (::fstat(f.Get(), &st) != 0) throw Failure(SysError("cannot read", log));
  if (!S_ISREG(st.st_mode)) throw Failure(log + " is not a file");
  if (st.st_size % off_t(door::kCallRecordSize) != 0)
    throw Failure(log + " is " + std::to_string(st.st_size) + " bytes, not a whole number of " +
                  std::to_string(door::kCallRecordSize) + "-byte records; not adding to it (see sysx show " + log +
                  ")");
  // One record at the end, on the disk before the call counts as logged; a
  // record that did not go in whole is taken off again.
  if (!WriteAll(f.Get(), rec.data(), rec.size()) || ::fsync(f.Get()) != 0) {
    int saved = errno;
    [[maybe_unused]] int cut = ::ftruncate(f.Get(), st.st_size);
    errno = saved;
    throw Failure(SysError("cannot write", log));
  }
  if (!existed) ::fsync(lock.Get());  // the new log's name, too
  size_t calls = size_t(st.st_size) / door::kCallRecordSize + 1;
  if (settings.maxCalls == 0 || calls <= size_t(settings.maxCalls)) return;

  // Beyond the bound: the oldest whole records go, in one replacement.
  std::vector<uint8_t> bytes = ReadWholeFile(log);
  size_t keep = size_t(settings.maxCalls) * door::kCallRecordSize;
  if (bytes.size() <= keep || bytes.size() % door::kCallRecordSize != 0) return;
  bytes.erase(bytes.begin(), bytes.end() - std::ptrdiff_t(keep));
  WriteFileAtomically(log, bytes);
}

std::string ClockText(const std::tm& t) {
  int hour = t.tm_hour % 12;
  if (hour == 0) hour = 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d%s", hour, t.tm_min % 60, t.tm_hour < 12 ? "am" : "pm");
  return buf;
}

std::string ClockText(std::time_t when) {
  std::tm t{};
  ::localtime_r(&when, &t);
  return ClockText(t);
}

std::vector<int> NodesInTree(const std::string& bbsDir) {
  std::vector<int> nodes;
  for (int n = 1; n <= kMaxNodes; ++n)
    if (PathExists(bbsDir + "/CONFIG." + std::to_string(n))) nodes.push_back(n);
  return nodes;
}

}  // namespace sysx
