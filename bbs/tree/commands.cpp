// sysx's file commands: init, show, set, addcall, and the dispatcher.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "bbs/serve/charset.h"
#include "bbs/command_line.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/tree/call_log.h"
#include "bbs/tree/records.h"
#include "bbs/tree/sample_tree.h"
#include "bbs/tree/tree_settings.h"
#include "edges/whole_number.h"

namespace sysx {

using door::FieldKind;
using door::RecordField;
using door::RecordLayout;

namespace {

const char kMainHelp[] =
    "sysx: a stand-in for the System/X BBS, for running the Vistorg door.\n"
    "\n"
    "Usage: sysx COMMAND [ARGUMENTS]   (sysx COMMAND --help for each)\n"
    "       sysx --version\n"
    "\n"
    "  init DIR       make a BBS tree: node configurations, drop files, a call log\n"
    "  show FILE      decode a configuration, a drop file, the last-call log or\n"
    "                 the tree's settings (DIR/SYSX.CFG: the board's name, ...)\n"
    "  set FILE F=V   change named fields of a configuration or a drop file, or\n"
    "                 settings of DIR/SYSX.CFG\n"
    "  addcall DIR    add one call to the tree's last-call log\n"
    "  serve DIR      answer callers on every way in (telnet, SSH, rlogin, the web\n"
    "                 page) and run the door for each\n"
    "  nodes DIR      list the nodes in use: caller, since when, time left, sysop\n"
    "  attach DIR N   show node N's screen here and use its sysop keys\n"
    "  bans DIR       list the addresses serve has banned; --lift ADDR lifts one\n"
    "  console DIR    the nodes in use, attach to one, detach, back to the list\n"
    "  door --drop F  run the door for another BBS program's caller, from its drop\n"
    "                 file\n"
    "  board add DIR TAG   let another board send its callers (a door server);\n"
    "                 board list, remove, test\n";

const char kInitHelp[] =
    "Usage: sysx init DIR [--nodes N] [--no-calls] [--force]\n"
    "\n"
    "Makes a BBS tree in DIR (created if needed):\n"
    "  DIR/CONFIG.<n>           each node's configuration\n"
    "  DIR/NODE<n>/SXDOOR.<n>   each node's drop file (node 1: the sysop's console)\n"
    "  DIR/DATA/LASTCALL.DAT    a last-call log of a dozen sample calls\n"
    "  DIR/DOORS/               the door's working directory\n"
    "  DIR/CAPTURE/             where the door captures sessions\n"
    "  DIR/LOCKS/               a lock per node, held while a door runs on it\n"
    "  DIR/SYSX.CFG             sysx's settings for the tree: the board's name,\n"
    "                           the sysop's name, the welcome callers read, the\n"
    "                           most calls the log keeps, and serve's options\n"
    "                           (sysx show DIR/SYSX.CFG lists them)\n"
    "The configurations name the tree's directories from DIR/DOORS (..\\NODE1,\n"
    "..\\CAPTURE), so the tree can be moved or copied whole and still works.\n"
    "\n"
    "  --nodes N   number of nodes, 1 to 255 (default 1)\n"
    "  --no-calls  an empty last-call log, for a board whose bulletin should\n"
    "              show its own callers only\n"
    "  --force     write over the files of an existing tree\n"
    "\n"
    "Run the door in it with:  cd DIR/DOORS && SYSTEM=DIR/ vistorg 1\n";

const char kShowHelp[] =
    "Usage: sysx show FILE [--type config|dropfile|lastcall] [--json]\n"
    "\n"
    "Decodes every named field of a node configuration (CONFIG.*), a drop file\n"
    "(SXDOOR.*) or the last-call log (LASTCALL.DAT); the type comes from the\n"
    "file's name unless --type gives it. Texts are shown in double quotes, with\n"
    "bytes that are not printable ASCII as \\xNN (and \\\\, \\\"); a text with code\n"
    "page 437 letters or signs in it is also shown as the door shows it.\n"
    "\n"
    "  --type T   the file's type, when its name does not tell\n"
    "  --json     one JSON object; texts as JSON strings, code page 437 turned\n"
    "             into its Unicode characters, control bytes as \\u00NN\n"
    "\n"
    "A configuration must be 10000 bytes, a drop file 1453; a log that is not a\n"
    "whole number of 170-byte records is shown as far as its records are whole,\n"
    "and sysx exits with status 1.\n"
    "\n"
    "The tree's settings file, DIR/SYSX.CFG, is shown setting by setting: its\n"
    "value and the line that gives it, or \"default\" and what serve does without\n"
    "it (serve's command line wins over the file).\n";

const char kSetHelp[] =
    "Usage: sysx set FILE FIELD=VALUE ... [--type config|dropfile] [--escapes]\n"
    "       sysx set DIR/SYSX.CFG NAME=VALUE ...\n"
    "\n"
    "On the tree's settings file, each NAME=VALUE replaces the line that gives\n"
    "the setting, or adds one; comments stay. board-name, sysop-name, welcome,\n"
    "welcome-file, max-calls and serve's options without their \"--\" (sysx show\n"
    "DIR/SYSX.CFG lists them); a file the board would refuse is not written.\n"
    "\n"
    "Changes the named fields of a node configuration or a drop file and leaves\n"
    "every other byte as it was. Every value is checked before anything is\n"
    "written; one that does not fit its field changes nothing. Field names are\n"
    "those of sysx show (any case). Numbers are decimal, or hexadecimal after\n"
    "0x or $. Texts are typed in UTF-8 and stored in code page 437, as the door\n"
    "shows them; a character that has no place in it is stored as '?', with a\n"
    "warning. A value the door will refuse or read otherwise (a COM port\n"
    "outside 1 to 8, a speed its driver cannot set, a terminal type other than\n"
    "ANS or ASC) is stored, with a warning that says what the door will do;\n"
    "sysx show marks it with \"!\".\n"
    "\n"
    "  --type T    the file's type, when its name does not tell\n"
    "  --escapes   read \\xNN, \\\\ and \\\" in values as sysx show writes them\n";

const char kAddCallHelp[] =
    "Usage: sysx addcall DIR --name NAME [--group G] [--on TIME] [--off TIME]\n"
    "                   [--baud B] [--actions WCLUDR] [--ul N] [--dl N]\n"
    "\n"
    "Appends one call to DIR/DATA/LASTCALL.DAT (made if missing); it becomes the\n"
    "first row of the door's bulletin. Texts are typed in UTF-8 and stored in\n"
    "code page 437 ('?', with a warning, for a character it does not have).\n"
    "\n"
    "  --name NAME    the caller's name, at most 30 characters\n"
    "  --group G      group or location, at most 39 characters (default none)\n"
    "  --on TIME      time the call began, at most 8 characters (default now,\n"
    "                 e.g. 10:42am)\n"
    "  --off TIME     time it ended, at most 15 characters (default now)\n"
    "  --baud B       speed as text, e.g. 2400, 33600, 115k, Local (default Local);\n"
    "                 the bulletin shows its first 5 characters\n"
    "  --actions A    what the caller did: W wanted chat, C chatted with the sysop,\n"
    "                 L lost carrier, U uploaded, D downloaded, R read messages;\n"
    "                 \"-\" or nothing for none\n"
    "  --ul N, --dl N uploads and downloads, -32768 to 32767 (default 0)\n";

std::string TypeTitle(const RecordLayout& l) {
  std::string t = l.type;
  if (t == "config") return "node configuration";
  if (t == "dropfile") return "drop file";
  return "last-call log";
}

// Picks the record layout that the show and set commands then decode with. --type wins over the
// file's name; a name that tells nothing, with no --type, is a usage failure.
const RecordLayout& LayoutFor(const std::string& path, const std::string& type) {
  // A missing file is said to be missing, before its name is asked what it holds.
  if (!PathExists(path)) throw Failure(path + ": " + std::strerror(ENOENT));
  if (!type.empty()) {
    const RecordLayout* l = LayoutByName(type);
    if (l == nullptr) throw UsageFailure("--type " + type + ": the types are config, dropfile and lastcall");
    return *l;
  }
  const RecordLayout* l = LayoutForFile(path);
  if (l == nullptr)
    throw UsageFailure("cannot tell what " + path +
                       " holds from its name (CONFIG.*, SXDOOR.*, LASTCALL.DAT); give --type config, dropfile "
                       "or lastcall");
  return *l;
}

// Reads a one-record file and refuses any other size.
std::vector<uint8_t> ReadRecordFile(const std::string& path, const RecordLayout& l) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  // The field readers index the record by fixed offsets, so an exact size is required here before
  // any of them runs.
  if (bytes.size() != l.recordSize)
    throw Failure(path + " is " + std::to_string(bytes.size()) + " bytes; a " + TypeTitle(l) + " is " +
                  std::to_string(l.recordSize) + " bytes" +
                  (bytes.size() < l.recordSize ? " (the door stops with error 100 on a short one)" : ""));
  return bytes;
}

// Counted fields become JSON strings; other kinds keep the bare text of FieldText. JSON has no
// infinity or NaN, so a Double that reads as either is written as null.
std::string JsonValue(const uint8_t* rec, size_t size, const RecordField& f) {
  if (f.kind == FieldKind::Counted) return JsonCp437(door::ReadCounted(rec, size, f.offset));
  std::string t = FieldText(rec, size, f);
  if (f.kind == FieldKind::Double && (t.find("inf") != std::string::npos || t.find("nan") != std::string::npos))
    return "null";
  return t;
}

// A text with code page 437 letters or signs in it, the way the door shows
// it (the value itself is written byte by byte, as set --escapes reads it).
std::string ShownAsText(const std::string& cp437) {
  // The cast matters where char is signed: the byte 0x82 would be -126 there, and never reach
  // 0x80.
  bool upperHalf = std::any_of(cp437.begin(), cp437.end(), [](char c) { return uint8_t(c) >= 0x80; });
  return upperHalf ? "shows as \"" + ShownCp437(cp437) + "\"" : "";
}

// What a sysop wants to know beside a value: which key sends a macro, and a
// length byte that claims more than the field holds.
std::string FieldNote(const uint8_t* rec, const RecordLayout& l, const RecordField& f) {
  std::string note;
  std::string name = f.name;
  if (name.rfind("fkeyMacro", 0) == 0) {
    // "fkeyMacro" is nine letters, so the number starts at index 9. stoi throws if none follows: a
    // field named with this prefix must go on with its number.
    int n = std::stoi(name.substr(9));
    // Macros 1 to 10 belong to Shift and later ones to Ctrl, counted again from 1: 3 is Shift-F3,
    // 10 is Shift-F10, 13 is Ctrl-F3.
    note = (n <= 10 ? "Shift-F" : "Ctrl-F") + std::to_string((n - 1) % 10 + 1);
  }
  // A counted text starts with its length byte, which is compared here with the room the field
  // has. This note and the code page 437 one can follow a macro's key, so the parts are separated
  // by "; ".
  if (f.kind == FieldKind::Counted && rec[f.offset] > CountedCapacity(f)) {
    if (!note.empty()) note += "; ";
    note += "length byte " + std::to_string(rec[f.offset]) + ", more than the field's " +
            std::to_string(CountedCapacity(f));
  }
  if (f.kind == FieldKind::Counted) {
    std::string shown = ShownAsText(door::ReadCounted(rec, l.recordSize, f.offset));
    if (!shown.empty()) note += (note.empty() ? "" : "; ") + shown;
  }
  return note.empty() ? "" : "  (" + note + ")";
}

// What the door will make of a field's value where it is not what the
// value seems to say: a port it has none for, a speed its driver refuses or
// rounds, a terminal type it does not know. "" when the door takes it as
// it stands. sysx set warns with it and sysx show marks the field.
std::string DoorReading(const uint8_t* rec, const RecordLayout& l, const RecordField& f) {
  const std::string name = f.name;
  if (std::string(l.type) == "config" && name == "comPort") {
    int port = rec[f.offset];
    if (port >= 1 && port <= 8) return "";
    return "the door has COM1 to COM8 only: a caller on the line of this node is told \"Failed to open "
           "port\" and the door ends at once (a local login is not affected)";
  }
  if (std::string(l.type) != "dropfile") return "";
  if (name == "baudRate") {
    // Puts four bytes together with the lowest first, whatever the host's own order: 00 96 00 00
    // is 0x9600, or 38400. The casts to uint32_t come before the shifts, so that a high byte is
    // not shifted into a sign bit.
    int32_t baud = int32_t(uint32_t(rec[f.offset]) | uint32_t(rec[f.offset + 1]) << 8 |
                           uint32_t(rec[f.offset + 2]) << 16 | uint32_t(rec[f.offset + 3]) << 24);
    if (baud == 0) return "";
    // Values outside the range stop here, which also keeps the division below sound: above 115200
    // the inner quotient would be 0.
    if (baud < 110 || baud > 115200)
      return "the door's serial driver sets 110 to 115200 bps and refuses this speed: the line keeps the "
             "speed the port had";
    // The line can run at 115200 divided by a whole number. Integer division finds it: 50000 gives
    // divisor 2 and so 57600, which is reported, while 38400 gives 3 and comes back as 38400.
    int32_t actual = 115200 / (115200 / baud);
    if (actual != baud)
      return "the UART's divisor cannot make this speed exactly: the line runs at " + std::to_string(actual) +
             " bps";
    return "";
  }
  if (name == "termType") {
    std::string type = door::ReadCounted(rec, l.recordSize, f.offset);
    if (type == "ANS" || type == "ASC") return "";
    return "the door sends ANSI only for exactly \"ANS\": this caller gets plain text";
  }
  return "";
}

// One line of the text form: offset, field name, value.
void ShowLine(std::ostream& out, const std::string& offset, const std::string& name, const std::string& value) {
  // Sizes are unsigned, so each width is compared before it is subtracted; a longer name would
  // otherwise wrap to a huge count of spaces. A name of 20 characters or more still gets one space
  // before its value.
  out << "  " << std::string(offset.size() < 6 ? 6 - offset.size() : 0, ' ') << offset << "  " << name
      << std::string(name.size() < 20 ? 20 - name.size() : 1, ' ') << value << "\n";
}

void ShowFieldsText(const uint8_t* rec, const RecordLayout& l, std::ostream& out) {
  out << "  offset  field               value\n";
  for (size_t i = 0; i < l.fieldCount; ++i) {
    const RecordField& f = l.fields[i];
    std::string reading = DoorReading(rec, l, f);
    ShowLine(out, std::to_string(f.offset), f.name,
             FieldText(rec, l.recordSize, f) + FieldNote(rec, l, f) + (reading.empty() ? "" : "  ! " + reading));
  }
}

// Writes the members without the braces around them, so that CmdShow can add to the same object,
// as it does with a call's actions.
void ShowFieldsJson(const uint8_t* rec, const RecordLayout& l, std::ostream& out) {
  for (size_t i = 0; i < l.fieldCount; ++i) {
    const RecordField& f = l.fields[i];
    out << (i ? ", " : "") << "\"" << f.name << "\": " << JsonValue(rec, l.recordSize, f);
  }
}

// The fields the door will misread or refuse, as a JSON object of field
// name to what the door will do.
void ShowWarningsJson(const uint8_t* rec, const RecordLayout& l, std::ostream& out) {
  // Fields without a warning are skipped, so the index cannot tell whether a comma is due; this
  // flag does.
  bool first = true;
  for (size_t i = 0; i < l.fieldCount; ++i) {
    std::string reading = DoorReading(rec, l, l.fields[i]);
    if (reading.empty()) continue;
    out << (first ? "" : ", ") << "\"" << l.fields[i].name << "\": " << JsonString(reading);
    first = false;
  }
}

std::vector<std::string> FieldNames(const RecordLayout& l) {
  std::vector<std::string> names;
  for (size_t i = 0; i < l.fieldCount; ++i) names.push_back(l.fields[i].name);
  return names;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// Borrows the parsing that set uses for a record's number: a made-up Int16 field at offset 0 of a
// two-byte buffer takes the text, and the value is read back from it. The option's name serves as
// the field's name.
int16_t ParseCount(const std::string& option, const std::string& text) {
  door::RecordField f{option.c_str(), 0, FieldKind::Int16, 2};
  uint8_t buf[2];
  AssignField(buf, f, text);
  return door::ReadI16(buf, 0);
}

// True for the tree's own settings file, DIR/SYSX.CFG, by its name.
bool IsTreeSettingsFile(const std::string& path) {
  // The part after the last slash is compared in lower case, so "/bbs/SysX.Cfg" counts too, and a
  // bare name without a slash is compared whole.
  size_t slash = path.rfind('/');
  return Lower(slash == std::string::npos ? path : path.substr(slash + 1)) == "sysx.cfg";
}

// Every setting of a tree, its value and where it comes from: the file's
// line, or serve's own default.
int ShowTreeSettings(const std::string& path, std::ostream& out) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  TreeSettings t = ParseTreeSettings(std::string(bytes.begin(), bytes.end()), path);
  out << path << ": the tree's settings; sysx serve's command line wins over\n"
      << "what this file gives for serve\n";
  // Goes by the list of known names and not by what the file gives, so settings left at their
  // default are shown as well.
  for (const std::string& name : TreeSettingNames()) {
    auto it = t.given.find(name);
    bool given = it != t.given.end();
    std::string value = given ? it->second.value : SettingDefaultText(name);
    std::string from = given ? it->second.from.substr(it->second.from.rfind(" line ") + 1) : "default";
    out << "  " << name << std::string(name.size() < 17 ? 17 - name.size() : 1, ' ')
        << (value.empty() ? "(none)" : ShownUtf8(value)) << "  (" << from << ")\n";
  }
  return kExitOk;
}

// sysx set on the tree's settings: each NAME=VALUE replaces the line that
// gave it or is added; the whole file is checked before it is written.
int SetTreeSettings(const std::string& path, const std::vector<std::string>& assignments, std::ostream& out) {
  // A missing file starts as empty text, so set can also make the settings file.
  std::string text;
  if (PathExists(path)) {
    std::vector<uint8_t> bytes = ReadWholeFile(path);
    text.assign(bytes.begin(), bytes.end());
  }
  // Each assignment works on the text that the one before it left. The file itself is written only
  // after the last, so a bad name or value among them changes nothing on disk.
  for (const std::string& a : assignments) {
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageFailure("\"" + EscapeBytes(a) + "\" is not NAME=VALUE");
    // Only the first "=" splits, so a value may hold more of them: "welcome=a=b" sets welcome to
    // "a=b".
    std::string name = Trim(a.substr(0, eq)), value = Trim(a.substr(eq + 1));
    if (!IsTreeSettingName(name)) {
      std::string names;
      for (const std::string& n : TreeSettingNames()) names += (names.empty() ? "" : ", ") + n;
      throw Failure(path + " has no setting \"" + EscapeBytes(name) + "\"; the settings are " + names);
    }
    // A line break inside a value would start another line of the file, which would then be read
    // as a setting of its own.
    if (value.find('\n') != std::string::npos) throw Failure(name + ": a setting is one line");
    text = WithSetting(text, name, value);
  }
  ParseTreeSettings(text, path);
  WriteFileAtomically(path, std::vector<uint8_t>(text.begin(), text.end()));
  out << path << ": set";
  for (const std::string& a : assignments) out << " " << Trim(a.substr(0, a.find('=')));
  out << "\n";
  return kExitOk;
}

}  // namespace

