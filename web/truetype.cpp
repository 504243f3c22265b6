/*
 * Turns 8x16 bitmaps into the bytes of a TrueType font. Each bitmap is split into rectangles, each
 * rectangle becomes a four-point contour, and the table strings are then built with the same
 * big-endian writers and joined behind a directory. Order matters: glyph numbers, offsets and
 * bounds come from the outlines and are needed by the later tables, and the whole-font checksum
 * can be taken only once everything is in place.
 */
#include "web/truetype.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace web {

namespace {

// An em of 16 pixels, 64 units each; the baseline under the twelfth row,
// as the PC's 8x16 characters sit.
constexpr int kUnit = 64;
// The em is 1024 units; ascent 768 and descent 256 fill it exactly, and the advance of 512 is
// eight pixels.
constexpr int kEm = 16 * kUnit;
constexpr int kAscent = 12 * kUnit;
constexpr int kDescent = 4 * kUnit;
constexpr int kAdvance = 8 * kUnit;

// High byte first, as TrueType stores numbers. Negative values go out in two's complement: -256
// becomes ff 00. Bits above the low sixteen are dropped.
void U16(std::string& s, int v) {
  s += char((v >> 8) & 0xff);
  s += char(v & 0xff);
}
void U32(std::string& s, uint32_t v) {
  U16(s, int(v >> 16));
  U16(s, int(v & 0xffff));
}

// Sums the table as big-endian 32-bit words, wrapping on overflow. Bytes missing from the last
// word count as zero, so a table has the same sum before and after it is padded.
uint32_t Checksum(const std::string& t) {
  uint32_t sum = 0;
  for (size_t i = 0; i < t.size(); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) word = (word << 8) | (i + k < t.size() ? uint8_t(t[i + k]) : 0);
    sum += word;
  }
  return sum;
}

struct Rect {
  int x0, x1, top, bottom;  // in pixels: columns [x0, x1), rows [top, bottom)
};

// The glyph's pixels as rectangles: each row's runs, a run continued down
// while the row below has the same one.
std::vector<Rect> Rects(const std::array<uint8_t, 16>& rows) {
  // The open rectangles reach down to the row above the current one and may still grow; the done
  // ones are final.
  std::vector<Rect> done, open;
  // The extra pass at r = 16 has no runs, so it closes the rectangles that touch the bottom row.
  // Without it they would be lost.
  for (int r = 0; r <= 16; ++r) {
    std::vector<std::pair<int, int>> runs;
    if (r < 16)
      for (int x = 0; x < 8;) {
        if (!(rows[size_t(r)] & (0x80 >> x))) {
          ++x;
          continue;
        }
        int start = x;
        while (x < 8 && (rows[size_t(r)] & (0x80 >> x))) ++x;
        runs.push_back({start, x});
      }
    std::vector<Rect> next;
    for (const Rect& o : open) {
      // Both edges must match: a run [3, 5) above a run [2, 6) is closed and the wider one starts
      // a new rectangle.
      auto same = std::find(runs.begin(), runs.end(), std::make_pair(o.x0, o.x1));
      if (same != runs.end()) {
        next.push_back({o.x0, o.x1, o.top, r + 1});
        // A run that continues a rectangle is removed, so that those left over are exactly the
        // ones that start new rectangles below.
        runs.erase(same);
      } else {
        done.push_back(o);
      }
    }
    for (auto [a, b] : runs) next.push_back({a, b, r, r + 1});
    open = next;
  }
  return done;
}

struct Glyph {
  std::string data;  // the glyf entry, "" for an empty glyph
  // Bounds are in font units, and all of these stay 0 for an empty glyph.
  int xMin = 0, xMax = 0, yMin = 0, yMax = 0, points = 0, contours = 0;
};

