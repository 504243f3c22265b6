// The user name an SSH client (or an rlogin board) gives, taken as the
// caller's name only when it could have been typed at the prompt: what is
// taken is at most 30 characters of printable ASCII without "@" or blanks
// at either end, and the guest names read from any list are lower-case.
#include <cstdint>
#include <string>

#include "bbs/serve/serve_dialog.h"
#include "bbs/ways_in/transport_ssh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string name = sysx::TakenNameHint(text);
  if (name.size() > 30) __builtin_trap();
  for (char c : name)
    if (c < 0x20 || c > 0x7E || c == '@') __builtin_trap();
  if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) __builtin_trap();
  try {
    for (const std::string& g : sysx::ParseGuestNames(text))
      for (char c : g)
        if (c >= 'A' && c <= 'Z') __builtin_trap();
  } catch (const std::exception&) {
    // a list that is no list is the sysop's error, said at the start
  }
  return 0;
}