// ---- init and nodes add

namespace {

// A file a tree is to get, built in memory first: a value that does not fit
// (a path too long for its field) stops the command before any file is made.
struct Planned {
  std::string path;
  std::vector<uint8_t> bytes;
};

// Makes the directories, then every file as a temporary beside its place,
// then the renames: a failure before the renames removes what was made.
void WriteTreeFiles(const std::vector<std::string>& dirs, const std::vector<Planned>& files) {
  // madeDirs holds only what this call made: a directory that was there already is not added, so
  // undo cannot take it away.
  std::vector<std::string> madeDirs, temps;
  auto undo = [&] {
    for (const std::string& t : temps) ::unlink(t.c_str());
    // Last made, first removed: rmdir takes only empty directories, so the temporaries go first
    // and then the inner directories before the outer.
    for (auto it = madeDirs.rbegin(); it != madeDirs.rend(); ++it) ::rmdir(it->c_str());
  };
  try {
    // mkdir makes one level, so dirs must list a directory before those inside it.
    for (const std::string& d : dirs) {
      if (IsDirectory(d)) continue;
      if (::mkdir(d.c_str(), 0777) != 0)
        throw Failure("cannot make the directory " + d + ": " + std::strerror(errno));
      madeDirs.push_back(d);
    }
    // One temporary a file, in the same order, so that temps[i] belongs to files[i] in the rename
    // loop.
    for (const Planned& p : files) temps.push_back(WriteTempBeside(p.path, p.bytes));
  } catch (...) {
    undo();
    throw;
  }
  for (size_t i = 0; i < files.size(); ++i) CommitTemp(temps[i], files[i].path);
}

// "CONFIG.4" or "CONFIG.4 to CONFIG.6".
std::string NodeRange(const std::string& prefix, int first, int last, const std::string& suffix = "") {
  auto one = [&](int n) { return prefix + std::to_string(n) + suffix; };
  return first == last ? one(first) : one(first) + " to " + one(last);
}

// "node 4", "nodes 4 to 6".
std::string NodesText(int first, int last) {
  return first == last ? "node " + std::to_string(first)
                       : "nodes " + std::to_string(first) + " to " + std::to_string(last);
}

// How to run one of the two programs: by its name where the shell finds this
// very sysx by it, else by its path (from a clone: build/sysx).
std::string ProgramCommand(const std::string& name) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  std::string self(buf, size_t(n));
  // The directory this program lies in, "/b" for "/b/sysx". It is used below when PATH does not
  // lead here, with the other program expected beside this one.
  std::string dir = self.substr(0, self.rfind('/'));
  const char* path = std::getenv("PATH");
  // Takes PATH apart at its colons: "/a:/b" tries "/a/sysx", then "/b/sysx". Empty entries are
  // passed over.
  for (std::string rest = path ? path : ""; !rest.empty();) {
    size_t colon = rest.find(':');
    std::string entry = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    char real[4096];
    // realpath follows links, and /proc/self/exe already names the real file, so a link to this
    // sysx counts as found. The search is for sysx whatever name is asked for; the bare name is
    // then returned for either program.
    if (!entry.empty() && ::realpath((entry + "/sysx").c_str(), real) != nullptr && self == real) return name;
  }
  return dir + "/" + name;
}

