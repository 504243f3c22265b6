/*
 * Builds last-call log files from field values and sets up a virtual PC on which door output can
 * be run and read back. The log helpers place fields by name through the call record's layout, so
 * the offsets are the door's own. DoorBench makes its machine current before touching door::door,
 * then fills in the session state by hand. Results are read afterwards from the capture file or
 * from the screen cells.
 */
#include "tests/support/bbs_fixture.h"


#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "door/output/local_screen.h"
#include "records/bbs_records.h"
#include "door/session/door_state.h"
#include "edges/host_files.h"
#include "platform/pc.h"

namespace testbbs {

namespace fs = std::filesystem;

std::vector<uint8_t> CallBytes(const Call& c) {
  const door::RecordLayout& l = door::CallRecordLayout();
  // The fill comes first, so that whatever the named fields do not overwrite still shows the
  // pattern.
  std::vector<uint8_t> b(l.recordSize, uint8_t('~'));
  vtest::SetText(b, l, "userName", c.userName);
  vtest::SetText(b, l, "groupLocation", c.groupLocation);
  vtest::SetText(b, l, "timeOn", c.timeOn);
  vtest::SetText(b, l, "timeOff", c.timeOff);
  vtest::SetText(b, l, "baudText", c.baudText);
  vtest::SetNumber(b, l, "downloaded", c.downloaded);
  vtest::SetNumber(b, l, "uploaded", c.uploaded);
  vtest::SetNumber(b, l, "readMessages", c.readMessages);
  vtest::SetNumber(b, l, "wantedChat", c.wantedChat);
  vtest::SetNumber(b, l, "chatSysop", c.chatSysop);
  vtest::SetNumber(b, l, "lostCarrier", c.lostCarrier);
  vtest::SetNumber(b, l, "downloadCount", c.downloadCount);
  vtest::SetNumber(b, l, "uploadCount", c.uploadCount);
  return b;
}

void WriteCallLog(const std::string& hostPath, const std::vector<Call>& calls, size_t extraBytes) {
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  for (const Call& c : calls) {
    std::vector<uint8_t> b = CallBytes(c);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  // Extra bytes leave an incomplete record at the end: two calls and 5 extra bytes make 2 * 170 +
  // 5 = 345.
  for (size_t i = 0; i < extraBytes; ++i) out.put('~');
}

std::string ReadHostFile(const std::string& hostPath) { return vtest::ReadText(hostPath); }

DoorBench::DoorBench(pc::MachineConfig cfg, bool capture, const std::string& workSubdir) {
  // A workDir given in the configuration wins over workSubdir.
  if (cfg.workDir.empty()) cfg.workDir = workSubdir.empty() ? tree.path : tree.Make(workSubdir);
  machine = std::make_unique<pc::Machine>(cfg);
  machine->MakeCurrent();
  machine->SetFiles(pc::host::HostFileSystem());
  probe.WatchOn(*machine);
  door::VideoInit();
  door::door.drop.localLogin = 1;
  door::door.drop.secondsLeft = 3600;  // an hour left, no idle time used
  // The clock is read once, so the three marks hold the same tick.
  door::door.sessionStartTick = door::door.lastActivityTick = door::door.lastBarRefreshTick = pc::ReadTickCount();
  door::door.emulation = "ANS";
  door::door.cursorColumn = uint8_t(pc::WhereX());
  door::door.cursorRow = uint8_t(pc::WhereY());
  door::door.windowBottom = uint8_t(pc::WindowBottom());
  if (capture) {
    capturePath = tree.path + "/SXCAP1.CAP";
    pc::AssignText(door::door.captureFile, capturePath);
    pc::RewriteText(door::door.captureFile);
    door::door.drop.captureOn = 1;
  }
}

DoorBench::~DoorBench() {
  // The destructor's body runs before the members go, so the file is closed while the machine and
  // the directory still exist.
  if (door::door.captureFile.open) pc::CloseText(door::door.captureFile);
}

std::string DoorBench::Captured() {
  if (door::door.captureFile.open) {
    // Closing writes out text still held in the buffer; reopening for append lets later output
    // follow it.
    pc::CloseText(door::door.captureFile);
    pc::AppendText(door::door.captureFile);
  }
  return ReadHostFile(capturePath);
}

std::string DoorBench::Cells(int row, int from, int to) const {
  std::string s;
  for (int c = from; c <= to; ++c) s.push_back(char(machine->CharAt(c, row)));
  return s;
}

std::string DoorBench::Attrs(int row, int from, int to) const {
  static const char* kHex = "0123456789ABCDEF";
  std::string s;
  for (int c = from; c <= to; ++c) {
    uint8_t a = machine->AttrAt(c, row);
    // The high half of the byte comes first, so 0x1F gives "1F" and column c starts at index 2 *
    // (c - from).
    s += kHex[a >> 4];
    s += kHex[a & 15];
  }
  return s;
}

}  // namespace testbbs
