// A whole door run on the virtual PC, in a BBS tree of its own.
//
// DoorWorld builds a temporary System/X tree:
//   ROOT/BBS/CONFIG.<n>          the node configuration
//   ROOT/BBS/NODES/SXDOOR.<n>    the caller's drop file
//   ROOT/BBS/CAP/                the capture directory
//   ROOT/BBS/DATA/LASTCALL.DAT   ten calls of the last-call log
//   ROOT/BBS/DOORS/              the working directory of the door
// with drive C: mapped to ROOT, SYSTEM=C:\BBS and the argument "1". The
// records are built from field values over random bytes, so a test can check
// that the door carries every byte it does not own back unchanged.
//
// A test sets fields, scripts the sysop's keyboard and the clock (Key, At,
// When) and the caller's line (Attach), runs the door and then reads the
// exit code, the drop file, the capture file, the screen and the console.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/bbs_records.h"
#include "platform/line.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "tests/support/bbs_tree.h"
#include "tests/support/machine_probe.h"
#include "tests/support/temp_dir.h"

namespace vtest {

class FaultyFiles;

// BIOS scan codes of the keys a sysop presses.
namespace scan {
constexpr uint8_t F1 = 0x3B, F10 = 0x44;
constexpr uint8_t Home = 0x47, Up = 0x48, PgUp = 0x49, Left = 0x4B, Right = 0x4D;
constexpr uint8_t End = 0x4F, Down = 0x50, PgDn = 0x51;
constexpr uint8_t ShiftF1 = 0x54, CtrlF1 = 0x5E;
constexpr uint8_t AltQ = 0x10, AltA = 0x1E, AltS = 0x1F, AltF = 0x21, AltH = 0x23;
constexpr uint8_t AltX = 0x2D, AltC = 0x2E;
}  // namespace scan

class DoorWorld {
 public:
  explicit DoorWorld(uint32_t seed = 1);
  ~DoorWorld();
  DoorWorld(const DoorWorld&) = delete;
  DoorWorld& operator=(const DoorWorld&) = delete;

  // ---- the tree
  TempDir temp{"vistorg-door"};  // removed with the world
  std::filesystem::path root;    // drive C:, the temporary directory
  std::filesystem::path bbs;     // C:\BBS
  std::filesystem::path nodes;   // C:\BBS\NODES, the drop-file directory
  std::filesystem::path capDir;  // C:\BBS\CAP
  std::filesystem::path doors;   // C:\BBS\DOORS, the working directory
  int node = 1;

  // ---- the records, written when the door runs
  std::vector<uint8_t> config;  // 10000 bytes
  std::vector<uint8_t> drop;    // 1453 bytes
  void SetConfig(const std::string& field, const std::string& text);
  void SetConfig(const std::string& field, double value);
  void SetDrop(const std::string& field, const std::string& text);
  void SetDrop(const std::string& field, double value);
  void SetMacro(int entry, const std::string& text);  // 1..20
  bool writeConfig = true, writeDrop = true;  // false: the file is missing
  size_t configFileSize = door::kConfigSize;  // bytes written (random beyond)
  size_t dropFileSize = door::kDropFileSize;

  // ---- the machine
  pc::MachineConfig machineConfig;  // args {"1"}, SYSTEM, VISTORG_DRIVE_C, workDir
  void SetEnv(const std::string& name, const std::string& value);  // replaces
  void UnsetEnv(const std::string& name);
  pc::Machine& machine();  // made on first use; scripts attach to it
  FaultyFiles& files();    // the machine's files: the host's, seen and broken

  // ---- the script
  // Keys go into the 15-key BIOS buffer now, or, behind keys still waiting
  // for room, as soon as it has room: a sysop's typing, never lost.
  void Key(uint8_t ascii, uint8_t scanCode = 0);
  void Ext(uint8_t scanCode) { Key(0, scanCode); }
  void Text(const std::string& text);
  void At(double seconds, std::function<void()> action);  // from now
  void When(std::function<bool()> condition, std::function<void()> action);
  void Attach(int comIndex, std::unique_ptr<pc::LineEdge> line);  // 0-based

  // ---- running
  // The whole program, as DOS runs it.
  int Run();
  // Any door code on the prepared machine and files (a fresh DoorState).
  int RunWith(const std::function<void()>& program);
  // The door's start and end around body in place of the bulletin: video,
  // serial driver, DoorStartup, body, DoorShutdown, exit code 0.
  int RunSession(const std::function<void()>& body);
  int exitCode = -1;

  // ---- what the run left
  std::vector<uint8_t> DropAfter() const;  // the drop file's bytes now
  bool CaptureExists() const;
  std::string Capture() const;
  std::filesystem::path CapturePath() const;
  std::filesystem::path DropPath() const;
  std::string Row(int row) const;  // 80 raw characters of a screen row
  uint8_t Attr(int column, int row) const;
  bool ScreenHas(const std::string& text) const;
  std::string ConsoleLog() const;
  double Seconds();  // virtual seconds since the machine booted

  // Writes the files now (Run does it too); for tests that change them after.
  void WriteFiles();

 private:
  void DefaultRecords();
  void TypeWhatFits();
  std::unique_ptr<pc::Machine> machine_;
  FaultyFiles* files_ = nullptr;
  vtest::RecordingProbe probe_;
  std::deque<pc::BiosKey> typing_;  // typed, not yet in the keyboard buffer
  uint32_t seed_;
};

}  // namespace vtest
