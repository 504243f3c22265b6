// Where the running doors' consoles are in the tree, and reading one message
// from a door's console.
#pragma once

#include <string>

namespace pc::host::console {
class MessageReader;
}

namespace sysx {

// DIR/CONSOLE: the directory of the running doors' console sockets, which
// only the BBS's user may enter.
std::string ConsoleDir(const std::string& bbsDir);
// The console socket of the door on a node: DIR/CONSOLE/node<n>.sock.
std::string ConsoleSocket(const std::string& bbsDir, int node);
// A node number 1 to 255 from the command line; UsageFailure otherwise.
int ParseNode(const std::string& text);
// Reads from a door's console until one whole message has come, or the
// deadline (MonotonicNowMs). False at the end of the connection or the
// deadline.
bool ReadConsoleMessage(int fd, pc::host::console::MessageReader& in, char& type, std::string& payload,
                        long long deadlineMs);

}  // namespace sysx
