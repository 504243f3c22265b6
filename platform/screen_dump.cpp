// Reading the screen back: cells of the text memory in use, the code page 437
// display table, and the dump that VISTORG_SCREEN asks for.
#include "platform/machine.h"
#include "platform/machine_inside.h"

namespace pc {

namespace {

// Indexed directly by the cell's byte. Code 0 maps to a space, so a cell never written still takes
// up its column in the dump, and the control codes 1 to 31 give the glyphs the display shows.
const char* const kCp437[256] = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",
    "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "~", "⌂",
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", " ",
};

}  // namespace

const char* Cp437ToUtf8(uint8_t byte) { return kCp437[byte]; }

// Mode 7 selects the monochrome buffer, any other mode the colour one. Cells are counted from the
// start of that buffer.
static const uint8_t* ScreenCells(const Machine& m) {
  return StateOf(m).video.mode == 7 ? StateOf(m).monoMemory.data() : StateOf(m).colourMemory.data();
}

// Coordinates start at 1 and are not range-checked, so the caller must keep them on the screen.
// Each cell takes two bytes, character first: column 3 of row 2 is at kScreenRowBytes + 4.
uint8_t Machine::CharAt(int column, int row) const {
  return ScreenCells(*this)[(row - 1) * kScreenRowBytes + (column - 1) * 2];
}

uint8_t Machine::AttrAt(int column, int row) const {
  return ScreenCells(*this)[(row - 1) * kScreenRowBytes + (column - 1) * 2 + 1];
}

// Keeps the raw code page bytes, one per column with trailing blanks, so an index into the string
// is the column less 1. ScreenUtf8 loses that property, as its glyphs vary in length.
std::string Machine::RowText(int row) const {
  std::string s;
  for (int c = 1; c <= kScreenColumns; ++c) s.push_back(char(CharAt(c, row)));
  return s;
}

std::string Machine::ScreenUtf8() const {
  std::string out;
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenColumns; ++c) out += Cp437ToUtf8(CharAt(c, r));
    out += '\n';
  }
  return out;
}

std::string Machine::ScreenAttrHex() const {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenColumns; ++c) {
      uint8_t a = AttrAt(c, r);
      // High nibble first: attribute 1Fh is written as "1F", so column c starts at character 2 *
      // (c - 1) of its line.
      out += kHex[a >> 4];
      out += kHex[a & 15];
    }
    out += '\n';
  }
  return out;
}

namespace {

FsError WriteWhole(FileSystem& files, const std::string& path, const std::string& text) {
  int handle = -1;
  FsError e = files.Open(path, OpenMode::kCreate, handle);
  if (e != FsError::kNone) return e;
  e = files.WriteAt(handle, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Closed even after a failed write, so the handle is not leaked. The write's error takes
  // precedence, but a failure on close alone also counts.
  FsError closed = files.Close(handle);
  return e != FsError::kNone ? e : closed;
}

}  // namespace

bool Machine::DumpScreen(const std::string& path, std::string& error) const {
  if (!files) {
    error = "the machine has no files";
    return false;
  }
  const std::string paths[2] = {path, path + ".attr"};
  // Both texts are taken before any file is touched.
  const std::string texts[2] = {ScreenUtf8(), ScreenAttrHex()};
  // Old dumps go first, so a failure cannot leave a stale one to be taken for new. The result is
  // ignored, as there may be nothing to remove.
  for (const std::string& p : paths) files->Remove(p);
  for (int i = 0; i < 2; ++i) {
    FsError e = WriteWhole(*files, paths[i], texts[i]);
    if (e != FsError::kNone) {
      // Removes both, since the first file may already be complete when the second fails.
      for (const std::string& p : paths) files->Remove(p);
      error = paths[i] + ": " + FsErrorText(e);
      return false;
    }
  }
  return true;
}

}  // namespace pc