// What sysx init --force is about to write over, copied into a directory of
// the tree's own first (DIR/REPLACED-<date>-<time>, the tree's paths kept
// below it); its path, or "" when nothing is replaced.
std::string KeepReplaced(const std::string& dir, const std::vector<Planned>& files, std::ostream& out) {
  std::vector<std::string> replaced;
  // A planned path must begin with dir and a slash, as the part after them becomes the relative
  // path: with dir "/t", "/t/NODE1/SXDOOR.1" gives "NODE1/SXDOOR.1".
  for (const Planned& p : files)
    if (PathExists(p.path)) replaced.push_back(p.path.substr(dir.size() + 1));
  if (replaced.empty()) return "";
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  std::string keep = dir + "/REPLACED-" + stamp;
  // Runs within one second share a stamp; the second then ends in "-2", the next in "-3".
  for (int i = 2; PathExists(keep); ++i) keep = dir + "/REPLACED-" + stamp + "-" + std::to_string(i);
  if (::mkdir(keep.c_str(), 0700) != 0) throw Failure("cannot make " + keep + ": " + std::strerror(errno));
  for (const std::string& rel : replaced) {
    // mkdir makes one level, which is enough because the planned paths lie at most one directory
    // below the tree. Node directories and DATA come through here.
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos) {
      std::string sub = keep + "/" + rel.substr(0, slash);
      if (!IsDirectory(sub) && ::mkdir(sub.c_str(), 0700) != 0)
        throw Failure("cannot make " + sub + ": " + std::strerror(errno));
    }
    // All copies are made before anything is announced or written over; a failure here ends init
    // with the old tree still in place.
    WriteFileAtomically(keep + "/" + rel, ReadWholeFile(dir + "/" + rel));
  }
  out << "Replacing " << replaced.size() << (replaced.size() == 1 ? " file" : " files") << " of the tree in " << dir
      << ":\n";
  for (const std::string& rel : replaced) {
    std::string what;
    if (rel == "DATA/LASTCALL.DAT") {
      size_t calls = ReadWholeFile(dir + "/" + rel).size() / door::kCallRecordSize;
      what = " (the log: " + std::to_string(calls) + (calls == 1 ? " call)" : " calls)");
    } else if (rel == "SYSX.CFG") {
      what = " (the board's name, welcome and serve's settings)";
    }
    out << "  " << rel << what << "\n";
  }
  out << "A copy of each is kept in " << keep << "\n";
  return keep;
}

}  // namespace

