// The pause prompt, and the word wrap of the sysop chat.
#include "door/session/pause_prompt.h"

#include "door/output/colour_writer.h"
#include "door/output/output_paths.h"
#include "door/session/door_state.h"
#include "door/session/key_input.h"

namespace door {

namespace {
constexpr size_t kChatLineShown = 79;  // the chat wraps the line after this
const char* g_promptEndedBy = "";
}  // namespace

void PausePrompt() {
  WriteCoded("@X02(@X06Pause@X02)@X01...@X02Space to Resume@X06:@X07 ");
  for (;;) {
    uint8_t key = GetKey();
    if (door.sysopInterrupt) {
      g_promptEndedBy = LastInterruption();
      break;
    }
    if (key == key::kEnter || key == ' ') {
      g_promptEndedBy = door.lastKeyLocal ? "key sysop" : "key caller";
      break;
    }
  }
  // A chat or a macro during the wait leaves the count of its own last text.
  EraseBack(door.writtenCount);
}

const char* PromptEndedBy() { return g_promptEndedBy; }

// Called right after a printable character was appended to the line; all but
// that last character are on both screens. The last word is taken back off
// the screens and stays in the line, to start the next one. A Tab can fill a
// line to exactly 80, so the line may hold 81 here: the same rule then takes
// back what is shown after the last space (nothing but that space).
bool WrapChatLine(std::string& line) {
  if (line.size() <= kChatLineShown) return false;
  size_t lastSpace = line.rfind(' ');
  if (line.back() == ' ' || lastSpace == std::string::npos) {
    line.clear();
    return false;
  }
  size_t p = lastSpace + 1;        // position of the last space, from 1
  size_t shown = line.size() - 1;  // characters already on the screens
  for (size_t i = p; i <= shown; ++i) WriteAnsi("\b \b");
  line.erase(0, p);
  return true;
}

}  // namespace door
