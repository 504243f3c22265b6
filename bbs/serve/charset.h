// Characters at sysx's edges. The BBS's files hold code page 437, as the
// door shows them; the sysop's shell and most callers' terminals speak
// UTF-8. Texts are turned into code page 437 where they come in (a caller's
// name, a command-line value) and back into UTF-8 where a person reads them.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace sysx {

// What a caller's terminal shows for the bytes 80h-FFh.
enum class Charset { Cp437, Utf8 };
const char* CharsetName(Charset c);  // "cp437", "utf8"

// serve's --charset: a fixed one for every caller, or chosen per caller.
enum class CharsetChoice { Auto, Cp437, Utf8 };
// "auto", "cp437" or "utf8" (any case); throws UsageFailure for anything else.
CharsetChoice ParseCharsetChoice(const std::string& text);

// Environment variables a telnet client told us (NEW-ENVIRON), name and value.
using ClientEnvironment = std::vector<std::pair<std::string, std::string>>;

// Whether a terminal type names a terminal that emulates the PC's screen
// (ANSI, ansi-bbs, SyncTERM, PCANSI, ...): it shows code page 437, and
// draws as the door's own screen does (a clear homes the cursor). Any case.
bool IsPcTerminal(const std::string& terminalType);

// The choice for one caller. Auto: what the client itself agreed to (by
// telnet's CHARSET, or the UTF-8 bit of a MUD client's MTTS) when it said;
// else a terminal type that emulates the PC
// (ANSI, ansi-bbs, SyncTERM, PCANSI, ...) is code page 437; the xterm,
// screen/tmux, linux and vt families and today's Unicode terminals are UTF-8;
// otherwise a locale (LC_ALL, else LC_CTYPE, else LANG) naming UTF-8 is
// UTF-8; and with no answer at all it is code page 437, what a BBS caller's
// terminal was built for.
Charset ChooseCharset(CharsetChoice choice, const std::string& terminalType, const ClientEnvironment& environment,
                      std::optional<Charset> told = std::nullopt);

// A text typed in UTF-8 for a code page 437 field. Characters with no code
// page 437 form (and malformed bytes) become '?', and a warning naming
// `what` goes to warnings.
std::string Cp437FromTyped(const std::string& utf8, const std::string& what, std::ostream& warnings);

// True when a text typed in UTF-8 has characters but not one of them has a
// code page 437 form (a name in CJK letters): stored, it would read as
// nothing but '?'. Spaces do not count.
bool NothingInCp437(const std::string& utf8);

// How a terminal that speaks UTF-8 reads the bytes typed so far.
struct Utf8Reading {
  bool wellFormed = true;   // every character well-formed (the last may be incomplete)
  bool complete = true;     // and the last one whole
  bool beyondAscii = false;  // a character of two bytes or more
  size_t characters = 0;    // an incomplete last one counted
  size_t lastLength = 0;    // the bytes of the last character
};
Utf8Reading ReadAsUtf8(const std::string& bytes);
// The length of the whole well-formed UTF-8 character of 2 to 4 bytes at
// text[i] (no overlong form, no surrogate, nothing beyond U+10FFFF), or 0.
size_t Utf8CharacterAt(const std::string& text, size_t i);

// A code page 437 text for a UTF-8 terminal: 80h-FFh as their characters,
// control bytes as \xNN and the backslash and double quote escaped, as
// EscapeBytes writes them.
std::string ShownCp437(const std::string& cp437);
// The same as a JSON string, quotes included.
std::string JsonCp437(const std::string& cp437);
// A UTF-8 text from another program (a door's console) for the sysop's
// terminal: its characters as themselves, but each control (C0, DEL, C1)
// and each byte that is not part of a well-formed character as \xNN, and
// the backslash and double quote escaped, as EscapeBytes writes them, so
// that it can neither move the cursor nor send the terminal a command.
std::string ShownUtf8(const std::string& bytes);
// A host text (a file's path) as a JSON string, quotes included: UTF-8
// characters as themselves, and each byte that is not part of one (a name
// made in another character set) as \u00NN, its value.
std::string JsonString(const std::string& bytes);

}  // namespace sysx
