// A caller's opening in a process of its own, sandboxed (opening_sandbox.h):
// the key exchange, the rlogin opening, the web's TLS, HTTP and WebSocket
// handshake, and after them the pump of the caller's protocol, all that a
// stranger's bytes reach before login, run where they can write no file
// and start no program. What the opening may not do itself it asks of the
// caller's process (Transport::HelpOpening). The caller's process gets the stream's descriptor, the hints and
// the node the opening was given; it runs the dialog and the door as ever.
#pragma once

#include <memory>
#include <string>

#include "bbs/serve/door_runner.h"
#include "bbs/ways_in/transport.h"

namespace sysx {

class NodeAsker;

// As way.Open, in the sandboxed process; asker (or nullptr) gets the node
// the opening took. A stop ends the opening at once.
std::unique_ptr<CallerStream> OpenInSandbox(Transport& way, pc::host::UniqueFd fd, const std::string& peer,
                                            long long deadlineMs, NodeAsker* asker, const StopSignal& stop,
                                            std::string& why);

}  // namespace sysx
