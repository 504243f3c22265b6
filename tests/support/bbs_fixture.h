// Test fixtures for the door's output and the bulletin: last-call log
// records built from field values (through bbs_tree.h), and a virtual PC in
// a temporary directory, set up as the door finds it after start-up
// (window, output position, capture).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "tests/support/bbs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/machine_probe.h"

namespace testbbs {

// One call of the last-call log by its fields.
struct Call {
  std::string userName;
  std::string groupLocation;
  std::string timeOn;
  std::string timeOff;
  std::string baudText;
  uint8_t downloaded = 0, uploaded = 0, readMessages = 0;
  uint8_t wantedChat = 0, chatSysop = 0, lostCarrier = 0;
  int16_t downloadCount = 0;
  int16_t uploadCount = 0;
};

// The 170 bytes of a call; the bytes the door does not read are filled with
// a pattern, so a reader that strays into them shows it.
std::vector<uint8_t> CallBytes(const Call& call);
void WriteCallLog(const std::string& hostPath, const std::vector<Call>& calls, size_t extraBytes = 0);

std::string ReadHostFile(const std::string& hostPath);

// A machine with the door's state fresh, video set up, the output position
// at the console's cursor; capture on to a file in a temporary directory
// when asked. Local login unless the test says otherwise.
struct DoorBench {
  // workSubdir: the DOS current directory, made inside the temporary tree
  // (the tree's root when empty).
  explicit DoorBench(pc::MachineConfig cfg = {}, bool capture = true, const std::string& workSubdir = "");
  ~DoorBench();
  vtest::TempDir tree;
  std::unique_ptr<pc::Machine> machine;
  vtest::RecordingProbe probe;  // watches machine
  std::string capturePath;
  // What the capture file holds so far (closes and reopens it for appending).
  std::string Captured();
  // Row r of the screen, columns from..to (from 1), as raw bytes.
  std::string Cells(int row, int from = 1, int to = 80) const;
  // The attribute bytes of row r, columns from..to, as two hex digits each.
  std::string Attrs(int row, int from = 1, int to = 80) const;
};

}  // namespace testbbs
