// The one writer of coloured text. "@X" and two digits (background, then
// foreground) become ANSI colour sequences for a caller in ANSI mode and
// the local text attribute; "@CLS@" clears both screens; Ctrl-A shows the
// pause prompt; any other "@" token is written upper-cased.
#include "door/output/colour_writer.h"

#include "door/output/local_screen.h"
#include "door/output/output_paths.h"
#include "door/session/door_state.h"
#include "door/session/pause_prompt.h"
#include "door/session/text_helpers.h"
#include "platform/pc.h"

namespace door {

namespace {

constexpr char kPause = 1;  // Ctrl-A
const std::string kEsc = "\x1b";

// Every background sequence starts with a reset, which also ends bold.
const char* const kBackgroundSequence[8] = {
    "[0m", "[0;34;44m", "[0;34;42m", "[0;34;46m", "[0;34;41m", "[0;34;45m", "[0;34;43m", "[0;34;47m",
};
const char* const kForegroundSequence[16] = {
    "[30m",   "[34m",   "[32m",   "[36m",   "[31m",   "[35m",   "[33m",   "[37m",
    "[1;30m", "[1;34m", "[1;32m", "[1;36m", "[1;31m", "[1;35m", "[1;33m", "[0;1m",
};

bool IsBackgroundDigit(char c) { return c >= '0' && c <= '7'; }

// 0-15 for "0"-"9" and upper-case "A"-"F"; -1 for anything else.
int ForegroundValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void ColourCode(char background, char foreground) {
  if (door.emulation != "ANS") return;
  if (background != door.lastBackground && IsBackgroundDigit(background)) {
    door.lastBackground = background;
    SendRemote(kEsc + kBackgroundSequence[background - '0']);
    pc::TextBackground(uint8_t(background - '0'));
  }
  const int f = ForegroundValue(foreground);
  if (f >= 0) {
    pc::TextColor(uint8_t(f));
    SendRemote(kEsc + kForegroundSequence[f]);
    // Bold stays on at the caller until a reset: send the background (and
    // its reset) again with the next code.
    if (f >= 8) door.lastBackground = kNoBackground;
  }
}

// The token starting at text[start] (an "@"): up to and including the next
// "@" or space, or to the end of the text. Returns its end (exclusive).
size_t TokenEnd(const std::string& text, size_t start) {
  size_t j = start + 1;
  while (j < text.size() && text[j] != '@' && text[j] != ' ') ++j;
  return j < text.size() ? j + 1 : j;
}

void Token(std::string token) {
  token = token.substr(0, 1) + UpperCase(token.substr(1));
  if (token.find(":A") != std::string::npos || token.find(":B") != std::string::npos)
    token = token.substr(0, token.find(':')) + "@";
  if (token == "@CLS@") {
    pc::ClearWindow();
    SendRemote(kEsc + "[2J");
    door.cursorColumn = 1;
    door.cursorRow = door.drop.statusBarOn ? 3 : 1;
    return;
  }
  EchoLocal(token);
  door.writtenCount += int(token.size());
}

}  // namespace

void WriteCoded(const std::string& text) {
  HideCursor();
  door.writtenCount = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '@' && i + 1 < n && (text[i + 1] == 'X' || text[i + 1] == 'x')) {
      // A code cut off by the end of the text is dropped unread.
      if (i + 3 < n) ColourCode(text[i + 2], text[i + 3]);
      i += 4;
    } else if (c == '@' && i + 1 < n) {
      const size_t end = TokenEnd(text, i);
      Token(text.substr(i, end - i));
      i = end;
    } else if (c == kPause) {
      ShowCursor();
      PausePrompt();
      HideCursor();
      ++i;
    } else {
      EchoLocal(std::string(1, c));
      ++door.writtenCount;
      ++i;
    }
  }
  PlaceCursor(door.cursorColumn, door.cursorRow);
  ShowCursor();
}

void WriteCodedLine(const std::string& text) { WriteCoded(Cut255(text + "\r\n")); }

}  // namespace door
