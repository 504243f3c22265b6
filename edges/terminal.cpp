// The sysop's terminal with ncurses: the PC text screen in its 16 colours
// with blink, code page 437 shown as Unicode, redrawn only where cells
// changed; the sysop's keys decoded into the BIOS keyboard buffer; and the
// terminal given back whatever ends the program.
#include "edges/terminal.h"

#define NCURSES_NOMACROS
#include <curses.h>

#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <deque>

#include "edges/cp437_utf8.h"
#include "edges/host_clock.h"
#include "edges/stop_request.h"
#include "edges/terminal_keys.h"

namespace pc::host {

namespace {

constexpr int kRows = ScreenImage::kRows, kColumns = ScreenImage::kColumns;
constexpr int kEscDelayMs = 25;  // a lone Esc is told from a sequence this fast
constexpr uint8_t kCursorHidden = 0x20;  // cursor shape start line bit: no cursor
constexpr uint64_t kNoticeNs = 4000000000;  // how long a small terminal is said to be small

// Where a view of size cells, over a line of total cells, starts so that
// the cursor is in it, moved as little as possible from where it started.
int FollowCursor(int start, int size, int total, int cursor) {
  if (cursor < start) start = cursor;
  if (cursor >= start + size) start = cursor - size + 1;
  return std::clamp(start, 0, std::max(0, total - size));
}

// PC colour numbers 0-7 as curses colours (brown is the terminal's yellow).
constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Sequences that terminals send for the keys a DOS door knows, beyond what
// the terminal's own description lists: xterm, tmux (which reports Shift-
// and Ctrl-function keys the xterm way whatever TERM says), rxvt and the
// Linux console.
struct ExtraKey {
  const char* sequence;
  int code;
};

void DefineExtraKeys() {
  static const ExtraKey kPlain[] = {
      {"\033[A", KEY_UP},     {"\033OA", KEY_UP},     {"\033[B", KEY_DOWN},  {"\033OB", KEY_DOWN},
      {"\033[C", KEY_RIGHT},  {"\033OC", KEY_RIGHT},  {"\033[D", KEY_LEFT},  {"\033OD", KEY_LEFT},
      {"\033[H", KEY_HOME},   {"\033OH", KEY_HOME},   {"\033[1~", KEY_HOME}, {"\033[7~", KEY_HOME},
      {"\033[F", KEY_END},    {"\033OF", KEY_END},    {"\033[4~", KEY_END},  {"\033[8~", KEY_END},
      {"\033[5~", KEY_PPAGE}, {"\033[6~", KEY_NPAGE}, {"\033[2~", KEY_IC},   {"\033[3~", KEY_DC},
      {"\033[Z", KEY_BTAB},   {"\033OM", KEY_ENTER},
  };
  for (const ExtraKey& k : kPlain) define_key(k.sequence, k.code);

  // F1-F4 as SS3 P-S or CSI 11-14 ~, F5-F12 as CSI n ~.
  static const char* const kSs3[4] = {"P", "Q", "R", "S"};
  static const int kTilde[12] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  char seq[32];
  for (int f = 0; f < 12; ++f) {
    std::snprintf(seq, sizeof seq, "\033[%d~", kTilde[f]);
    define_key(seq, KEY_F(f + 1));
    if (f < 4) {
      std::snprintf(seq, sizeof seq, "\033O%s", kSs3[f]);
      define_key(seq, KEY_F(f + 1));
      std::snprintf(seq, sizeof seq, "\033[[%c", 'A' + f);  // Linux console
      define_key(seq, KEY_F(f + 1));
    }
    // With Shift, Ctrl or Alt, as xterm codes them.
    for (const ModifiedFunctionKeys& m : kModifiedFunctionKeys) {
      int code = KEY_F(f + 1 + m.ncursesOffset);
      if (f < 4) {
        std::snprintf(seq, sizeof seq, "\033[1;%d%s", m.xtermModifier, kSs3[f]);
        define_key(seq, code);
        std::snprintf(seq, sizeof seq, "\033O%d%s", m.xtermModifier, kSs3[f]);
        define_key(seq, code);
      }
      std::snprintf(seq, sizeof seq, "\033[%d;%d~", kTilde[f], m.xtermModifier);
      define_key(seq, code);
    }
  }
}

// Everything a signal handler needs to give the terminal back without
// calling into ncurses: the saved tty modes and the reset sequence.
volatile sig_atomic_t g_cursesActive = 0;
termios g_savedModes{};
bool g_haveSavedModes = false;
char g_resetSequence[512];
size_t g_resetLength = 0;

void OnFatalSignal(int sig) {
  if (g_cursesActive) {
    g_cursesActive = 0;
    ssize_t ignored = write(STDOUT_FILENO, g_resetSequence, g_resetLength);
    (void)ignored;
    if (g_haveSavedModes) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedModes);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void BuildResetSequence() {
  g_resetLength = 0;
  for (const char* cap : {"sgr0", "cnorm", "rmkx", "rmcup"}) {
    const char* s = tigetstr(cap);
    if (!s || s == reinterpret_cast<const char*>(-1)) continue;
    size_t n = std::strlen(s);
    if (g_resetLength + n >= sizeof g_resetSequence) break;
    std::memcpy(g_resetSequence + g_resetLength, s, n);
    g_resetLength += n;
  }
}

void InstallFatalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

class CursesScreen;
CursesScreen* g_screen = nullptr;
// The door's own terminal (OpenTerminal's), where its warnings show.
TerminalScreen* g_doorScreen = nullptr;
std::vector<std::string> g_warnings;
bool g_warningsShown = false;  // a screen showed some: they go to standard error again

class CursesScreen final : public TerminalScreen {
 public:
  bool Start(std::string& error);
  ~CursesScreen() override { Restore(); }

  void Draw(const ScreenImage& image) override;
  bool ReadKeys(std::vector<BiosKey>& keys) override;
  void Beep() override {
    if (active_ && !hungUp_) beep();
  }
  void SetNote(const std::string& text) override {
    if (text == note_) return;
    note_ = text;
    valid_ = false;
  }
  void ShowNotice(const std::string& text) override { notices_.push_back(text); }
  int InputFd() const override { return STDIN_FILENO; }
  uint64_t RedrawDueNs() const override {
    uint64_t now = HostMonotonicNs();
    if (noticeUntilNs_ != 0 && now < noticeUntilNs_) return noticeUntilNs_;
    if (!notices_.empty()) return std::max(now, noticeShownUntilNs_);
    return noticeRow_ >= 0 ? now : UINT64_MAX;
  }
  void Restore();

 private:
  short PairOf(int foreground, int background) const;
  void DrawCell(int row, int column, uint8_t ch, uint8_t attr);
  void StartOver();  // after a resize: everything is drawn anew

  SCREEN* screen_ = nullptr;
  bool active_ = false;
  bool hungUp_ = false;
  bool colour_ = false;
  bool palette16_ = false;  // bright colours as colours 8-15, else bold
  bool small_ = false;
  bool valid_ = false;  // the shadow matches what the terminal shows
  int viewTop_ = 0, viewLeft_ = 0;  // the screen cell in the terminal's corner
  uint64_t noticeUntilNs_ = 0;     // the small-terminal notice shows until then
  int noticeRow_ = -1;              // the terminal row a notice is drawn on, or -1
  std::string noticeText_;          // the notice drawn there
  std::deque<std::string> notices_;  // ShowNotice's, the first one showing
  uint64_t noticeShownUntilNs_ = 0;  // the first one goes then (0: not shown yet)
  std::string CurrentNotice(uint64_t now);
  ScreenImage shadow_;
  std::array<wchar_t, 256> glyph_{};
  bool cursorShown_ = true;
  int cursorRow_ = -1, cursorColumn_ = -1;
  std::string note_;  // under the PC screen when the terminal has a row to spare
  KeyDecoder decoder_;
};

bool CursesScreen::Start(std::string& error) {
  // ncursesw draws wide characters through the locale; the screen is shown as
  // Unicode, so fall back to a UTF-8 locale when the environment names none.
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");

  const char* term = std::getenv("TERM");
  const std::string termText = std::string("TERM=") + (term ? term : "");
  if (!TerminalCanPlaceCursor()) {
    error = "this terminal cannot place the cursor (" + termText + ")";
    return false;
  }
  g_haveSavedModes = tcgetattr(STDIN_FILENO, &g_savedModes) == 0;
  screen_ = newterm(nullptr, stdout, stdin);
  if (!screen_) {
    error = "cannot drive this terminal (" + termText + ")";
    return false;
  }
  set_term(screen_);
  active_ = true;
  g_cursesActive = 1;
  BuildResetSequence();
  InstallFatalHandlers();

  raw();  // every key reaches the door, Ctrl-C and Ctrl-S as well
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  set_escdelay(kEscDelayMs);
  DefineExtraKeys();

  colour_ = has_colors();
  if (colour_) {
    start_color();
    assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    palette16_ = COLORS >= 16 && COLOR_PAIRS > 128;
    int foregrounds = palette16_ ? 16 : 8;
    for (int bg = 0; bg < 8; ++bg)
      for (int fg = 0; fg < foregrounds; ++fg) {
        short pair = PairOf(fg, bg);
        short f = short(kCursesColour[fg & 7] + (fg & 8));
        if (pair != 0) init_pair(pair, f, kCursesColour[bg]);
      }
  }
  for (int b = 0; b < 256; ++b) {
    uint32_t cp = CodePointOfCp437(uint8_t(b));
    // A glyph the terminal would draw two columns wide would shift the row.
    glyph_[size_t(b)] = wcwidth(wchar_t(cp)) == 1 ? wchar_t(cp) : L'?';
  }
  StartOver();
  return true;
}

void CursesScreen::Restore() {
  if (!active_) return;
  active_ = false;
  g_cursesActive = 0;
  if (g_screen == this) g_screen = nullptr;
  curs_set(1);
  endwin();
  delscreen(screen_);
  screen_ = nullptr;
}

short CursesScreen::PairOf(int foreground, int background) const {
  if (palette16_) return short(1 + background * 16 + foreground);
  // Eight colours give 64 pairs, one more than curses has besides pair 0:
  // light grey on black is pair 0 (the assumed default) and black on black
  // takes its number.
  int key = background * 8 + (foreground & 7);
  return short(key == 7 ? 0 : key == 0 ? 7 : key);
}

void CursesScreen::DrawCell(int row, int column, uint8_t ch, uint8_t attr) {
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  attr_t a = A_NORMAL;
  short pair = 0;
  if (colour_) {
    pair = PairOf(palette16_ ? fg : fg & 7, bg);
    if (!palette16_ && (fg & 8)) a |= A_BOLD;
  } else {
    if (bg != 0) a |= A_REVERSE;
    if (fg & 8) a |= A_BOLD;
  }
  if (attr & 0x80) a |= A_BLINK;
  wchar_t text[2] = {glyph_[ch], 0};
  cchar_t cell;
  setcchar(&cell, text, a, pair, nullptr);
  mvwadd_wch(stdscr, row, column, &cell);
}

void CursesScreen::StartOver() {
  small_ = LINES < kRows || COLS < kColumns;
  wattrset(stdscr, A_NORMAL);
  werase(stdscr);
  clearok(stdscr, TRUE);
  valid_ = false;
  cursorRow_ = cursorColumn_ = -1;
  viewTop_ = viewLeft_ = 0;
  noticeUntilNs_ = small_ ? HostMonotonicNs() + kNoticeNs : 0;
  noticeRow_ = -1;
}

void CursesScreen::Draw(const ScreenImage& image) {
  if (!active_ || hungUp_) return;
  const int rows = std::min(kRows, LINES), columns = std::min(kColumns, COLS);
  const int cursorRow = image.cursorRow, cursorColumn = image.cursorColumn;
  // A terminal smaller than the PC screen shows the part where the door
  // writes: the view moves only as far as it must to keep the cursor in it,
  // so the pause prompt on row 25 and the chat's line stay in sight.
  int top = FollowCursor(viewTop_, rows, kRows, cursorRow);
  int left = FollowCursor(viewLeft_, columns, kColumns, cursorColumn);
  if (top != viewTop_ || left != viewLeft_) {
    viewTop_ = top;
    viewLeft_ = left;
    valid_ = false;
  }
  // The notice that the screen is cut off, or a warning, stays for a few
  // seconds, on the terminal's last row or, while the cursor is there, its
  // first.
  const std::string text = CurrentNotice(HostMonotonicNs());
  int notice = -1;
  if (!text.empty()) notice = cursorRow - viewTop_ == rows - 1 ? 0 : rows - 1;
  if (notice != noticeRow_) valid_ = false;

  bool changed = !valid_;
  for (int r = 0; r < rows; ++r) {
    if (r == notice) continue;
    for (int c = 0; c < columns; ++c) {
      int row = viewTop_ + r, column = viewLeft_ + c;
      size_t i = size_t(row * kColumns + column);
      uint8_t ch = image.chars[i], attr = image.attrs[i];
      if (valid_ && shadow_.chars[i] == ch && shadow_.attrs[i] == attr) continue;
      shadow_.chars[i] = ch;
      shadow_.attrs[i] = attr;
      DrawCell(r, c, ch, attr);
      changed = true;
    }
  }
  if (notice >= 0 && (notice != noticeRow_ || text != noticeText_)) {
    noticeText_ = text;
    changed = true;
    wattrset(stdscr, A_REVERSE);
    mvwaddnstr(stdscr, notice, 0, text.c_str(), COLS);
    // A text as wide as the row leaves the cursor on the next one, which
    // is the door's: nothing there is cleared.
    if (int(text.size()) < COLS) wclrtoeol(stdscr);
    wattrset(stdscr, A_NORMAL);
  }
  if (!valid_ && !small_ && LINES > kRows) {
    wmove(stdscr, kRows, 0);
    wclrtoeol(stdscr);
    if (!note_.empty()) {
      wattrset(stdscr, A_REVERSE);
      mvwaddnstr(stdscr, kRows, 0, note_.c_str(), COLS);
      wattrset(stdscr, A_NORMAL);
    }
  }
  noticeRow_ = notice;
  valid_ = true;

  int row = cursorRow - viewTop_, column = cursorColumn - viewLeft_;
  bool shown = image.cursorShown && row >= 0 && row < rows && column >= 0 &&
               column < columns && row != notice;
  if (shown != cursorShown_) {
    curs_set(shown ? 1 : 0);
    cursorShown_ = shown;
    changed = true;
  }
  if (shown && (row != cursorRow_ || column != cursorColumn_)) {
    cursorRow_ = row;
    cursorColumn_ = column;
    changed = true;
  }
  if (!changed) return;
  if (shown) wmove(stdscr, row, column);
  wrefresh(stdscr);
}

std::string CursesScreen::CurrentNotice(uint64_t now) {
  if (noticeUntilNs_ != 0 && now < noticeUntilNs_) return SmallTerminalMessage(COLS, LINES);
  while (!notices_.empty()) {
    if (noticeShownUntilNs_ == 0) noticeShownUntilNs_ = now + kNoticeNs;
    if (now < noticeShownUntilNs_) return notices_.front();
    notices_.pop_front();
    noticeShownUntilNs_ = 0;
  }
  return "";
}

bool CursesScreen::ReadKeys(std::vector<BiosKey>& keys) {
  if (!active_ || hungUp_) return false;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
    hungUp_ = true;
    return false;
  }
  for (;;) {
    wint_t ch = 0;
    int rc = wget_wch(stdscr, &ch);
    if (rc == ERR) break;
    if (rc == KEY_CODE_YES && ch == KEY_RESIZE) {
      StartOver();
      continue;
    }
    decoder_.Feed(rc == KEY_CODE_YES, uint32_t(ch), keys);
  }
  decoder_.EndOfInput(keys);
  return true;
}

// The machine's edge: the picture is the machine's screen, the keys go into
// its keyboard buffer.
class MachineTerminal final : public HostTerminal {
 public:
  explicit MachineTerminal(std::unique_ptr<TerminalScreen> screen) : screen_(std::move(screen)) {}
  ~MachineTerminal() override {
    if (g_doorScreen == screen_.get()) g_doorScreen = nullptr;
  }