int AddNodes(const std::string& dir, int count, std::ostream& out) {
  // The nodes must come in rising order, since back() is taken as the highest and front() as the
  // lowest.
  std::vector<int> have = NodesInTree(dir);
  if (have.empty())
    throw Failure("no BBS tree at " + dir + " (no CONFIG.<n> in it); make one with sysx init " + dir + " --nodes N");
  // New nodes follow the highest one and gaps below it are not filled: with nodes 1 to 3 and a
  // count of 2, first is 4 and last is 5.
  const int highest = have.back(), first = highest + 1, last = highest + count;
  if (count < 1 || last > kMaxNodes)
    throw UsageFailure("the tree has nodes up to " + std::to_string(highest) + "; a tree may have nodes 1 to " +
                       std::to_string(kMaxNodes) + ", so add 1 to " + std::to_string(kMaxNodes - highest));
  const std::string like = dir + "/CONFIG." + std::to_string(highest);
  // Read once, as the pattern for every new node; ConfigLike makes each node's own configuration
  // from it.
  std::vector<uint8_t> likeBytes = ReadWholeFile(like);
  std::vector<Planned> files;
  std::vector<std::string> dirs;
  try {
    // Builds everything in memory; nothing is on disk until WriteTreeFiles below, so a
    // configuration that does not fit stops the command with the tree untouched.
    for (int n = first; n <= last; ++n) {
      auto cfg = ConfigLike(likeBytes, n);
      files.push_back({dir + "/CONFIG." + std::to_string(n), {cfg.begin(), cfg.end()}});
      std::string nodeDir = dir + "/NODE" + std::to_string(n);
      dirs.push_back(nodeDir);
      std::string drop = nodeDir + "/SXDOOR." + std::to_string(n);
      // A drop file left from an earlier node of that number is the node's.
      if (!PathExists(drop)) {
        auto bytes = SampleDropFile(n);
        files.push_back({drop, {bytes.begin(), bytes.end()}});
      }
    }
  } catch (const Failure& f) {
    throw Failure("cannot add nodes to " + dir + ": " + f.what());
  }
  WriteTreeFiles(dirs, files);
  size_t calls = PathExists(dir + "/DATA/LASTCALL.DAT")
                     ? ReadWholeFile(dir + "/DATA/LASTCALL.DAT").size() / door::kCallRecordSize
                     : 0;
  // The total is a count of nodes and not the highest number; the two differ in a tree with gaps.
  out << "Added " << NodesText(first, last) << " to " << dir << " (now " << have.size() + size_t(count)
      << " nodes)\n"
      << "  " << dir << "/" << NodeRange("CONFIG.", first, last) << " (made like CONFIG." << highest << ")\n"
      << "  " << dir << "/" << NodeRange("NODE", first, last) << "\n"
      << "Kept as they were: the log (" << calls << (calls == 1 ? " call" : " calls") << "), SYSX.CFG and "
      << NodeRange("CONFIG.", have.front(), highest) << "\n"
      << "A running sysx serve takes the new nodes when it starts again.\n";
  return kExitOk;
}


