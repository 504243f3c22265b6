// The caller's line of the real program, from its line setting (what
// VISTORG_COMn holds):
//   fd:N               an inherited connected socket or terminal descriptor
//   connect:HOST:PORT  a TCP connection made now, before the door starts
//   listen:HOST:PORT   waits here for one caller, then stops listening
//   tty:/dev/...       a serial device or pseudo-terminal
// each optionally followed by ",telnet" (telnet framing both ways; on
// connect: and listen: the door negotiates as the caller's host), ",utf8"
// (the caller's terminal speaks UTF-8, not code page 437) and ",vt" (the
// caller's terminal is of the VT100 family, not a PC ANSI one: line_vt.h),
// in any order. On failure the result is null and error says why in one
// line.
#pragma once

#include <memory>
#include <string>

#include "platform/line.h"

namespace pc::host {

std::unique_ptr<pc::LineEdge> OpenLineFromSetting(const std::string& setting, std::string& error);

}  // namespace pc::host