  void Present(Machine& m) override { screen_->Draw(ImageOf(m)); }
  void PumpKeys(Machine& m) override {
    if (hungUp_) return;
    std::vector<BiosKey> keys;
    if (!screen_->ReadKeys(keys)) {
      // The sysop's terminal is gone: end the door as Alt-X would.
      hungUp_ = true;
      RequestStop(SIGHUP);
      return;
    }
    typed_.Add(keys);
    typed_.Deliver(m);
  }
  int InputFd() override { return hungUp_ ? -1 : screen_->InputFd(); }
  void Beep() override { screen_->Beep(); }

 private:
  std::unique_ptr<TerminalScreen> screen_;
  bool hungUp_ = false;
  TypedAhead typed_;
};

void RestoreAtExit() { RestoreTerminal(); }

}  // namespace

bool StdioIsTerminal() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

ScreenImage ImageOf(const Machine& m) {
  ScreenImage image;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) {
      size_t i = size_t(r * kColumns + c);
      image.chars[i] = m.CharAt(c + 1, r + 1);
      image.attrs[i] = m.AttrAt(c + 1, r + 1);
    }
  image.cursorRow = m.Video().cursorRow;
  image.cursorColumn = m.Video().cursorColumn;
  image.cursorShown = !(m.Video().cursorStart & kCursorHidden);
  return image;
}