namespace {

// A node count given with OPT: 1 to the most a tree may have.
int NodeCountOption(const CommandLine& cl, const std::string& opt) {
  std::string t = cl.Value(opt);
  // Nothing comes back for text that is not a number or lies outside the range, so the cast to int
  // below cannot lose anything.
  std::optional<long long> n = pc::host::ParseWholeNumber(t, 1, kMaxNodes);
  if (!n) throw UsageFailure(opt + " " + t + ": the number of nodes is 1 to " + std::to_string(kMaxNodes));
  return int(*n);
}

// Everything a new tree holds, built in memory before anything is written.
struct TreePlan {
  // In the order they are made, the tree's own directory first.
  std::vector<std::string> dirs;
  std::vector<Planned> files;
};

// Builds the directory list, the files of each node, the log and the settings. CmdInit uses the
// plan twice: its paths show what an existing tree would lose, and its bytes are what gets
// written.
TreePlan PlanTree(const std::string& dir, int nodes, const std::vector<CallEntry>& calls) {
  TreePlan plan;
  plan.dirs = {dir, dir + "/DATA", dir + "/DOORS", dir + "/CAPTURE", dir + "/LOCKS"};
  try {
    for (int n = 1; n <= nodes; ++n) {
      auto cfg = SampleConfig(n);
      plan.files.push_back({dir + "/CONFIG." + std::to_string(n), {cfg.begin(), cfg.end()}});
      plan.dirs.push_back(dir + "/NODE" + std::to_string(n));
      auto drop = SampleDropFile(n);
      plan.files.push_back(
          {dir + "/NODE" + std::to_string(n) + "/SXDOOR." + std::to_string(n), {drop.begin(), drop.end()}});
    }
  } catch (const Failure& f) {
    throw Failure("cannot make a tree at " + dir + ": " + f.what());
  }
  // Records are laid end to end in the order of calls, so the last one is the most recent. With no
  // calls the file is still planned, at zero bytes, which is still a whole number of records.
  std::vector<uint8_t> log;
  for (const CallEntry& c : calls) {
    auto rec = EncodeCall(c);
    log.insert(log.end(), rec.begin(), rec.end());
  }
  plan.files.push_back({dir + "/DATA/LASTCALL.DAT", log});
  std::string settings = TreeSettingsText(SampleTreeSettings());
  plan.files.push_back({TreeSettingsPath(dir), {settings.begin(), settings.end()}});
  return plan;
}

// Without --force a tree already there is kept: the refusal says how to
// grow it instead, when more nodes were asked for than it has.
void RefuseExistingTree(const std::string& dir, const std::vector<Planned>& files, int nodes) {
  // One planned file already there is enough to refuse. A directory that holds none of them
  // passes, whatever else is in it.
  for (const Planned& p : files)
    if (PathExists(p.path)) {
      std::vector<int> have = NodesInTree(dir);
      // With nodes up to 2 and 5 asked for, the hint offers nodes 3 to 5 and a count of 3. When no
      // more are asked for than there are, it stays empty.
      std::string grow = !have.empty() && nodes > have.back()
                             ? "to add nodes " + std::to_string(have.back() + 1) + " to " + std::to_string(nodes) +
                                   " and keep its log and settings: sysx nodes add " + dir + " " +
                                   std::to_string(nodes - have.back()) + "; "
                             : "";
      throw Failure(dir + " already holds a BBS tree (" + p.path + " exists); " + grow +
                    "--force makes a new tree over it, keeping a copy of each file it replaces");
    }
}

// What was made, and the commands that come next, written as this sysx was run.
void TellMadeTree(const std::string& dir, int nodes, size_t calls, std::ostream& out, std::ostream& err) {
  const std::string sysx = ProgramCommand("sysx");
  out << "Made a BBS tree for " << nodes << (nodes == 1 ? " node" : " nodes") << " in " << dir << "\n"
      << "  " << dir << "/CONFIG.1" << (nodes > 1 ? " to CONFIG." + std::to_string(nodes) : "") << "\n"
      << "  " << dir << "/NODE1/SXDOOR.1 (the sysop at the console)"
      << (nodes > 1 ? ", " + NodeRange("NODE", 2, nodes) + " (callers on the line)" : "") << "\n"
      << "  " << dir << "/DATA/LASTCALL.DAT ("
      << (calls == 0 ? "empty" : std::to_string(calls) + " sample calls") << ")\n"
      << "  " << dir << "/SYSX.CFG (the board's name \"" << SampleTreeSettings().boardName
      << "\", its welcome and serve's settings)\n"
      << "Name the board:               " << sysx << " set " << dir << "/SYSX.CFG board-name='...' sysop-name='...'\n"
      << "Run the door at the console:  cd " << dir << "/DOORS && SYSTEM=" << dir << "/ "
      << ProgramCommand("vistorg") << " 1\n"
      << (nodes > 1 ? "Answer telnet callers:        " + sysx + " serve " + dir + " --listen 127.0.0.1:2323\n"
                    : "Callers need nodes beside node 1, the sysop's: " + sysx + " nodes add " + dir + " 2\n");
  // The slash added to SYSTEM counts too: a dir of 79 characters makes 80 and fits, one of 80
  // makes 81 and gets the note. The note goes to err and does not change the exit code.
  if (dir.size() + 1 > 80)
    err << "sysx: note: the door reads at most 80 characters of SYSTEM, and " << dir << "/ is " << dir.size() + 1
        << "; run it with SYSTEM=../ from " << dir << "/DOORS (sysx serve does)\n";
}

}  // namespace

