// The BBS's last-call log, "..\DATA\LASTCALL.DAT" from the door's directory:
// 170-byte records back to back, the newest call last. Every failure on it
// is the run-time I/O error stop of the file operations themselves.
#include "bulletin/call_log.h"

#include "bulletin/last_callers.h"
#include "platform/pc.h"

namespace bulletin {

door::LastCallRecord callRecord;

namespace {

const char* const kLogName = "..\\DATA\\LASTCALL.DAT";

// Open until the program ends.
pc::RecordFile logFile;

[[maybe_unused]] const bool kLogLoaded = pc::InProgramMemory(callRecord, logFile);

void ReadInto() {
  pc::ReadRecord(logFile, callRecord.raw.data());
  door::DecodeCallRecord(callRecord);
}

}  // namespace

void OpenCallLog() {
  // One process may run the door more than once (tests): a log an earlier
  // run left open was closed with the files of that run's machine.
  logFile = pc::RecordFile{};
  // The BBS's other nodes may hold the log open: share it.
  pc::OpenRecordFile(logFile, kLogName, door::kCallRecordSize, pc::kOpenReadWriteDenyNone);
  // Reading it through proves it whole: a short last record stops here,
  // before any row is shown.
  while (!pc::RecordFileEof(logFile)) ReadInto();
}

int32_t CallCount() { return pc::RecordFileSize(logFile); }

void ReadCallRow(int n) {
  pc::SeekRecord(logFile, pc::RecordFileSize(logFile) - n);
  ReadInto();
}

}  // namespace bulletin
