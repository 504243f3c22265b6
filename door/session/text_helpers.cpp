/*
 * Stateless text helpers that pad, cut and convert; out-of-range widths are clamped and unreadable
 * numbers become 0, so callers get no error to handle.
 */
#include "door/session/text_helpers.h"

#include <cctype>

namespace door {

std::string Cut255(std::string text) {
  if (text.size() > kMaxText) text.resize(kMaxText);
  return text;
}

// The result is exactly the clamped width, 0 to 50; a longer text loses its end, so "12345" at
// width 3 gives "123".
std::string PadLeft(const std::string& text, int width) {
  if (width > 50) width = 50;
  if (width < 0) width = 0;
  size_t w = size_t(width);
  if (text.size() >= w) return text.substr(0, w);
  return std::string(w - text.size(), ' ') + text;
}

std::string PadRight(const std::string& text, int width) {
  if (width > 50) width = 50;
  if (width < 0) width = 0;
  size_t w = size_t(width);
  if (text.size() >= w) return text.substr(0, w);
  return text + std::string(w - text.size(), ' ');
}

std::string UpperCase(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

std::string IntToText(int32_t number) { return std::to_string(number); }

int32_t TextToInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t value = 0;
  size_t digits = 0;
  if (i < text.size() && text[i] == '$') {
    ++i;
    for (; i < text.size(); ++i, ++digits) {
      int c = std::toupper(static_cast<unsigned char>(text[i]));
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return 0;
      // Tested before multiplying: 0FFFFFFFh still has room for one more digit, and leading zeros
      // cost nothing.
      if (value > 0x0FFFFFFFu) return 0;  // more than 32 bits
      value = value * 16 + uint32_t(d);
    }
  } else {
    for (; i < text.size(); ++i, ++digits) {
      char c = text[i];
      if (c < '0' || c > '9') return 0;
      uint64_t next = uint64_t(value) * 10 + uint64_t(c - '0');
      // The negative limit is one higher so that "-2147483648" is read; the 64-bit sum cannot wrap
      // before this test.
      if (next > (negative ? 2147483648ULL : 2147483647ULL)) return 0;
      value = uint32_t(next);
    }
  }
  // A lone sign or "$" ends here.
  if (digits == 0) return 0;
  // Negating unsigned avoids signed overflow for 2147483648; "$FFFFFFFF" comes out as -1.
  return negative ? int32_t(0u - value) : int32_t(value);
}

uint8_t FlipFlag(uint8_t flag) { return flag == 0 ? 1 : 0; }

}  // namespace door