// Makes a new tree, or adds nodes to one when --add-nodes is given. A new tree is planned in
// memory, then compared with what is there, and only then written; that order is what lets a
// failure in planning leave the disk untouched.
int CmdInit(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandLine cl = ParseCommandLine(args, {"--nodes", "--add-nodes"}, {"--force", "--no-calls"});
  if (cl.help) {
    out << kInitHelp;
    return kExitOk;
  }
  if (cl.positional.size() != 1) throw UsageFailure("init takes one directory (sysx init --help)");
  const std::string dir = AbsolutePath(cl.positional[0]);
  if (cl.Has("--add-nodes")) {
    // These options belong to making a tree; together with --add-nodes they are refused instead of
    // being silently ignored.
    for (const char* opt : {"--nodes", "--force", "--no-calls"})
      if (cl.Has(opt)) throw UsageFailure(std::string("--add-nodes keeps the tree as it is: it takes no ") + opt);
    return AddNodes(dir, NodeCountOption(cl, "--add-nodes"), out);
  }
  int nodes = cl.Has("--nodes") ? NodeCountOption(cl, "--nodes") : 1;
  bool force = cl.Has("--force");
  // A plain file at dir would otherwise show up later as a failed mkdir, with a less clear
  // message.
  if (PathExists(dir) && !IsDirectory(dir)) throw Failure(dir + " exists and is not a directory");

  const std::vector<CallEntry> calls = cl.Has("--no-calls") ? std::vector<CallEntry>{} : SampleCalls();
  TreePlan plan = PlanTree(dir, nodes, calls);
  // With --force the old files are copied aside before WriteTreeFiles renames new ones over them;
  // the other way round, the copies would be of the new files.
  if (force)
    KeepReplaced(dir, plan.files, out);
  else
    RefuseExistingTree(dir, plan.files, nodes);
  WriteTreeFiles(plan.dirs, plan.files);
  TellMadeTree(dir, nodes, calls.size(), out, err);
  return kExitOk;
}