void TypedAhead::Add(const std::vector<BiosKey>& keys) {
  for (const BiosKey& k : keys)
    if (keys_.size() < kTypedAheadKeys) keys_.push_back(k);
}

void TypedAhead::Deliver(Machine& m) {
  while (!keys_.empty() && m.PushKey(keys_.front().ascii, keys_.front().scan)) keys_.pop_front();
}

std::unique_ptr<TerminalScreen> OpenTerminalScreen(std::string& error) {
  auto t = std::make_unique<CursesScreen>();
  if (!t->Start(error)) return nullptr;
  static bool atExitInstalled = false;
  if (!atExitInstalled) {
    std::atexit(RestoreAtExit);
    atExitInstalled = true;
  }
  g_screen = t.get();
  return t;
}

std::unique_ptr<HostTerminal> OpenTerminal(std::string& error) {
  std::unique_ptr<TerminalScreen> screen = OpenTerminalScreen(error);
  if (!screen) return nullptr;
  g_doorScreen = screen.get();
  for (const std::string& w : g_warnings) screen->ShowNotice(w);
  g_warningsShown = !g_warnings.empty();
  return std::make_unique<MachineTerminal>(std::move(screen));
}

void WarnSysop(const std::string& text) {
  g_warnings.push_back(text);
  if (g_doorScreen && g_screen == g_doorScreen) {
    g_doorScreen->ShowNotice(text);
    g_warningsShown = true;
    return;
  }
  std::fprintf(stderr, "vistorg: %s\n", text.c_str());
}

void RepeatWarnings() {
  if (!g_warningsShown) return;
  for (const std::string& w : g_warnings) std::fprintf(stderr, "vistorg: %s\n", w.c_str());
  g_warningsShown = false;
}

void RestoreTerminal() {
  if (g_screen) g_screen->Restore();
}

std::string SmallTerminalMessage(int columns, int rows) {
  return "Terminal " + std::to_string(columns) + "x" + std::to_string(rows) +
         ": the door's 80x25 screen is cut off; the view follows the cursor";
}

}  // namespace pc::host
