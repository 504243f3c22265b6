#include "door/session/door_state.h"

namespace door {

DoorState door;

void ResetDoorState() { door = DoorState{}; }

}  // namespace door
