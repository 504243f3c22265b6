// What the capture file's writer does, for test programs linked before the
// door session's own writer exists: append the text to the open capture
// file. Weak, so the session's definition takes its place.
#include "door/session/capture_file.h"
#include "door/session/door_state.h"
#include "platform/pc.h"

namespace door {
__attribute__((weak)) void WriteCapture(const std::string& text) { pc::WriteText(door.captureFile, text); }
}  // namespace door
