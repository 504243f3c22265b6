// The COM line setting (VISTORG_COMn): any text. Texts that would
// open a device, a connection or a listening socket, or adopt one of this
// process's descriptors, are taken apart but not opened: their host and
// port parsing is what comes from outside.
#include <cstdint>
#include <cstring>
#include <string>

#include "edges/line_socket.h"
#include "edges/line_setting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string setting(reinterpret_cast<const char*>(data), size);
  std::string what = setting.substr(0, setting.find(','));  // the options, if any, follow commas
  for (const char* opens : {"fd:", "connect:", "listen:", "tty:"}) {
    if (what.compare(0, std::strlen(opens), opens) != 0) continue;
    std::string host, port;
    if (pc::host::SplitHostPort(what.substr(std::strlen(opens)), host, port) && pc::host::PortInRange(port)) {
      bool digits = port.find_first_not_of("0123456789") == std::string::npos;
      if (digits && (port.size() > 5 || std::stol(port) < 1 || std::stol(port) > 65535)) __builtin_trap();
    }
    return 0;
  }
  std::string error;
  auto line = pc::host::OpenLineFromSetting(setting, error);
  if (line || error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
