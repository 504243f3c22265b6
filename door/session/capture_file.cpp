// The capture file: everything sent to the caller, appended per node.
#include "door/session/capture_file.h"

#include "door/session/door_state.h"
#include "door/session/text_helpers.h"
#include "platform/pc.h"

namespace door {

void OpenCapture() {
  std::string name = door.config.captureDir + "\\SXCAP" + IntToText(door.nodeNumber) + ".CAP";
  pc::AssignText(door.captureFile, name);
  // An existing file is appended to (over a trailing Ctrl-Z); a missing one is
  // created. Any failure is the run-time I/O error stop.
  if (pc::FileExists(name))
    pc::AppendText(door.captureFile);
  else
    pc::RewriteText(door.captureFile);
}

void CloseCapture() { pc::CloseText(door.captureFile); }

void WriteCapture(const std::string& text) { pc::WriteText(door.captureFile, text); }

}  // namespace door
