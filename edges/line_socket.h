// TCP connections for the caller's line, made before the door starts.
#pragma once

#include <string>

#include "edges/unique_fd.h"

namespace pc::host {

// "HOST:PORT" (an IPv6 host in brackets) into its parts; false if malformed.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port);
// A port the kernel would take as given: a number from 1 to 65535 (the
// resolver would wrap 99999 to 34463) or a service name.
bool PortInRange(const std::string& port);
// A connected socket, or none with error set.
UniqueFd ConnectTcp(const std::string& host, const std::string& port, std::string& error);
// Listens on HOST:PORT, accepts one caller and stops listening: the
// caller's socket, or none with error set.
UniqueFd AcceptOneTcp(const std::string& host, const std::string& port, std::string& error);
// Sets the options every line socket gets (no small-write delay for TCP).
void PrepareLineSocket(int fd);

}  // namespace pc::host
