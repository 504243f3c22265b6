// Builds the terminal page's files into a C++ source for sysx:
//
//   embed_assets OUT.cpp [--terminal ON|OFF] --asset PATH TYPE FILE... [--asset PATH TYPE FILE...]...
//                        [--font PATH GLYPHS]
//
// TYPE is a text type ("text/css"): the files are UTF-8. --font serves at
// PATH a TrueType font drawn from GLYPHS, the 8x16 bitmaps of code page
// 437's characters (web/vga16.txt), each mapped to the character the
// door's display table shows for its byte. --terminal says
// whether the page's script holds its terminal component (xterm.js), for
// serve to warn of at start when it does not.
//
// Each asset is kept whole and gzipped, for the browsers that take it so,
// with an entity tag of its content, so that a browser asks again on each
// visit and gets the file only when a new build changed it.
//
// Each asset is its files joined in order (scripts are each ended, so one
// cannot run into the next), without the source-map comments that would
// make a browser ask for files serve does not have. In the page's script,
// the marker CP437_TABLE becomes the code page 437 display table the door
// itself draws its screen with, so the page and the door show every byte
// alike. The same file may be served at several paths ("/" and
// "/index.html").
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "platform/machine.h"
#include "web/truetype.h"

namespace {

struct Asset {
  std::string path, type;
  std::vector<std::string> files;
  bool font = false;
};

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string WithoutSourceMaps(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("//# sourceMappingURL=", 0) != 0 && line.rfind("/*# sourceMappingURL=", 0) != 0) out += line + "\n";
  return out;
}

// The table as a JavaScript string literal of 256 characters.
std::string Cp437Literal() {
  std::string s = "\"";
  for (int b = 0; b < 256; ++b) {
    std::string c = pc::Cp437ToUtf8(uint8_t(b));
    if (c == "\"" || c == "\\") s += "\\";
    s += c;
  }
  return s + "\"";
}

// The code point of one character in UTF-8.
uint32_t CodePoint(const std::string& utf8) {
  auto b = [&](size_t i) { return uint32_t(uint8_t(utf8[i])); };
  if (utf8.size() == 1) return b(0);
  if (utf8.size() == 2) return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
  if (utf8.size() == 3) return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
  throw std::runtime_error("a display character beyond the Basic Multilingual Plane");
}

// The font of the glyph file: "BB" and 32 hex digits a line, "#" a comment.
std::string Font(const std::string& file) {
  std::istringstream in(ReadFile(file));
  std::vector<web::BitmapGlyph> glyphs;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.size() != 35 || line[2] != ' ') throw std::runtime_error(file + ": not a glyph: " + line);
    web::BitmapGlyph g{};
    uint8_t byte = uint8_t(std::stoul(line.substr(0, 2), nullptr, 16));
    for (size_t r = 0; r < 16; ++r) g.rows[r] = uint8_t(std::stoul(line.substr(3 + 2 * r, 2), nullptr, 16));
    g.codePoint = CodePoint(pc::Cp437ToUtf8(byte));
    glyphs.push_back(g);
    // The display table shows some bytes as other characters than ASCII's
    // (a house for 7F); ASCII's own are drawn too, for what the page
    // itself writes.
    if (byte >= 0x20 && byte < 0x7f) glyphs.push_back({byte, g.rows});
  }
  if (glyphs.size() < 256) throw std::runtime_error(file + ": fewer than 256 glyphs");
  return web::BitmapTrueType(glyphs, "Vistorg VGA");
}

std::string Joined(const Asset& a) {
  if (a.font) return Font(a.files.at(0));
  std::string out;
  bool script = a.type.find("javascript") != std::string::npos;
  for (const std::string& f : a.files) {
    std::string text = WithoutSourceMaps(ReadFile(f));
    for (size_t at; (at = text.find("CP437_TABLE")) != std::string::npos;) text.replace(at, 11, Cp437Literal());
    out += text;
    if (script) out += ";\n";
  }
  return out;
}

