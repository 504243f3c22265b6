// Choosing a caller's character set, and code page 437 texts at the edges.
#include "tools/sysx/charset.h"

#include <algorithm>

#include "platform/host/cp437_utf8.h"
#include "tools/sysx/sysx.h"

namespace sysx {

namespace {

// Settles which character set a caller is shown and carries code page 437 text in and out.
// ChooseCharset heeds an explicit choice first, then the terminal type, then the locale, and
// otherwise falls back to code page 437. Names are lowered before matching because the prefixes
// and words they are compared with are in lower case. Cp437FromTyped turns typed UTF-8 into the
// stored bytes; ShownCp437 and JsonCp437 turn stored bytes back into UTF-8, for a line of text and
// for a JSON string.
std::string Lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return s;
}

// rfind from position 0 can match only at the start, so "xterm-256color" matches "xterm" but
// "my-xterm" does not. An empty type matches no prefix.
bool StartsWithAny(const std::string& s, std::initializer_list<const char*> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return s.rfind(p, 0) == 0; });
}

// Terminals that emulate the PC's screen and show its code page.
bool IsPcTerminal(const std::string& type) {
  return StartsWithAny(type, {"ansi", "pcansi", "syncterm", "scoansi", "cons25", "ibmpc", "ibm-pc", "netrunner",
                              "qodem", "avatar", "cp437"});
}

// Terminals that speak UTF-8: the xterm, screen/tmux, linux and vt
// families, and the Unicode terminals of today, which all name themselves.
bool IsUnicodeTerminal(const std::string& type) {
  return StartsWithAny(type, {"xterm", "screen", "tmux", "linux", "vt", "rxvt-unicode", "alacritty", "kitty",
                              "foot", "wezterm", "konsole", "gnome", "iterm", "mintty", "contour"});
}

// What the client's locale says: LC_ALL overrides LC_CTYPE, which overrides
// LANG, as the C library reads them.
bool LocaleIsUtf8(const ClientEnvironment& environment) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    for (const auto& [var, value] : environment) {
      // An empty value counts as unset. The first variable with a value decides, even against
      // UTF-8: LC_ALL=C with LANG=en_US.UTF-8 gives false.
      if (var != name || value.empty()) continue;
      std::string v = Lower(value);
      return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
    }
  }
  return false;
}

}  // namespace

const char* CharsetName(Charset c) { return c == Charset::Utf8 ? "utf8" : "cp437"; }

CharsetChoice ParseCharsetChoice(const std::string& text) {
  std::string t = Lower(text);
  if (t == "auto") return CharsetChoice::Auto;
  if (t == "cp437") return CharsetChoice::Cp437;
  if (t == "utf8" || t == "utf-8") return CharsetChoice::Utf8;
  throw UsageFailure("--charset " + text + ": give auto, cp437 or utf8");
}

Charset ChooseCharset(CharsetChoice choice, const std::string& terminalType, const ClientEnvironment& environment) {
  if (choice == CharsetChoice::Cp437) return Charset::Cp437;
  if (choice == CharsetChoice::Utf8) return Charset::Utf8;
  std::string type = Lower(terminalType);
  // Tested before the locale, so a "syncterm" caller whose LANG names UTF-8 still gets code page
  // 437.
  if (IsPcTerminal(type)) return Charset::Cp437;
  if (IsUnicodeTerminal(type) || LocaleIsUtf8(environment)) return Charset::Utf8;
  return Charset::Cp437;
}

std::string Cp437FromTyped(const std::string& utf8, const std::string& what, std::ostream& warnings) {
  size_t substituted = 0;
  std::string text = pc::host::Cp437FromUtf8(utf8, &substituted);
  if (substituted > 0)
    warnings << "sysx: warning: " << what << ": " << substituted
             << (substituted == 1 ? " character has" : " characters have")
             << " no code page 437 form (or is not UTF-8) and is stored as '?'\n";
  return text;
}

std::string ShownCp437(const std::string& cp437) {
  std::string out;
  for (char c : cp437) {
    // The cast matters where char is signed: byte 0x82 would be negative and never reach 0x80.
    // High bytes bypass EscapeBytes, which would write them as \xNN instead of as characters.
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

}  // namespace sysx
