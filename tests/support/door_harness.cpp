/*
 * Builds a temporary BBS tree, runs door code in it on a virtual PC and reads back what the run
 * left. The constructor makes the directories, the call log and default records in memory, which a
 * test then changes. The first machine() call makes the machine from machineConfig as it stands,
 * and scripts, keys and lines attach to that one. RunWith, behind the other run methods, writes
 * the records to disk, runs the program and lets the clock go on briefly.
 */
#include "tests/support/door_harness.h"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "bulletin/last_callers.h"
#include "door/output/local_screen.h"
#include "door/session/door_startup.h"
#include "door/session/door_state.h"
#include "serial/serial.h"
#include "tests/support/faulty_files.h"
#include "tests/support/machine_probe.h"
#include "tests/support/world_script.h"

namespace vtest {

namespace fs = std::filesystem;

DoorWorld::DoorWorld(uint32_t seed) : seed_(seed) {
  root = temp.path;
  bbs = root / "BBS";
  nodes = bbs / "NODES";
  capDir = bbs / "CAP";
  doors = bbs / "DOORS";
  for (const fs::path& d : {bbs, nodes, capDir, doors, bbs / "DATA"}) fs::create_directories(d);

  machineConfig.args = {"1"};
  machineConfig.env = {{"SYSTEM", "C:\\BBS"}, {"VISTORG_DRIVE_C", root.string()}};
  machineConfig.workDir = doors.string();
  DefaultRecords();

  // Ten calls, the newest last, over random bytes like the rest.
  std::mt19937 rng(seed_ + 7);
  std::vector<uint8_t> log;
  const auto& layout = door::CallRecordLayout();
  for (int i = 1; i <= 10; ++i) {
    std::vector<uint8_t> rec(door::kCallRecordSize);
    // Noise goes in before the fields, so the bytes no field covers stay random; the other way
    // round it would wipe the fields.
    for (auto& b : rec) b = uint8_t(rng());
    SetText(rec, layout, "userName", "Caller " + std::to_string(i));
    SetText(rec, layout, "groupLocation", "Town " + std::to_string(i));
    SetText(rec, layout, "timeOn", "10:0" + std::to_string(i % 10));
    SetText(rec, layout, "timeOff", "10:3" + std::to_string(i % 10));
    SetText(rec, layout, "baudText", "28800");
    // The length of a flag's name shifts its parity, so flags differ within a call and flip from
    // call to call: in call 1 downloaded (10 letters) gives 11 % 2 = 1, chatSysop (9) gives 10 % 2
    // = 0.
    for (const char* flag : {"downloaded", "uploaded", "readMessages", "wantedChat", "chatSysop", "lostCarrier"})
      SetNumber(rec, layout, flag, (i + int(std::string(flag).size())) % 2);
    SetNumber(rec, layout, "downloadCount", i);
    SetNumber(rec, layout, "uploadCount", 10 - i);
    log.insert(log.end(), rec.begin(), rec.end());
  }
  WriteBytes(bbs / "DATA" / "LASTCALL.DAT", log);
}

// The machine goes first, while the probe watching it and the key queue still exist; plain member
// order would destroy those before it.
DoorWorld::~DoorWorld() { machine_.reset(); }

void DoorWorld::DefaultRecords() {
  std::mt19937 rng(seed_);
  config.assign(door::kConfigSize, 0);
  drop.assign(door::kDropFileSize, 0);
  for (auto& b : config) b = uint8_t(rng());
  for (auto& b : drop) b = uint8_t(rng());

  SetConfig("dropFileDir", "C:\\BBS\\NODES");
  SetConfig("captureDir", "C:\\BBS\\CAP");
  SetConfig("comIrq", 0);
  SetConfig("comVectorText", "");
  SetConfig("comBaseText", "");
  SetConfig("comPort", 1);
  SetConfig("barForeground", 15);
  SetConfig("barBackground", 1);
  SetConfig("wantsChatForeground", 14);
  SetConfig("localMono", 0);
  for (int i = 1; i <= door::kMacroCount; ++i) SetMacro(i, "");

  SetDrop("callerName", "Test Caller");
  SetDrop("callerInfo", "Testville");
  SetDrop("confAccess", "ab");
  SetDrop("securityLevel", 10);
  SetDrop("ulCount", 3);
  SetDrop("dlCount", 4);
  SetDrop("ulAmount", 120.4);
  SetDrop("dlAmount", 99.5);
  SetDrop("secondsLeft", 3600);
  for (const char* flag : {"sysopChatted", "carrierDropped", "flagS", "flagC", "captureOn", "flagF", "wantsChat"})
    SetDrop(flag, 0);
  SetDrop("statusBarOn", 1);
  SetDrop("termType", "ANS");
  SetDrop("localLogin", 1);
  SetDrop("baudRate", 38400);
}

void DoorWorld::SetConfig(const std::string& f, const std::string& t) { SetText(config, door::ConfigLayout(), f, t); }
void DoorWorld::SetConfig(const std::string& f, double v) { SetNumber(config, door::ConfigLayout(), f, v); }
void DoorWorld::SetDrop(const std::string& f, const std::string& t) { SetText(drop, door::DropFileLayout(), f, t); }
void DoorWorld::SetDrop(const std::string& f, double v) { SetNumber(drop, door::DropFileLayout(), f, v); }
void DoorWorld::SetMacro(int entry, const std::string& text) {
  SetConfig("fkeyMacro" + std::to_string(entry), text);
}

// Drops every entry of that name before adding one, so the name occurs once. Call it before the
// first machine() call, which builds the machine from these settings.
void DoorWorld::SetEnv(const std::string& name, const std::string& value) {
  UnsetEnv(name);
  machineConfig.env.emplace_back(name, value);
}

void DoorWorld::UnsetEnv(const std::string& name) {
  auto& env = machineConfig.env;
  for (auto it = env.begin(); it != env.end();) it = it->first == name ? env.erase(it) : it + 1;
}

pc::Machine& DoorWorld::machine() {
  if (!machine_) {
    machine_ = std::make_unique<pc::Machine>(machineConfig);
    machine_->MakeCurrent();
    files_ = &FaultyFiles::Attach(*machine_);
    probe_.WatchOn(*machine_);
  }
  return *machine_;
}

FaultyFiles& DoorWorld::files() {
  machine();
  return *files_;
}

// Only a key that finds the queue empty starts the typing; otherwise TypeWhatFits already has a
// condition pending that takes this key in its turn. With 15 places free, the 16th key stays
// queued and the 17th joins behind it.
void DoorWorld::Key(uint8_t ascii, uint8_t scanCode) {
  bool idle = typing_.empty();
  typing_.push_back({ascii, scanCode});
  if (idle) TypeWhatFits();
}

void DoorWorld::Text(const std::string& text) {
  for (unsigned char c : text) Key(c, 0);
}

// A key leaves the queue only once PushKey has accepted it, which keeps the order. If keys remain,
// a condition calls back here when a place is free, and is registered anew while any are left.
void DoorWorld::TypeWhatFits() {
  pc::Machine& m = machine();
  while (!typing_.empty() && m.PushKey(typing_.front().ascii, typing_.front().scan)) typing_.pop_front();
  if (!typing_.empty())
    vtest::ScriptOf(m).When([&m] { return vtest::StateOf(m).keys.size() < pc::Machine::kKeyBufferKeys; }, [this] { TypeWhatFits(); });
}
void DoorWorld::At(double seconds, std::function<void()> action) {
  vtest::ScriptOf(machine()).At(seconds, std::move(action));
}
void DoorWorld::When(std::function<bool()> condition, std::function<void()> action) {
  vtest::ScriptOf(machine()).When(std::move(condition), std::move(action));
}
void DoorWorld::Attach(int comIndex, std::unique_ptr<pc::LineEdge> line) {
  machine().AttachLine(comIndex, std::move(line));
}

// The node member only names files; the program's own argument is held apart in
// machineConfig.args, so another node needs both changed.
fs::path DoorWorld::DropPath() const { return nodes / ("SXDOOR." + std::to_string(node)); }
fs::path DoorWorld::CapturePath() const { return capDir / ("SXCAP" + std::to_string(node) + ".CAP"); }

// Sizes are applied to copies, so config and drop stay whole: dropFileSize 100 writes the first
// 100 bytes, 1460 writes all 1453 and 7 random ones.
void DoorWorld::WriteFiles() {
  std::mt19937 rng(seed_ + 3);
  auto sized = [&](std::vector<uint8_t> bytes, size_t size) {
    size_t keep = std::min(size, bytes.size());
    bytes.resize(keep);
    while (bytes.size() < size) bytes.push_back(uint8_t(rng()));
    return bytes;
  };
  // A file switched off is removed, as an earlier run may have left one.
  const fs::path configPath = bbs / ("CONFIG." + std::to_string(node));
  if (writeConfig) WriteBytes(configPath, sized(config, configFileSize));
  else fs::remove(configPath);
  if (writeDrop) WriteBytes(DropPath(), sized(drop, dropFileSize));
  else fs::remove(DropPath());
}

int DoorWorld::Run() { return RunWith([] { bulletin::DoorProgram(); }); }

int DoorWorld::RunSession(const std::function<void()>& body) {
  return RunWith([&] {
    door::VideoInit();
    serial::InitSerialDriver();
    door::DoorStartup();
    body();
    door::EndDoor("session");
  });
}

// Each run starts from the records in memory, not from the drop file an earlier run left.
// MakeCurrent is repeated because machine() does it only on creation, and another world's machine
// may have become current since.
int DoorWorld::RunWith(const std::function<void()>& program) {
  WriteFiles();
  machine().MakeCurrent();
  exitCode = pc::RunProgram(program);
  // The UART goes on shifting out what it holds after the program has ended,
  // as the hardware does; let the caller receive those last characters.
  vtest::AdvanceBy(machine(), 0.05);
  return exitCode;
}

// Empty when the drop file is missing, as ReadText gives no bytes for a file it cannot open.
std::vector<uint8_t> DoorWorld::DropAfter() const {
  std::string s = ReadText(DropPath());
  return std::vector<uint8_t>(s.begin(), s.end());
}

bool DoorWorld::CaptureExists() const { return fs::exists(CapturePath()); }
std::string DoorWorld::Capture() const { return ReadText(CapturePath()); }
// Row, Attr and ScreenHas use machine_ directly and never make it, so a run or a machine() call
// must come first.
std::string DoorWorld::Row(int row) const { return machine_->RowText(row); }
uint8_t DoorWorld::Attr(int column, int row) const { return machine_->AttrAt(column, row); }
double DoorWorld::Seconds() {
  pc::Machine& m = machine();
  return double(m.Now() - m.NsOfTick(m.Config().startTick)) / 1e9;
}

std::string DoorWorld::ConsoleLog() const { return probe_.consoleLog; }

// Rows are searched singly, so a text that wraps onto the next row is not found.
bool DoorWorld::ScreenHas(const std::string& text) const {
  for (int r = 1; r <= 25; ++r)
    if (machine_->RowText(r).find(text) != std::string::npos) return true;
  return false;
}

}  // namespace vtest
