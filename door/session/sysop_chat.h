// The sysop chat with the caller.
#pragma once

namespace door {

void SysopChat();

}  // namespace door
