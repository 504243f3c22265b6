// Choosing a caller's character set, and code page 437 texts at the edges.
#include "bbs/serve/charset.h"

#include <algorithm>

#include "edges/cp437_utf8.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/tree/records.h"

namespace sysx {

namespace {

// Searching backwards from position 0 can match only at the start, so this is a prefix test. It
// minds case, so callers pass lower-case text.
bool StartsWithAny(const std::string& s, std::initializer_list<const char*> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return s.rfind(p, 0) == 0; });
}


// Terminals that speak UTF-8: the xterm, screen/tmux, linux and vt
// families, and the Unicode terminals of today, which all name themselves.
bool IsUnicodeTerminal(const std::string& type) {
  // Prefixes cover the variants: "xterm-256color" matches "xterm", and "vt100" matches "vt".
  return StartsWithAny(type, {"xterm", "screen", "tmux", "linux", "vt", "rxvt-unicode", "alacritty", "kitty",
                              "foot", "wezterm", "konsole", "gnome", "iterm", "mintty", "contour"});
}

// What the client's locale says: LC_ALL overrides LC_CTYPE, which overrides
// LANG, as the C library reads them.
bool LocaleIsUtf8(const ClientEnvironment& environment) {
  // The outer loop runs over the names, so precedence does not depend on the order in which the
  // client sent its variables.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    for (const auto& [var, value] : environment) {
      // An empty value counts as unset and lets the next variable speak. The first one with a
      // value decides, even against UTF-8: LC_ALL=C with LANG=en_US.UTF-8 gives false.
      if (var != name || value.empty()) continue;
      std::string v = Lower(value);
      return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
    }
  }
  return false;
}

}  // namespace

bool IsPcTerminal(const std::string& terminalType) {
  return StartsWithAny(Lower(terminalType), {"ansi", "pcansi", "syncterm", "scoansi", "cons25", "ibmpc", "ibm-pc",
                                             "netrunner", "qodem", "avatar", "cp437"});
}

const char* CharsetName(Charset c) { return c == Charset::Utf8 ? "utf8" : "cp437"; }

CharsetChoice ParseCharsetChoice(const std::string& text) {
  std::string t = Lower(text);
  if (t == "auto") return CharsetChoice::Auto;
  if (t == "cp437") return CharsetChoice::Cp437;
  if (t == "utf8" || t == "utf-8") return CharsetChoice::Utf8;
  throw UsageFailure("--charset " + text + ": give auto, cp437 or utf8");
}

Charset ChooseCharset(CharsetChoice choice, const std::string& terminalType, const ClientEnvironment& environment,
                      std::optional<Charset> told) {
  if (choice == CharsetChoice::Cp437) return Charset::Cp437;
  if (choice == CharsetChoice::Utf8) return Charset::Utf8;
  // What the client agreed to outranks any guess from its terminal type, so a client of type
  // "ANSI" that agreed to UTF-8 gets UTF-8.
  if (told) return *told;
  std::string type = Lower(terminalType);
  // Tested before the locale, because a PC emulator may pass on the locale of the machine it runs
  // on: "syncterm" with a UTF-8 LANG stays code page 437.
  if (IsPcTerminal(type)) return Charset::Cp437;
  if (IsUnicodeTerminal(type) || LocaleIsUtf8(environment)) return Charset::Utf8;
  return Charset::Cp437;
}

std::string Cp437FromTyped(const std::string& utf8, const std::string& what, std::ostream& warnings) {
  size_t substituted = 0;
  std::string text = pc::host::Cp437FromUtf8(utf8, &substituted);
  // The count comes from the conversion, so a "?" that was really typed gives no warning.
  if (substituted > 0)
    warnings << "sysx: warning: " << what << ": " << substituted
             << (substituted == 1 ? " character is not in code page 437 (or is not UTF-8), so it is"
                                  : " characters are not in code page 437 (or are not UTF-8), so they are")
             << " stored as '?'.\n";
  return text;
}

