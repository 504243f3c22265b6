// The door's one screen: a header, the ten most recent calls of the BBS (or
// as many as it has had), a legend of the action letters, and the pause
// prompt before the door ends.
#include "bulletin/last_callers.h"

#include <algorithm>

#include "bulletin/call_log.h"
#include "door/output/colour_writer.h"
#include "door/output/local_screen.h"
#include "door/output/output_paths.h"
#include "door/session/door_startup.h"
#include "door/session/door_state.h"
#include "door/session/pause_prompt.h"
#include "door/session/text_helpers.h"
#include "platform/pc.h"
#include "serial/serial.h"

namespace bulletin {

namespace {

constexpr int kRows = 10;
constexpr int kNameWidth = 16;
constexpr int kGroupWidth = 20;
constexpr int kTimeWidth = 9;
constexpr int kBaudWidth = 6;
constexpr int kCountWidth = 3;
// A baud text of more than 25 characters would run past the 80th column,
// where the backspaces cannot climb back; it is cut to 24, the longest that
// also leaves the local console's cursor on the row (it wraps as soon as it
// writes the 80th column).
constexpr size_t kLongestBaud = 25;
constexpr size_t kCutLongBaud = 24;

// The logo, six lines of 68, 75, 75, 74, 73 and 76 columns:
//
//       __      __  ___    _____   _______    ____    _____     _____
//       \ \    / / |_ _|  / ___/  |__   __|  / __ \  |  __ \   / ____|     //
//        \ \  / /   | |  ( (__       | |    ( |  | | | |__/ / ( |  __     //
//         \ \/ /    | |   \__ \      | |    ( |__| | |  _  /  ( | |_ |   //
//          \__/    |___| /____/      |_|     \____/  |_| \_\   \_____|  //
//      - - - - - - - - - - - - - - - - - - - - - - - - - - [ Last Callers ] ->
const char* const kLogo[6] = {
    "@CLS@@X07      @X0B__      __@X07 @X09 ___ @X07 @X0B  _____ @X07 @X09 _______ @X07 @X0B  ____  "
    "@X07 @X09 _____  @X07 @X0B  _____ @X07",
    "@X07      @X0B\\ \\    / /@X07 @X09|_ _|@X07 @X0B / ___/ @X07 @X09|__   __|@X07 @X0B / __ \\ "
    "@X07 @X09|  __ \\ @X07 @X0B / ____|@X07     @X09//@X07",
    "@X07      @X0B \\ \\  / / @X07 @X09 | | @X07 @X0B( (__   @X07 @X09   | |   @X07 @X0B( |  | |"
    "@X07 @X09| |__/ /@X07 @X0B( |  __ @X07    @X09// @X07",
    "@X07      @X0B  \\ \\/ /  @X07 @X09 | | @X07 @X0B \\__ \\  @X07 @X09   | |   @X07 @X0B( |__| |"
    "@X07 @X09|  _  / @X07 @X0B( | |_ |@X07   @X09// @X07",
    "@X07      @X0B   \\__/   @X07 @X09|___|@X07 @X0B/____/  @X07 @X09   |_|   @X07 @X0B \\____/ "
    "@X07 @X09|_| \\_\\ @X07 @X0B \\_____|@X07  @X09// @X07",
    "@X0D     - - - - - - - - - - - - - - - - - - - - - - - - - - @X05[ Last Callers ]@X0D ->@X07",
};

// 78 columns on blue.
const char* const kTitle =
    "@X11@X16 Vistorg v1.0@X13 - @X1FLast Callers@X13 for @X1FSystem/X@X16 BBS - by the Vistorg project        ";

const char* const kColumnTitles =
    "@X07 NaMe            GRouP / LoCaTioN    Time ON  Time Off Baud  Actions  Uls Dls";

std::string Rule() { return "@X01" + std::string(78, '-') + "@X07"; }

std::string Spaces(size_t n) { return std::string(n, ' '); }

// A field of width W: a shorter text and its padding in one coded text, a
// longer one written whole and cut back by CutToWidth.
void Field(const char* colour, const std::string& text, int width, void (*backspaceWriter)(const std::string&)) {
  if (text.size() < size_t(width)) {
    door::WriteCoded(colour + text + Spaces(size_t(width) - text.size()));
  } else {
    door::WriteCoded(colour);
    CutToWidth(text, width, backspaceWriter);
  }
}

// The time columns are never cut: a long time simply takes more room.
void TimeField(const char* colour, const std::string& text) {
  size_t pad = text.size() < size_t(kTimeWidth) ? size_t(kTimeWidth) - text.size() : 0;
  door::WriteCoded(colour + text + Spaces(pad));
}

// The BBS writes 0 or 1; any other byte is taken as set, as a Boolean is.
char Flag(uint8_t value, char letter) { return value != 0 ? letter : '-'; }

}  // namespace

void ShowHeader() {
  for (const char* line : kLogo) door::WriteCodedLine(line);
  door::WriteCoded(kTitle);
  door::WriteCodedLine("@X11");
  door::WriteCodedLine(kColumnTitles);
  door::WriteCodedLine(Rule());
}

void CutToWidth(const std::string& text, int width, void (*backspaceWriter)(const std::string&)) {
  door::WriteAnsi(text);
  for (int i = int(text.size()) - (width - 1); i > 0; --i) backspaceWriter("\b");
  door::WriteAnsi(" ");
}

void ShowCallerRow(int n) {
  ReadCallRow(n);
  const door::LastCallRecord& r = callRecord;

  Field(" @X02", r.userName, kNameWidth, door::WriteCoded);  // the space before the colour
  Field("@X06", r.groupLocation, kGroupWidth, door::WriteCoded);
  TimeField("@X03", r.timeOn);
  TimeField("@X04", r.timeOff);
  std::string baud = r.baudText.size() > kLongestBaud ? r.baudText.substr(0, kCutLongBaud) : r.baudText;
  Field("@X05", baud, kBaudWidth, door::WriteAnsi);

  door::WriteCoded("@X05[");
  const char flags[6] = {Flag(r.wantedChat, 'W'), Flag(r.chatSysop, 'C'),  Flag(r.lostCarrier, 'L'),
                         Flag(r.uploaded, 'U'),   Flag(r.downloaded, 'D'), Flag(r.readMessages, 'R')};
  for (char f : flags) door::WriteAnsi(std::string(1, f));
  door::WriteCoded("] ");

  Field("@X02", door::IntToText(r.uploadCount), kCountWidth, door::WriteAnsi);
  door::WriteAnsi(" ");
  Field("@X06", door::IntToText(r.downloadCount), kCountWidth, door::WriteAnsi);
  door::WriteAnsiLine("");
}

// A young board (or one whose log was reset) has fewer than ten calls: it
// shows those it has and goes on to the legend, rather than stopping the
// door at the first row the log does not hold.
void ShowCallerRows() {
  int32_t rows = std::min<int32_t>(kRows, CallCount());
  for (int n = 1; n <= rows; ++n) ShowCallerRow(n);
}

void ShowLegend() {
  door::WriteCodedLine(Rule());
  door::WriteCoded(
      "  @X04The Actions: @X01[-@X03W@X01-] @X02Wanted Chat!   @X01[-@X03C@X01-] @X02Chat Sysop!    "
      "@X01[-@X03R@X01-]");
  door::WriteCodedLine(" @X02Read Msgs...@X07");
  door::WriteCoded(
      "  ------------ @X01[-@X03D@X01-] @X02Download       @X01[-@X03U@X01-] @X02Upload         "
      "@X01[-@X03L@X01-]");
  door::WriteCodedLine(" @X02Lost Carrier@X07");
}

void DoorProgram() {
  door::VideoInit();
  serial::InitSerialDriver();
  door::DoorStartup();
  ShowHeader();
  OpenCallLog();
  ShowCallerRows();
  ShowLegend();
  door::PausePrompt();
  pc::ReportEvent(std::string("end ") + door::PromptEndedBy());
  door::DoorShutdown();
  pc::Halt(0);
}

}  // namespace bulletin
