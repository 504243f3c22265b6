#include "tests/support/bbs_fixture.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "door/output/local_screen.h"
#include "door/session/bbs_records.h"
#include "door/session/door_state.h"
#include "platform/host/host_files.h"
#include "platform/pc.h"

namespace testbbs {

namespace fs = std::filesystem;

namespace {

const door::RecordField& Field(const char* name) {
  const door::RecordLayout& l = door::CallRecordLayout();
  for (size_t i = 0; i < l.fieldCount; ++i)
    if (std::strcmp(l.fields[i].name, name) == 0) return l.fields[i];
  throw std::logic_error(std::string("no call field ") + name);
}

void Counted(std::vector<uint8_t>& b, const char* name, const std::string& text) {
  const door::RecordField& f = Field(name);
  std::string t = text.substr(0, f.size - 1u);  // the field's capacity
  door::WriteCounted(b.data(), f.offset, t);
}

void Byte(std::vector<uint8_t>& b, const char* name, uint8_t v) { b[Field(name).offset] = v; }
void Int16(std::vector<uint8_t>& b, const char* name, int16_t v) { door::WriteI16(b.data(), Field(name).offset, v); }

}  // namespace

std::vector<uint8_t> CallBytes(const Call& c) {
  std::vector<uint8_t> b(door::kCallRecordSize);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t('~');
  Counted(b, "userName", c.userName);
  Counted(b, "groupLocation", c.groupLocation);
  Counted(b, "timeOn", c.timeOn);
  Counted(b, "timeOff", c.timeOff);
  Counted(b, "baudText", c.baudText);
  Byte(b, "downloaded", c.downloaded);
  Byte(b, "uploaded", c.uploaded);
  Byte(b, "readMessages", c.readMessages);
  Byte(b, "wantedChat", c.wantedChat);
  Byte(b, "chatSysop", c.chatSysop);
  Byte(b, "lostCarrier", c.lostCarrier);
  Int16(b, "downloadCount", c.downloadCount);
  Int16(b, "uploadCount", c.uploadCount);
  return b;
}

void WriteCallLog(const std::string& hostPath, const std::vector<Call>& calls, size_t extraBytes) {
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  for (const Call& c : calls) {
    std::vector<uint8_t> b = CallBytes(c);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  for (size_t i = 0; i < extraBytes; ++i) out.put('~');
}

std::string ReadHostFile(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteRecordFile(const std::string& hostPath, const char* type,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
  const door::RecordLayout& l = std::strcmp(type, "config") == 0     ? door::ConfigLayout()
                                : std::strcmp(type, "dropfile") == 0 ? door::DropFileLayout()
                                                                     : door::CallRecordLayout();
  std::vector<uint8_t> b(l.recordSize);
  for (const auto& [name, value] : fields) {
    const door::RecordField* f = nullptr;
    for (size_t i = 0; i < l.fieldCount; ++i)
      if (name == l.fields[i].name) f = &l.fields[i];
    if (!f) throw std::logic_error("no field " + name + " in " + type);
    switch (f->kind) {
      case door::FieldKind::Counted: door::WriteCounted(b.data(), f->offset, value.substr(0, f->size - 1u)); break;
      case door::FieldKind::Byte: b[f->offset] = uint8_t(std::stoi(value)); break;
      case door::FieldKind::Int16: door::WriteI16(b.data(), f->offset, int16_t(std::stoi(value))); break;
      case door::FieldKind::Int32: door::WriteI32(b.data(), f->offset, int32_t(std::stol(value))); break;
      case door::FieldKind::Double: door::WriteF64(b.data(), f->offset, std::stod(value)); break;
    }
  }
  std::ofstream(hostPath, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

DoorBench::DoorBench(pc::MachineConfig cfg, bool capture, const std::string& workSubdir) {
  if (cfg.workDir.empty()) cfg.workDir = workSubdir.empty() ? tree.path : tree.Make(workSubdir);
  machine = std::make_unique<pc::Machine>(cfg);
  machine->MakeCurrent();
  machine->files = pc::host::HostFileSystem();
  probe.WatchOn(*machine);
  door::ResetDoorState();
  door::VideoInit();
  door::door.drop.localLogin = 1;
  door::door.drop.secondsLeft = 3600;  // an hour left, no idle time used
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
  if (door::door.captureFile.open) pc::CloseText(door::door.captureFile);
  door::ResetDoorState();
}

std::string DoorBench::Captured() {
  if (door::door.captureFile.open) {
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
    s += kHex[a >> 4];
    s += kHex[a & 15];
  }
  return s;
}

}  // namespace testbbs
