/*
 * Defines door and, once it is constructed, passes it to pc::InProgramMemory during static
 * initialisation.
 */
#include "door/session/door_state.h"

#include "platform/pc.h"

namespace door {

DoorState door;

namespace {
[[maybe_unused]] const bool kStateLoaded = pc::InProgramMemory(door);
}  // namespace

}  // namespace door
