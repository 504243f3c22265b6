// Code page 437 <-> UTF-8 through the screen's display table.
#include "edges/cp437_utf8.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/machine.h"

namespace pc::host {

namespace {

// Characters that look the same as one of the upper half and that keyboards
// and input methods give instead: the table has the German sharp s, the
// micro sign, the ohm-free omega and the Greek capital sigma.
constexpr std::pair<uint32_t, uint8_t> kLookAlikes[] = {
    {0x03B2, 0xE1},  // Greek small beta, for the sharp s
    {0x03BC, 0xE6},  // Greek small mu, for the micro sign
    {0x2126, 0xEA},  // ohm sign, for Greek capital omega
    {0x2211, 0xE4},  // n-ary summation, for Greek capital sigma
};

using ReverseTable = std::array<std::pair<uint32_t, uint8_t>, 128 + std::size(kLookAlikes)>;

ReverseTable BuildReverse() {
  ReverseTable t{};
  size_t n = 0;
  for (int b = 0x80; b <= 0xFF; ++b) t[n++] = {CodePointOfCp437(uint8_t(b)), uint8_t(b)};
  for (const auto& alike : kLookAlikes) t[n++] = alike;
  std::sort(t.begin(), t.end());
  return t;
}

}  // namespace

uint32_t CodePointOfCp437(uint8_t cp437) {
  const auto* p = reinterpret_cast<const unsigned char*>(Cp437ToUtf8(cp437));
  if (p[0] < 0x80) return p[0];
  if ((p[0] & 0xE0) == 0xC0) return uint32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
  if ((p[0] & 0xF0) == 0xE0) return uint32_t(p[0] & 0x0F) << 12 | uint32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
  return uint32_t(p[0] & 0x07) << 18 | uint32_t(p[1] & 0x3F) << 12 | uint32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
}

int Cp437OfCodePoint(uint32_t codePoint) {
  if (codePoint < 0x80) return int(codePoint);
  static const ReverseTable reverse = BuildReverse();
  auto it = std::lower_bound(reverse.begin(), reverse.end(), std::pair<uint32_t, uint8_t>{codePoint, 0});
  return it != reverse.end() && it->first == codePoint ? it->second : -1;
}

void AppendUtf8Of(uint8_t cp437, std::string& out) {
  if (cp437 < 0x80)
    out += char(cp437);
  else
    out += Cp437ToUtf8(cp437);
}

int Utf8Decoder::Start(uint8_t byte, uint8_t out[1]) {
  low_ = 0x80;
  high_ = 0xBF;
  if (byte < 0x80) {
    out[0] = byte;
    return 1;
  }
  if (byte >= 0xC2 && byte <= 0xDF) {
    need_ = 1;
    codePoint_ = byte & 0x1F;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    need_ = 2;
    codePoint_ = byte & 0x0F;
    if (byte == 0xE0) low_ = 0xA0;   // below: an overlong form
    if (byte == 0xED) high_ = 0x9F;  // above: a surrogate
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    need_ = 3;
    codePoint_ = byte & 0x07;
    if (byte == 0xF0) low_ = 0x90;   // below: an overlong form
    if (byte == 0xF4) high_ = 0x8F;  // above: beyond U+10FFFF
  } else {
    // A continuation byte with no lead, C0h/C1h (overlong ASCII), F5h-FFh.
    out[0] = Substitute();
    return 1;
  }
  return 0;
}

int Utf8Decoder::Feed(uint8_t byte, uint8_t out[2]) {
  if (need_ == 0) return Start(byte, out);
  if (byte < low_ || byte > high_) {
    // The sequence is cut short: one '?' for it, and this byte begins anew.
    need_ = 0;
    out[0] = Substitute();
    return 1 + Start(byte, out + 1);
  }
  codePoint_ = codePoint_ << 6 | (byte & 0x3F);
  low_ = 0x80;
  high_ = 0xBF;
  if (--need_ > 0) return 0;
  int b = Cp437OfCodePoint(codePoint_);
  out[0] = b >= 0x80 ? uint8_t(b) : Substitute();
  return 1;
}

int Utf8Decoder::Finish(uint8_t out[1]) {
  if (need_ == 0) return 0;
  need_ = 0;
  out[0] = Substitute();
  return 1;
}

std::string Cp437FromUtf8(std::string_view utf8, size_t* substituted) {
  Utf8Decoder d;
  std::string out;
  out.reserve(utf8.size());
  uint8_t got[2];
  for (char c : utf8) {
    int n = d.Feed(uint8_t(c), got);
    out.append(reinterpret_cast<const char*>(got), size_t(n));
  }
  if (d.Finish(got)) out += char(got[0]);
  if (substituted) *substituted = d.Substituted();
  return out;
}

std::string Utf8FromCp437(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size() * 2);
  for (char c : cp437) AppendUtf8Of(uint8_t(c), out);
  return out;
}

}  // namespace pc::host