Glyph Outline(const std::array<uint8_t, 16>& rows) {
  Glyph g;
  std::vector<Rect> rects = Rects(rows);
  if (rects.empty()) return g;
  g.xMin = g.yMin = 1 << 20;
  g.xMax = g.yMax = -(1 << 20);
  std::vector<std::pair<int, int>> points;
  std::string ends;
  for (const Rect& r : rects) {
    // Rows count down but font y counts up from the baseline. The pixel at row 0, column 0 spans x
    // 0 to 64 and y 704 to 768; row 15 ends at y -256.
    int x0 = r.x0 * kUnit, x1 = r.x1 * kUnit, y1 = kAscent - r.top * kUnit, y0 = kAscent - r.bottom * kUnit;
    // Clockwise, as TrueType's filled contours go.
    for (auto p : {std::make_pair(x0, y0), std::make_pair(x0, y1), std::make_pair(x1, y1), std::make_pair(x1, y0)})
      points.push_back(p);
    // A contour is recorded by the index of its last point, so the entries run 3, 7, 11 and so on.
    U16(ends, int(points.size()) - 1);
    g.xMin = std::min(g.xMin, x0);
    g.xMax = std::max(g.xMax, x1);
    g.yMin = std::min(g.yMin, y0);
    g.yMax = std::max(g.yMax, y1);
  }
  g.points = int(points.size());
  g.contours = int(rects.size());
  U16(g.data, g.contours);
  for (int v : {g.xMin, g.yMin, g.xMax, g.yMax}) U16(g.data, v);
  g.data += ends;
  U16(g.data, 0);  // no instructions
  g.data.append(points.size(), char(0x01));  // each point on the curve, its deltas two bytes each
  int last = 0;
  // Coordinates are stored as differences from the previous point, carried on across contours. All
  // x values come before all y values, and each list starts from 0.
  for (auto [x, y] : points) U16(g.data, x - last), last = x;
  last = 0;
  for (auto [x, y] : points) U16(g.data, y - last), last = y;
  while (g.data.size() % 4) g.data += '\0';
  return g;
}

std::string Utf16(const std::string& ascii) {
  std::string s;
  for (char c : ascii) U16(s, uint8_t(c));
  return s;
}

}  // namespace

