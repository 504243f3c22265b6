// The last-call log, DIR/DATA/LASTCALL.DAT: a call as sysx knows it, encoded
// as the door reads it, and appended safely by callers ending at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "records/bbs_records.h"

namespace sysx {

struct CallEntry {
  std::string name, group, timeOn, timeOff, baud;
  bool wantedChat = false, chatSysop = false, lostCarrier = false;
  bool uploaded = false, downloaded = false, readMessages = false;
  int16_t uploads = 0, downloads = 0;
};

// "W", "C", "L", "U", "D", "R" in any order and case, "-" as a place holder;
// throws Failure for any other character.
void ParseActions(const std::string& letters, CallEntry& entry);
// The six action characters as the bulletin shows them, e.g. "-C--DR".
std::string ActionText(const door::LastCallRecord& rec);
// One 170-byte record; throws Failure when a text is longer than its field.
std::array<uint8_t, door::kCallRecordSize> EncodeCall(const CallEntry& entry);
// Appends one record to DIR/DATA/LASTCALL.DAT (creating DATA and the log as
// needed) under a lock, so callers ending at once each get their record,
// and syncs it. A log beyond the tree's max-calls loses its oldest whole
// records, all at once (the file is replaced). Refuses a log that is not a
// whole number of records.
void AppendCall(const std::string& bbsDir, const CallEntry& entry);
// "h:mmam" / "h:mmpm", the way the BBS writes times into the log.
std::string ClockText(const std::tm& t);
std::string ClockText(std::time_t when);
// A line speed as the log's speed text, so that it reads right in the
// bulletin's column of kBulletinSpeedWidth characters: "38400", "115k".
constexpr size_t kBulletinSpeedWidth = 5;
std::string SpeedText(int32_t baud);

}  // namespace sysx
