/*
 * Wraps std::from_chars with checks on sign, leftover text and range.
 */
#include "edges/whole_number.h"

#include <charconv>
#include <system_error>

namespace pc::host {

std::optional<long long> ParseWholeNumber(std::string_view text, long long lo, long long hi) {
  if (text.empty() || text[0] == '+' || (text[0] == '-' && lo >= 0)) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // from_chars stops at the first non-digit without an error: "12x" gives 12, and only end shows
  // the x.
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace pc::host
