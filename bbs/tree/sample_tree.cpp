// What `sysx init` puts in a new BBS tree: one configuration and one drop
// file per node and a last-call log of made-up calls. The calls are chosen to
// show the bulletin's columns at work: names and groups that fit, fill or
// overrun their columns, speeds that are cut, every action letter, counts of
// one, two and three digits.
#include "bbs/commands.h"
#include "bbs/tree/call_log.h"
#include "bbs/tree/records.h"
#include "bbs/tree/sample_tree.h"

#include <algorithm>

namespace sysx {

namespace {

void Set(uint8_t* rec, const door::RecordLayout& layout, const char* field, const std::string& value) {
  const door::RecordField* f = FindField(layout, field);
  if (f == nullptr) throw Failure(std::string("internal: no field ") + field);
  AssignField(rec, *f, value);
}

// Each ends with a line end: a macro sent at the pause prompt ends the
// prompt, which then erases as many characters as the macro showed; after
// the line end that erase has nothing to take, so the text stays on the
// caller's screen.
const char* const kMacros[door::kMacroCount] = {
    "@X0EHello from the sysop!@X07\r\n",
    "@X0BPlease hold on, I'll be right with you.@X07\r\n",
    "@X0AWelcome to the board! Enjoy your stay.@X07\r\n",
    "@X0CYou have 5 minutes left, please wrap up.@X07\r\n",
    "@X0DNew files are up in the ANSI art area.@X07\r\n",
    "@X09Please upload before you download more.@X07\r\n",
    "@X0FThe message bases were cleaned up last night.@X07\r\n",
    "@X0EThanks for the upload!@X07\r\n",
    "@X0BThe board goes down for maintenance at midnight.@X07\r\n",
    "@X0AGood night, and thanks for calling!@X07\r\n",
    "@X0CPlease do not post the same message twice.@X07\r\n",
    "@X0DType F for the file areas, M for messages.@X07\r\n",
    "@X1FSystem notice:@X07 the door games reset on Monday.\r\n",
    "@X0EYour ratio is looking good.@X07\r\n",
    "@X09Chat is open, page me any time after 8pm.@X07\r\n",
    "@X0AYour account has been validated.@X07\r\n",
    "@X0BPlease fill in the new user questionnaire.@X07\r\n",
    "@X0FThe next meeting is at the diner on Friday.@X07\r\n",
    "@X0CSorry, the sysop is away from the keyboard.@X07\r\n",
    "@X0EBye for now!@X07\r\n",
};

struct RemoteCaller {
  const char* name;
  const char* info;
  const char* conf;
  int level;
  int32_t seconds;
  int32_t baud;
  const char* term;
};

// Node 1 is the sysop at the console; the other nodes cycle through these.
const RemoteCaller kRemote[] = {
    {"Cobalt Rider", "Tacoma, WA  555-0147", "ABD", 50, 2700, 38400, "ANS"},
    {"Dot Matrix", "Plain text fan, 80x24", "A", 20, 1800, 2400, "ASC"},
    {"Hex Tapedeck", "Upload king of the north", "ABCDE", 100, 5400, 57600, "ANS"},
    {"Lambda Lass", "Asks for chat a lot", "AB", 30, 900, 14400, "ANS"},
};

}  // namespace

// The directories are named from the door's working directory (DIR/DOORS),
// as DOS names relative to it: a tree moved or copied elsewhere still finds
// its own drop files, never those of the tree it was copied from.
std::array<uint8_t, door::kConfigSize> SampleConfig(int node) {
  std::array<uint8_t, door::kConfigSize> rec{};
  const door::RecordLayout& l = door::ConfigLayout();
  uint8_t* b = rec.data();
  Set(b, l, "dropFileDir", "..\\NODE" + std::to_string(node));
  Set(b, l, "captureDir", "..\\CAPTURE");
  Set(b, l, "comIrq", "0");
  Set(b, l, "comVectorText", "");
  Set(b, l, "comBaseText", "");
  Set(b, l, "comPort", std::to_string((node - 1) % 8 + 1));
  Set(b, l, "barForeground", "15");
  Set(b, l, "barBackground", "1");
  Set(b, l, "wantsChatForeground", "14");
  Set(b, l, "localMono", "0");
  for (int i = 0; i < door::kMacroCount; ++i) Set(b, l, ("fkeyMacro" + std::to_string(i + 1)).c_str(), kMacros[i]);
  return rec;
}

std::array<uint8_t, door::kDropFileSize> SampleDropFile(int node) {
  std::array<uint8_t, door::kDropFileSize> rec{};
  const door::RecordLayout& l = door::DropFileLayout();
  uint8_t* b = rec.data();
  if (node == 1) {
    Set(b, l, "callerName", "Night Owl");
    Set(b, l, "callerInfo", "Sysop at the console");
    Set(b, l, "confAccess", "ALL");
    Set(b, l, "securityLevel", "255");
    Set(b, l, "ulCount", "42");
    Set(b, l, "dlCount", "17");
    Set(b, l, "ulAmount", "8192");
    Set(b, l, "dlAmount", "2048");
    Set(b, l, "secondsLeft", "3600");
    Set(b, l, "termType", "ANS");
    Set(b, l, "localLogin", "1");
    Set(b, l, "baudRate", "0");
  } else {
    const RemoteCaller& c = kRemote[size_t(node - 2) % (sizeof kRemote / sizeof kRemote[0])];
    Set(b, l, "callerName", c.name);
    Set(b, l, "callerInfo", c.info);
    Set(b, l, "confAccess", c.conf);
    Set(b, l, "securityLevel", std::to_string(c.level));
    Set(b, l, "ulCount", std::to_string(c.level / 10));
    Set(b, l, "dlCount", std::to_string(c.level / 4));
    Set(b, l, "ulAmount", std::to_string(c.level * 37));
    Set(b, l, "dlAmount", std::to_string(c.level * 91));
    Set(b, l, "secondsLeft", std::to_string(c.seconds));
    Set(b, l, "termType", c.term);
    Set(b, l, "localLogin", "0");
    Set(b, l, "baudRate", std::to_string(c.baud));
  }
  Set(b, l, "statusBarOn", "1");
  return rec;
}

std::vector<CallEntry> SampleCalls() {
  struct Row {
    const char *name, *group, *on, *off, *baud, *actions;
    int16_t ul, dl;
  };
  // Oldest first: the log's last record is the most recent call.
  static const Row rows[] = {
      {"Zephyr", "The Modem Mafia", "9:14am", "9:52am", "2400", "-----R", 0, 3},
      {"Captain Carrier Detect", "Usenet Refugees", "10:42am", "11:07am", "14400", "W-L-D-", 0, 12},
      {"Byte Bandit", "Phoenix, AZ", "11:15am", "11:16am", "28800", "---U--", 4, 0},
      {"Gizmo", "Sysop", "12:00pm", "12:45pm", "Local", "-C-UDR", 2, 7},
      {"Sir Reginald Wobbleton the 3rd", "Ansi Art Collective of the North", "1:03pm", "2:21pm", "33600", "WC--DR",
       1, 120},
      {"Dial Tone", "Tacoma, WA", "3:30pm", "3:31pm", "9600", "--L---", 0, 0},
      {"Packet Lossmaker", "2600 Club", "5:47pm", "6:12pm", "57600", "---UD-", 15, 22},
      {"Modem Whisperer", "Cheese Wheel BBS Alliance", "7:05pm", "7:58pm", "38400", "-----R", 0, 1},
      {"Silent Parrot", "Portland, OR", "8:20pm", "9:44pm", "115200", "W---DR", 0, 105},
      {"ZModem Zealot", "", "10:09pm", "10:10pm", "19200", "----D-", 0, 1},
      {"Mx. Sine Wave", "Nowhere, NV", "11:48pm", "12:31am", "14400", "-C---R", 3, 3},
      {"Qwerty Quartermaster", "The Late Night Crowd", "12:55am", "1:40am", "2400", "--LUDR", 7, 9},
  };
  std::vector<CallEntry> calls;
  for (const Row& r : rows) {
    CallEntry e;
    e.name = r.name;
    e.group = r.group;
    e.timeOn = r.on;
    e.timeOff = r.off;
    e.baud = r.baud;
    ParseActions(r.actions, e);
    e.uploads = r.ul;
    e.downloads = r.dl;
    calls.push_back(e);
  }
  return calls;
}

std::array<uint8_t, door::kConfigSize> ConfigLike(const std::vector<uint8_t>& like, int node) {
  if (like.size() != door::kConfigSize) return SampleConfig(node);
  std::array<uint8_t, door::kConfigSize> rec{};
  std::copy(like.begin(), like.end(), rec.begin());
  const door::RecordLayout& l = door::ConfigLayout();
  Set(rec.data(), l, "dropFileDir", "..\\NODE" + std::to_string(node));
  Set(rec.data(), l, "comPort", std::to_string((node - 1) % 8 + 1));
  return rec;
}

TreeSettings SampleTreeSettings() {
  TreeSettings s;
  s.boardName = "A New System/X Board";
  // The sample's node 1 drop file has the sysop at the console as Night Owl.
  s.sysopName = "Night Owl";
  s.welcome = "Welcome, caller! Pull up a chair; the door is just ahead.";
  return s;
}

}  // namespace sysx