// ---- show

int CmdShow(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Shows one file in one of three ways: the settings file as text lines, a single record field by
  // field, or the log record by record. The first is told by its name and the others by their
  // layout.
  CommandLine cl = ParseCommandLine(args, {"--type"}, {"--json"});
  if (cl.help) {
    out << kShowHelp;
    return kExitOk;
  }
  if (cl.positional.size() != 1) throw UsageFailure("show takes one file (sysx show --help)");
  const std::string& path = cl.positional[0];
  // Tested before LayoutFor, because the settings are text and have no record layout.
  if (IsTreeSettingsFile(path)) return ShowTreeSettings(path, out);
  const RecordLayout& l = LayoutFor(path, cl.Value("--type"));
  bool json = cl.Has("--json");

  // The record size alone tells the log from the one-record types, so no other layout may have the
  // log's size.
  if (l.recordSize != door::kCallRecordSize) {
    std::vector<uint8_t> rec = ReadRecordFile(path, l);
    if (json) {
      out << "{\"file\": " << JsonString(path) << ", \"type\": \"" << l.type << "\", \"size\": " << rec.size()
          << ", \"fields\": {";
      ShowFieldsJson(rec.data(), l, out);
      out << "}, \"doorWarnings\": {";
      ShowWarningsJson(rec.data(), l, out);
      out << "}}\n";
    } else {
      out << path << ": " << TypeTitle(l) << ", " << rec.size() << " bytes\n";
      ShowFieldsText(rec.data(), l, out);
    }
    return kExitOk;
  }

  std::vector<uint8_t> bytes = ReadWholeFile(path);
  // 350 bytes at 170 a record give count 2 and over 10; the 10 are left out of the loop and
  // reported at the end.
  size_t count = bytes.size() / l.recordSize;
  size_t over = bytes.size() % l.recordSize;
  if (json) {
    out << "{\"file\": " << JsonString(path) << ", \"type\": \"lastcall\", \"size\": " << bytes.size()
        << ", \"extraBytes\": " << over << ", \"records\": [";
    for (size_t r = 0; r < count; ++r) {
      door::LastCallRecord rec;
      // Works on a copy, as DecodeCallRecord changes the record in place; bytes stays as read.
      std::copy_n(bytes.begin() + long(r * l.recordSize), l.recordSize, rec.raw.begin());
      door::DecodeCallRecord(rec);
      out << (r ? ",\n  " : "\n  ") << "{\"record\": " << r << ", \"offset\": " << r * l.recordSize << ", ";
      ShowFieldsJson(rec.raw.data(), l, out);
      out << ", \"actions\": \"" << ActionText(rec) << "\"}";
    }
    out << "]}\n";
  } else {
    out << path << ": last-call log, " << count << (count == 1 ? " record" : " records");
    if (count > 0) out << "; record " << count - 1 << " is the most recent call";
    out << "\n";
    for (size_t r = 0; r < count; ++r) {
      door::LastCallRecord rec;
      std::copy_n(bytes.begin() + long(r * l.recordSize), l.recordSize, rec.raw.begin());
      door::DecodeCallRecord(rec);
      out << "record " << r << " (offset " << r * l.recordSize << ")";
      // The bulletin counts back from the newest call: of 12 records, number 11 is row 1 and
      // number 2 is row 10, while 0 and 1 are too old for a row.
      if (count - r <= 10) out << ", bulletin row " << count - r;
      out << "\n";
      ShowFieldsText(rec.raw.data(), l, out);
      ShowLine(out, "", "(actions)", ActionText(rec));
    }
  }
  // Leftover bytes are told on err after the records, so the JSON on out stays whole; the exit
  // code tells a script that the log does not end on a record's boundary.
  if (over != 0) {
    err << "sysx: " << path << " is " << bytes.size() << " bytes, not a whole number of " << l.recordSize
        << "-byte records: " << count << " whole records and " << over
        << " bytes over (the door stops with error 100 on this log)\n";
    return kExitFailed;
  }
  return kExitOk;
}

// ---- set

int CmdSet(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Settings text is handed to SetTreeSettings. For a binary record the assignments go into a copy
  // in memory, which is written once, after the last of them.
  CommandLine cl = ParseCommandLine(args, {"--type"}, {"--escapes"});
  if (cl.help) {
    out << kSetHelp;
    return kExitOk;
  }
  if (cl.positional.size() < 2) throw UsageFailure("set takes a file and at least one FIELD=VALUE (sysx set --help)");
  const std::string& path = cl.positional[0];
  if (IsTreeSettingsFile(path))
    return SetTreeSettings(path, std::vector<std::string>(cl.positional.begin() + 1, cl.positional.end()), out);
  const RecordLayout& l = LayoutFor(path, cl.Value("--type"));
  // ReadRecordFile below expects a file of exactly one record, which a log need not be.
  if (l.recordSize == door::kCallRecordSize)
    throw UsageFailure("set changes a configuration or a drop file; add calls to the log with sysx addcall");

  std::vector<uint8_t> rec = ReadRecordFile(path, l);
  const std::vector<uint8_t> before = rec;
  std::vector<const RecordField*> changed;
  for (size_t i = 1; i < cl.positional.size(); ++i) {
    const std::string& a = cl.positional[i];
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0)
      throw UsageFailure("\"" + EscapeBytes(a) + "\" is not FIELD=VALUE");
    std::string name = a.substr(0, eq);
    // Typed in UTF-8, stored in code page 437; escapes name bytes as they are.
    std::string value = Cp437FromTyped(a.substr(eq + 1), name, err);
    // Unescaping comes after the conversion: \x82 becomes the single byte 0x82, which the
    // conversion would otherwise try to read as typed UTF-8.
    if (cl.Has("--escapes")) value = UnescapeBytes(value);
    const RecordField* f = FindField(l, name);
    if (f == nullptr)
      throw Failure("a " + TypeTitle(l) + " has no field \"" + EscapeBytes(name) + "\"; its fields are " +
                    JoinNames(FieldNames(l)));
    // Changes the copy alone. A value that does not fit ends the command by a throw, before the
    // write below, so the assignments ahead of it do not reach the file either.
    AssignField(rec.data(), *f, value);
    changed.push_back(f);
  }
  WriteFileAtomically(path, rec);
  // Reports from the finished record: a field assigned twice is listed twice, both times with its
  // last value and the value the file had before.
  for (const RecordField* f : changed) {
    std::string shown =
        f->kind == FieldKind::Counted ? ShownAsText(door::ReadCounted(rec.data(), rec.size(), f->offset)) : "";
    out << f->name << " = " << FieldText(rec.data(), rec.size(), *f) << (shown.empty() ? "" : " (" + shown + ")")
        << " (was " << FieldText(before.data(), before.size(), *f) << ")\n";
    // The value is stored already; a reading only adds a warning on err, and the exit code stays
    // kExitOk.
    std::string reading = DoorReading(rec.data(), l, *f);
    if (!reading.empty())
      err << "sysx: warning: " << f->name << " = " << FieldText(rec.data(), rec.size(), *f) << ": " << reading
          << "\n";
  }
  return kExitOk;
}