std::string Gzipped(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("cannot start zlib");
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("cannot gzip an asset");
  return out;
}

// The content's FNV-1a hash as a quoted entity tag.
std::string EntityTag(const std::string& data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  char text[24];
  std::snprintf(text, sizeof text, "\\\"%016llx\\\"", static_cast<unsigned long long>(h));
  return text;
}

void WriteArray(std::ostream& cpp, const std::string& name, const std::string& data) {
  cpp << "const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < data.size(); ++i) cpp << (i % 24 == 0 ? "\n" : "") << int(uint8_t(data[i])) << ",";
  cpp << "};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: embed_assets OUT.cpp --asset PATH TYPE FILE...\n";
    return 2;
  }
  std::vector<Asset> assets;
  bool terminal = true;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--terminal" && i + 1 < argc && assets.empty()) {
      terminal = std::string(argv[++i]) == "ON";
    } else if (arg == "--asset" && i + 2 < argc) {
      // Every file of the page is text in UTF-8.
      assets.push_back({argv[i + 1], std::string(argv[i + 2]) + "; charset=utf-8", {}});
      i += 2;
    } else if (arg == "--font" && i + 2 < argc) {
      assets.push_back({argv[i + 1], "font/ttf", {argv[i + 2]}, true});
      i += 2;
    } else if (!assets.empty()) {
      assets.back().files.push_back(arg);
    } else {
      std::cerr << "embed_assets: " << arg << " before any --asset\n";
      return 2;
    }
  }
  try {
    std::ostringstream cpp;
    cpp << "// Made by web/embed_assets from the page's files; not to be edited.\n"
           "#include <string_view>\n\n#include \"bbs/ways_in/transport_web.h\"\n\nnamespace sysx {\n\nnamespace {\n\n";
    std::map<std::string, int> sameFiles;  // the files' names -> the array that holds them
    std::vector<int> arrayOf;
    int arrays = 0;
    for (const Asset& a : assets) {
      std::string key = a.type;
      for (const std::string& f : a.files) key += "\n" + f;
      auto it = sameFiles.find(key);
      if (it != sameFiles.end()) {
        arrayOf.push_back(it->second);
        continue;
      }
      std::string data = Joined(a);
      WriteArray(cpp, "kData" + std::to_string(arrays), data);
      WriteArray(cpp, "kGzip" + std::to_string(arrays), Gzipped(data));
      cpp << "const char kTag" << arrays << "[] = \"" << EntityTag(data) << "\";\n\n";
      sameFiles[key] = arrays;
      arrayOf.push_back(arrays++);
    }
    cpp << "const WebAsset kAssets[] = {\n";
    for (size_t i = 0; i < assets.size(); ++i) {
      std::string n = std::to_string(arrayOf[i]);
      cpp << "    {\"" << assets[i].path << "\", \"" << assets[i].type << "\", kData" << n << ", sizeof kData" << n
          << ", kGzip" << n << ", sizeof kGzip" << n << ", kTag" << n << "},\n";
    }
    cpp << "};\n\n}  // namespace\n\n"
           "bool WebTerminalBuiltIn() { return " << (terminal ? "true" : "false") << "; }\n\n"
           "const WebAsset* FindWebAsset(std::string_view path) {\n"
           "  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);\n"
           "  for (const WebAsset& a : kAssets)\n"
           "    if (path == a.path) return &a;\n"
           "  return nullptr;\n"
           "}\n\n}  // namespace sysx\n";
    std::string text = cpp.str();
    // Rewritten only when it changes, so a rebuild does not recompile sysx.
    std::ifstream old(argv[1], std::ios::binary);
    std::ostringstream was;
    if (old) was << old.rdbuf();
    if (!old || was.str() != text) {
      std::ofstream out(argv[1], std::ios::binary);
      out << text;
      if (!out) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    }
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