std::string BitmapTrueType(const std::vector<BitmapGlyph>& in, const std::string& family) {
  std::map<uint32_t, size_t> byCode;  // code point -> index in `in`
  for (size_t i = 0; i < in.size(); ++i) {
    // The limit also keeps real characters clear of 0xffff, which the closing cmap segment takes.
    if (in[i].codePoint > 0xfffd) throw std::runtime_error("a glyph beyond the Basic Multilingual Plane");
    byCode.emplace(in[i].codePoint, i);
  }
  // Glyph 0 is the one for what the font lacks: empty.
  std::vector<Glyph> glyphs(1);
  std::map<uint32_t, int> glyphOf;
  for (auto [code, i] : byCode) {
    // The size before the push is the new glyph's number, so numbering starts at 1 and rises with
    // the code point.
    glyphOf[code] = int(glyphs.size());
    glyphs.push_back(Outline(in[i].rows));
  }
  int n = int(glyphs.size());

  std::string glyf, loca;
  int maxPoints = 0, maxContours = 0, xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  for (const Glyph& g : glyphs) {
    // The offset is taken before the data is appended. An empty glyph adds nothing, so its offset
    // equals the next one, which is how loca marks a glyph without an outline.
    U32(loca, uint32_t(glyf.size()));
    glyf += g.data;
    maxPoints = std::max(maxPoints, g.points);
    maxContours = std::max(maxContours, g.contours);
    if (!g.data.empty()) {
      xMin = std::min(xMin, g.xMin), yMin = std::min(yMin, g.yMin);
      xMax = std::max(xMax, g.xMax), yMax = std::max(yMax, g.yMax);
    }
  }
  // One entry more than there are glyphs, giving the end of the last one.
  U32(loca, uint32_t(glyf.size()));

  std::string head;
  U32(head, 0x00010000);
  U32(head, 0x00010000);
  U32(head, 0);  // the whole font's checksum adjustment, put in at the end
  U32(head, 0x5F0F3CF5);
  U16(head, 0x000B);  // baseline and left side bearing at 0, whole-pixel scaling
  U16(head, kEm);
  for (int i = 0; i < 4; ++i) U32(head, 0);  // created, modified
  for (int v : {xMin, yMin, xMax, yMax}) U16(head, v);
  U16(head, 0);  // regular
  U16(head, 8);  // smallest readable size
  U16(head, 2);
  U16(head, 1);  // long offsets in loca
  U16(head, 0);

  std::string hhea;
  U32(hhea, 0x00010000);
  U16(hhea, kAscent);
  U16(hhea, -kDescent);
  U16(hhea, 0);
  U16(hhea, kAdvance);
  U16(hhea, 0);
  U16(hhea, 0);
  // The widest extent is bearing plus outline width; as the bearing equals xMin, that is simply
  // xMax.
  U16(hhea, xMax);
  U16(hhea, 1);
  U16(hhea, 0);
  U16(hhea, 0);
  for (int i = 0; i < 4; ++i) U16(hhea, 0);
  U16(hhea, 0);
  // As many metrics as glyphs, so hmtx holds a full advance and bearing pair for each.
  U16(hhea, n);

  std::string hmtx;
  for (const Glyph& g : glyphs) {
    U16(hmtx, kAdvance);
    U16(hmtx, g.data.empty() ? 0 : g.xMin);
  }

  std::string maxp;
  U32(maxp, 0x00010000);
  U16(maxp, n);
  U16(maxp, maxPoints);
  U16(maxp, maxContours);
  U16(maxp, 0);
  U16(maxp, 0);
  U16(maxp, 2);
  for (int i = 0; i < 8; ++i) U16(maxp, 0);

  uint32_t first = byCode.empty() ? 0 : byCode.begin()->first, last = byCode.empty() ? 0 : byCode.rbegin()->first;
  std::string os2;
  U16(os2, 4);
  U16(os2, kAdvance);
  U16(os2, 400);
  U16(os2, 5);
  U16(os2, 0);  // may be embedded anywhere
  for (int v : {kAdvance, kAdvance, 0, 2 * kUnit, kAdvance, kAdvance, 0, 6 * kUnit}) U16(os2, v);
  U16(os2, kUnit);
  U16(os2, 4 * kUnit);
  U16(os2, 0);
  for (int v : {2, 0, 5, 9, 0, 0, 0, 0, 0, 0}) os2 += char(v);  // PANOSE: text, monospaced
  for (int i = 0; i < 4; ++i) U32(os2, 0);
  os2 += "VSTG";
  U16(os2, 0x0040);  // regular
  U16(os2, int(first));
  U16(os2, int(last));
  U16(os2, kAscent);
  U16(os2, -kDescent);
  U16(os2, 0);
  U16(os2, kAscent);
  // A positive distance here, unlike the signed descender above.
  U16(os2, kDescent);
  U32(os2, 0x00000001);  // Latin 1
  U32(os2, 0x80000000);  // and code page 437
  U16(os2, 7 * kUnit);
  U16(os2, 10 * kUnit);
  U16(os2, 0);
  U16(os2, 32);
  U16(os2, 1);

  std::string post;
  U32(post, 0x00030000);
  U32(post, 0);
  U16(post, -2 * kUnit);
  U16(post, kUnit);
  U32(post, 1);  // fixed pitch
  for (int i = 0; i < 4; ++i) U32(post, 0);

  // Segments of code points in a row whose glyphs follow in a row too,
  // and the last one a font must have.
  std::vector<std::pair<uint32_t, uint32_t>> segments;
  for (auto [code, g] : glyphOf) {
    // Codes 0x41, 0x42 and 0x50 with glyphs 1, 2 and 3 give the segments 0x41-0x42 and 0x50-0x50.
    if (!segments.empty() && segments.back().second + 1 == code &&
        glyphOf[segments.back().second] + 1 == g)
      segments.back().second = code;
    else
      segments.push_back({code, code});
  }
  segments.push_back({0xffff, 0xffff});
  // The search range is twice the largest power of two not above the segment count: 3 segments
  // give 4, selector 1 and a remainder of 2.
  int segCount = int(segments.size()), searchRange = 2, entrySelector = 0;
  while (searchRange * 2 <= segCount * 2) searchRange *= 2, ++entrySelector;
  std::string sub;
  U16(sub, 4);
  // Sixteen fixed bytes, counting the pad word between the end and start codes, plus four two-byte
  // arrays: 40 for 3 segments.
  U16(sub, 16 + 8 * segCount);
  U16(sub, 0);
  U16(sub, 2 * segCount);
  U16(sub, searchRange);
  U16(sub, entrySelector);
  U16(sub, 2 * segCount - searchRange);
  for (auto [a, b] : segments) U16(sub, int(b));
  U16(sub, 0);
  for (auto [a, b] : segments) U16(sub, int(a));
  // The delta is added to the code modulo 65536. For 0x41 as glyph 1 it is 0xffc0, and 0x42 then
  // gives glyph 2. The closing segment's 1 turns 0xffff into glyph 0.
  for (auto [a, b] : segments) U16(sub, a == 0xffff ? 1 : (glyphOf[a] - int(a)) & 0xffff);
  // A zero range offset means the delta alone gives the glyph, so no glyph array follows.
  for (int i = 0; i < segCount; ++i) U16(sub, 0);
  std::string cmap;
  U16(cmap, 0);
  U16(cmap, 1);
  U16(cmap, 3);
  U16(cmap, 1);
  U32(cmap, 12);
  cmap += sub;

  const std::pair<int, std::string> names[] = {
      {1, family}, {2, "Regular"}, {3, family}, {4, family}, {5, "Version 1.0"}, {6, family}};
  std::string strings, records;
  for (const auto& [id, text] : names) {
    std::string u = Utf16(text);
    // Length and offset are in bytes, and the offset is read before this text is appended.
    for (int v : {3, 1, 0x409, id, int(u.size()), int(strings.size())}) U16(records, v);
    strings += u;
  }
  std::string name;
  U16(name, 0);
  U16(name, int(std::size(names)));
  U16(name, 6 + int(records.size()));
  name += records + strings;

  // The tables in the order of their tags.
  const std::pair<const char*, std::string*> tables[] = {{"OS/2", &os2}, {"cmap", &cmap}, {"glyf", &glyf},
                                                         {"head", &head}, {"hhea", &hhea}, {"hmtx", &hmtx},
                                                         {"loca", &loca}, {"maxp", &maxp}, {"name", &name},
                                                         {"post", &post}};
  // Ten tables give a range of 8 and a selector of 3.
  int count = int(std::size(tables)), range = 1, selector = 0;
  while (range * 2 <= count) range *= 2, ++selector;
  std::string font;
  U32(font, 0x00010000);
  U16(font, count);
  U16(font, range * 16);
  U16(font, selector);
  U16(font, count * 16 - range * 16);
  // Table data starts after the 12-byte header and the 16-byte directory entries, at 172 for ten
  // tables.
  size_t offset = 12 + 16 * size_t(count), headAt = 0;
  std::string body;
  for (const auto& [tag, table] : tables) {
    font += tag;
    U32(font, Checksum(*table));
    U32(font, uint32_t(offset + body.size()));
    // The length leaves out the padding, which is added afterwards to start each table on a
    // four-byte boundary.
    U32(font, uint32_t(table->size()));
    if (std::string(tag) == "head") headAt = offset + body.size();
    body += *table;
    while (body.size() % 4) body += '\0';
  }
  font += body;
  // Taken while the adjustment field is still zero, as is head's own directory checksum. Once it
  // is filled in, the words of the whole font sum to 0xB1B0AFBA.
  uint32_t adjust = 0xB1B0AFBA - Checksum(font);
  // The field lies 8 bytes into head, after two 32-bit values, and is written high byte first.
  for (int k = 0; k < 4; ++k) font[headAt + 8 + size_t(k)] = char((adjust >> (24 - 8 * k)) & 0xff);
  return font;
}

}  // namespace web
