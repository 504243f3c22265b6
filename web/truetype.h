// A TrueType font drawn from an 8x16 bitmap font, each pixel a square of
// the outline, for the web page: a browser draws it crisp at 16 px and its
// multiples, as a PC's text mode drew its characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace web {

struct BitmapGlyph {
  uint32_t codePoint;              // in the Basic Multilingual Plane
  std::array<uint8_t, 16> rows;    // top row first, the leftmost pixel the high bit
};

// The font file, its family named family; a code point given twice keeps
// its first glyph.
std::string BitmapTrueType(const std::vector<BitmapGlyph>& glyphs, const std::string& family);

}  // namespace web