// ---- addcall

int CmdAddCall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandLine cl =
      ParseCommandLine(args, {"--name", "--group", "--on", "--off", "--baud", "--actions", "--ul", "--dl"}, {});
  if (cl.help) {
    out << kAddCallHelp;
    return kExitOk;
  }
  if (cl.positional.size() != 1) throw UsageFailure("addcall takes one BBS directory (sysx addcall --help)");
  if (!cl.Has("--name")) throw UsageFailure("addcall needs --name (sysx addcall --help)");
  CallEntry e;
  // Read once, so that a call given neither time begins and ends at the same minute.
  std::string now = ClockText(std::time(nullptr));
  // Texts are typed in UTF-8; the log holds code page 437.
  auto text = [&](const char* option, const std::string& otherwise) {
    return cl.Has(option) ? Cp437FromTyped(cl.Value(option), option, err) : otherwise;
  };
  // Looks at the text as typed, since after the conversion a letter without a place is already "?"
  // and cannot be told from a typed one.
  if (NothingInCp437(cl.Value("--name")))
    throw UsageFailure("addcall --name: \"" + cl.Value("--name") +
                       "\" has no letter that code page 437 has, so every caller's bulletin would show it as "
                       "question marks; give the name in Latin letters");
  e.name = text("--name", "");
  // A call without a name would be a blank row in every caller's bulletin.
  if (e.name.find_first_not_of(' ') == std::string::npos)
    throw UsageFailure("addcall --name: give the caller's name (it is empty)");
  e.group = text("--group", "");
  e.timeOn = text("--on", now);
  e.timeOff = text("--off", now);
  e.baud = text("--baud", "Local");
  ParseActions(cl.Value("--actions"), e);
  // Without the option the count stays at the 0 that CallEntry starts with.
  if (cl.Has("--ul")) e.uploads = ParseCount("ul", cl.Value("--ul"));
  if (cl.Has("--dl")) e.downloads = ParseCount("dl", cl.Value("--dl"));
  const std::string dir = AbsolutePath(cl.positional[0]);
  // Everything above only filled e, so an option refused there leaves the log untouched.
  AppendCall(dir, e);
  door::LastCallRecord rec;
  // ActionText takes a decoded record, so the entry is encoded and decoded again here for the
  // report. The letters printed are thus those a reader of the log gets.
  auto bytes = EncodeCall(e);
  std::copy(bytes.begin(), bytes.end(), rec.raw.begin());
  door::DecodeCallRecord(rec);
  out << "Added to " << dir << "/DATA/LASTCALL.DAT: \"" << ShownCp437(e.name) << "\" " << e.timeOn << "-"
      << e.timeOff << " " << e.baud << " [" << ActionText(rec) << "] ul " << e.uploads << " dl " << e.downloads
      << "\n";
  return kExitOk;
}

// ---- the program

int RunSysx(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // What a command throws ends up here, is printed after "sysx: " and becomes the exit code. The
  // handlers are tried in order, so Failure, which carries its own code, comes before the general
  // one, which gives kExitFailed.
  try {
    // args holds no program name: its first entry is the command. With none, the help goes to err
    // with the usage code, while help asked for below goes to out with kExitOk.
    if (args.empty()) {
      err << kMainHelp;
      return kExitUsage;
    }
    const std::string& cmd = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
      out << kMainHelp;
      return kExitOk;
    }
    if (cmd == "init") return CmdInit(rest, out, err);
    if (cmd == "show") return CmdShow(rest, out, err);
    if (cmd == "set") return CmdSet(rest, out, err);
    if (cmd == "addcall") return CmdAddCall(rest, out, err);
    if (cmd == "serve") return CmdServe(rest, out, err);
    if (cmd == "nodes") return CmdNodes(rest, out, err);
    if (cmd == "console") return CmdConsole(rest, out, err);
    if (cmd == "attach") return CmdAttach(rest, out, err);
    if (cmd == "bans") return CmdBans(rest, out, err);
    if (cmd == "door") return CmdDoor(rest, out, err);
    if (cmd == "board") return CmdBoard(rest, out, err);
    // Reached when no name above matched; the typed name is escaped, so odd bytes in it do not
    // reach the terminal raw.
    throw UsageFailure("no command \"" + EscapeBytes(cmd) +
                       "\"; the commands are init, show, set, addcall, serve, nodes, attach, console, bans, door, board");
  } catch (const Failure& f) {
    err << "sysx: " << f.what() << "\n";
    return f.code;
  } catch (const std::exception& e) {
    err << "sysx: " << e.what() << "\n";
    return kExitFailed;
  }
}

}  // namespace sysx
