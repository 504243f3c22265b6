// The door's one key-input operation, with the sysop's keys.
#pragma once

#include <cstdint>

namespace door {

uint8_t GetKey();

}  // namespace door
