// The sysop chat: both sides type into one line, echoed to both screens,
// the sysop in green and the caller in magenta.
#include "door/session/sysop_chat.h"

#include "door/output/colour_writer.h"
#include "door/output/output_paths.h"
#include "door/session/door_state.h"
#include "door/session/key_input.h"
#include "door/session/pause_prompt.h"
#include "door/session/session_clock.h"
#include "door/session/status_bar.h"
#include "door/session/text_helpers.h"
#include "platform/pc.h"

namespace door {

namespace {

const char kSysopColour[] = "@X02";
const char kCallerColour[] = "@X05";
constexpr size_t kTabLimit = 79;

// The codes go out only under ANS emulation; otherwise both speakers share one colour.
void SpeakerColour(const char* code) {
  if (door.emulation == "ANS") WriteCoded(code);
}

}  // namespace

// The key handlers set chatActive before calling. F1 or Esc during a chat therefore enters here a
// second time, from inside the loop's GetKey, prints the ending and returns; the outer loop then
// sees chatActive false and stops.
void SysopChat() {
  if (!door.chatActive) {
    WriteCoded("\r\n\nEnding Chat.\r\n");
    return;
  }
  pc::ReportEvent("chat begin");
  WriteCoded("\r\n\nThis is Sysop, How can I help you?\r\n");
  door.drop.sysopChatted = 1;
  // Cleared before the bar is redrawn, so the caller's name goes back to the normal bar colour.
  door.drop.wantsChat = 0;
  bool sysopSpeaks = true;
  if (!door.drop.callerName.empty() && door.drop.statusBarOn) DrawStatusBar(BarMode::kWhole);
  SpeakerColour(kSysopColour);
  std::string line;

  do {
    // A chat never times out for want of keys; the time limit still applies.
    door.lastActivityTick = SessionTicks();
    uint8_t key = GetKey();
    // lastKeyLocal keeps its value through polls that bring no key, so the colour changes only
    // when the other side types.
    if (door.lastKeyLocal && !sysopSpeaks) {
      SpeakerColour(kSysopColour);
      sysopSpeaks = true;
    } else if (!door.lastKeyLocal && sysopSpeaks) {
      SpeakerColour(kCallerColour);
      sysopSpeaks = false;
    }
    switch (key) {
      case key::kBackspace:
        EraseBack(1);
        if (!line.empty()) line.pop_back();
        break;
      case key::kTab:
        if (line.size() < kTabLimit) {
          // Fills to the next multiple of 8: a line of 10 gets 6 spaces, one of 16 gets 8, and one
          // of 78 ends at 80.
          size_t n = 8 - line.size() % 8;
          for (size_t i = 0; i < n; ++i) {
            WriteAnsi(" ");
            line += ' ';
          }
        }
        break;
      case key::kEnter:
        WriteAnsiLine("");
        if (UpperCase(line) == "EXIT") {
          door.chatActive = false;
          WriteCoded("\r\n\n@X07Ending Chat.\r\n");
        }
        line.clear();
        break;
      case key::kCtrlX:
        EraseBack(int(line.size()));
        line.clear();
        break;
      default:
        // Drops the 0 of a poll without a key, and control characters not handled above.
        if (key >= 32) {
          // Appended before it is shown, as WrapChatLine expects. When it wraps, line holds the
          // carried word with this character, so the whole line is written; otherwise just the
          // character is.
          line += char(key);
          if (WrapChatLine(line))
            WriteAnsi("\r\n" + line);
          else
            WriteAnsi(std::string(1, char(key)));
        }
        break;
    }
  } while (door.chatActive);
  pc::ReportEvent("chat end");
}

}  // namespace door
