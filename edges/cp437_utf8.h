// Code page 437 and UTF-8, where the door's bytes meet a Unicode terminal:
// a caller's line with ",utf8", and the BBS tools' names and texts.
//
// Both ways use the display table of the sysop's screen (Cp437ToUtf8), so a
// caller, a dump and the sysop see the same character for a byte. Only the
// upper half is converted: bytes 00h-7Fh are control codes and ASCII on a
// line, and pass as themselves, so ANSI sequences and keys are untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pc::host {

// The CP437 byte for a Unicode character: ASCII (00h-7Fh) as itself, the
// characters of the upper half by the table (and a few look-alikes that
// keyboards type for them, such as Greek beta and mu), else -1. The glyphs
// the screen shows for the control codes 01h-1Fh (a smiley, a heart) have no
// byte here: on a line those bytes are keys such as Ctrl-C.
int Cp437OfCodePoint(uint32_t codePoint);

// The Unicode character the screen's table shows for a CP437 byte, control
// codes' glyphs included (01h a smiley, 00h a space).
uint32_t CodePointOfCp437(uint8_t cp437);

// The UTF-8 form of one CP437 byte, appended to out: 00h-7Fh as itself,
// 80h-FFh as its character in the table (two or three bytes).
void AppendUtf8Of(uint8_t cp437, std::string& out);

// Turns a stream of UTF-8 into CP437, one byte at a time. The state lives in
// the decoder, so a character split across two reads comes out whole.
// Each character becomes its CP437 byte, or '?' when it has none. A
// malformed sequence (a stray continuation byte, an overlong form, a
// surrogate, beyond U+10FFFF, an impossible lead byte) or one cut short by
// a byte that cannot continue it becomes one '?', and the byte that cut it
// starts afresh, so the stream never loses its place.
class Utf8Decoder {
 public:
  static constexpr char kNoForm = '?';

  // Takes one byte; writes 0, 1 or 2 CP437 bytes to out and returns how many
  // (2: the '?' for a cut sequence, then the byte that cut it).
  int Feed(uint8_t byte, uint8_t out[2]);
  // The input has ended: a sequence still open becomes '?' (returns 1).
  int Finish(uint8_t out[1]);
  // A sequence is open: more bytes are needed to finish the character.
  bool Pending() const { return need_ > 0; }
  // Characters so far that became '?' (no CP437 form, or malformed).
  size_t Substituted() const { return substituted_; }

 private:
  int Start(uint8_t byte, uint8_t out[1]);
  uint8_t Substitute() {
    ++substituted_;
    return uint8_t(kNoForm);
  }

  uint32_t codePoint_ = 0;
  uint8_t need_ = 0;               // continuation bytes still to come
  uint8_t low_ = 0x80, high_ = 0xBF;  // the range the next one must be in
  size_t substituted_ = 0;
};

// Whole texts: UTF-8 to CP437 (substituted: how many characters became '?'),
// and CP437 to UTF-8.
std::string Cp437FromUtf8(std::string_view utf8, size_t* substituted = nullptr);
std::string Utf8FromCp437(std::string_view cp437);

}  // namespace pc::host
