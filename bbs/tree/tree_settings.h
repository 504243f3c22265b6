// The tree's own settings, DIR/SYSX.CFG.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sysx {

// DIR/SYSX.CFG, written by sysx init: lines "name = value", "#" comments.
// A tree without it, or a setting the file leaves out, has the defaults.
//   max-calls = N        the last-call log keeps the newest N calls (0: all)
//   board-name = TEXT    the board's name, in every greeting and on the web page
//   sysop-name = TEXT    the sysop's name, which no caller may take
//   welcome = TEXT       a line every caller reads before the name prompt
//   welcome-file = FILE  code page 437 text or ANSI art shown instead
// and sysx serve's options without their "--" (listen = 0.0.0.0:23): the
// command line wins where both give one.
constexpr int32_t kDefaultMaxCalls = 1000;
inline constexpr const char kDefaultBoardName[] = "a System/X board";

// Where a setting in force came from: "default", "command line", or the
// file and line that gave it ("/srv/bbs/SYSX.CFG line 4").
struct SettingValue {
  std::string value;
  std::string from;
};

struct TreeSettings {
  int32_t maxCalls = kDefaultMaxCalls;
  std::string boardName = kDefaultBoardName;  // texts as typed, in UTF-8
  std::string sysopName;
  std::string welcome;
  std::string welcomeFile;  // as given: relative to DIR, or absolute
  // Every setting the file gives, by name, with its line.
  std::map<std::string, SettingValue> given;
};

// serve's options a tree's settings may give, without their "--".
const std::vector<std::string>& ServeSettingNames();

// What a setting is when nothing gives it, for sysx show ("" for none).
std::string SettingDefaultText(const std::string& name);

std::string TreeSettingsPath(const std::string& bbsDir);
// Throws Failure naming the file and line of a setting it does not know or
// a value out of range.
TreeSettings ReadTreeSettings(const std::string& bbsDir);
// The same for the text of such a file, read from path.
TreeSettings ParseTreeSettings(const std::string& text, const std::string& path);
// The file as sysx init writes it, every setting with what it does.
std::string TreeSettingsText(const TreeSettings& settings);
// The file's text with name set to value: the line that gave it replaced,
// else the setting added at the end; comments and every other line kept.
std::string WithSetting(const std::string& text, const std::string& name, const std::string& value);
// Every name the file may hold, in the order sysx show lists them.
const std::vector<std::string>& TreeSettingNames();
// True for a name the file may hold.
bool IsTreeSettingName(const std::string& name);

}  // namespace sysx
