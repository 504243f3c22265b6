// The one reading of a whole number that sysx and the host edges take from
// outside: a command line, a setting, a peer's message, an inherited
// descriptor's name. Decimal digits only, with a '-' in front where the range
// holds negative numbers; no blanks, no '+', nothing after the digits. A
// number too long to hold is simply out of range.
#pragma once

#include <optional>
#include <string_view>

namespace pc::host {

std::optional<long long> ParseWholeNumber(std::string_view text, long long lo, long long hi);

}  // namespace pc::host