// Compares the characters replaced with those that are not spaces. Two CJK letters with a space
// between become "? ?", 2 of 2, so true; "A" and one CJK letter give 1 of 2, so false. A typed "?"
// is not a replacement, and text of spaces alone is false.
bool NothingInCp437(const std::string& utf8) {
  size_t substituted = 0;
  std::string text = pc::host::Cp437FromUtf8(utf8, &substituted);
  size_t characters = size_t(std::count_if(text.begin(), text.end(), [](char c) { return c != ' '; }));
  return characters > 0 && substituted == characters;
}

std::string ShownCp437(const std::string& cp437) {
  std::string out;
  for (char c : cp437) {
    // These bytes go round EscapeBytes, which would see only raw bytes; in code page 437 they are
    // all printable characters.
    if (uint8_t(c) >= 0x80)
      pc::host::AppendUtf8Of(uint8_t(c), out);
    else
      out += EscapeBytes(std::string(1, c));
  }
  return out;
}

std::string JsonCp437(const std::string& cp437) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : cp437) {
    auto c = uint8_t(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else if (c >= 0x80) {
      pc::host::AppendUtf8Of(c, out);
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "\"";
}

namespace {

// The well-formed UTF-8 character at text[i] (2 to 4 bytes: no overlong
// form, no surrogate, nothing beyond U+10FFFF): its length, and how many of
// its bytes text holds (fewer when text ends inside it); {0, 0} for none.
struct Utf8Span {
  size_t length = 0, present = 0;
};

Utf8Span Utf8SpanAt(const std::string& text, size_t i) {
  uint8_t lead = uint8_t(text[i]);
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // the range of the byte after the lead
  // C0 and C1 are left out as leads because they could only spell characters below U+0080, an
  // overlong form.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0, a byte below A0 would spell something under U+0800, an overlong form; after ED,
    // one above 9F would spell a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // After F0, a byte below 90 would be overlong (under U+10000); after F4, one above 8F would
    // pass U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  size_t k = 1;
  // Stops early only where text ends, so E2 82 at the end gives length 3 and present 2. A wrong
  // byte gives {0, 0} instead.
  for (; k < length && i + k < text.size(); ++k) {
    auto b = uint8_t(text[i + k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {};
  }
  return {length, k};
}

}  // namespace

// ASCII gives 0 as well, just as stray and cut-off bytes do, so callers deal with bytes below 0x80
// themselves.
size_t Utf8CharacterAt(const std::string& text, size_t i) {
  Utf8Span s = Utf8SpanAt(text, i);
  return s.present == s.length ? s.length : 0;
}

// Each turn steps by the length just read. "a" followed by E2 82 gives 2 characters, complete
// false and lastLength 2.
Utf8Reading ReadAsUtf8(const std::string& bytes) {
  Utf8Reading r;
  for (size_t i = 0; i < bytes.size(); i += r.lastLength) {
    ++r.characters;
    if (uint8_t(bytes[i]) < 0x80) {
      r.lastLength = 1;
      continue;
    }
    Utf8Span s = Utf8SpanAt(bytes, i);
    if (s.length == 0) {
      // One malformed byte ends the reading with a count of 0, while beyondAscii and lastLength
      // keep what the characters before it set.
      r.wellFormed = r.complete = false;
      r.characters = 0;
      return r;
    }
    r.beyondAscii = true;
    // A span is short only where the bytes run out, so an incomplete character is always the last
    // one, and the loop ends after it.
    r.complete = s.present == s.length;
    r.lastLength = s.present;
  }
  return r;
}

std::string JsonString(const std::string& bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = uint8_t(bytes[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else if (size_t n = c >= 0x80 ? Utf8CharacterAt(bytes, i) : 0) {
      out.append(bytes, i, n);
      // The loop adds the last step itself, so a 3-byte character moves i by 2 here.
      i += n - 1;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "\"";
}

std::string ShownUtf8(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = uint8_t(bytes[i]);
    size_t n = c >= 0x80 ? Utf8CharacterAt(bytes, i) : 0;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    if (n > 0 && !(c == 0xC2 && uint8_t(bytes[i + 1]) < 0xA0)) {
      out.append(bytes, i, n);
      i += n - 1;
    } else {
      // A C1 control's first byte is escaped here alone; its second byte then starts no character
      // on the next turn and is escaped too, so neither reaches the terminal raw.
      out += EscapeBytes(std::string(1, char(c)));
    }
  }
  return out;
}

}  // namespace sysx
