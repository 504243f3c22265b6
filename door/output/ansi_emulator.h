// The local screen's reading of the ANSI sequences sent to the caller.
#pragma once

#include <cstdint>

namespace door {

void AnsiFeed(uint8_t ch);

}  // namespace door
