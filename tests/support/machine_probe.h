// What a test watches on a machine that the machine keeps no record of: the
// console's bytes, the beeps and the end-of-interrupt commands.
#pragma once

#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/machine_inside.h"
#include "platform/pic_registers.h"

namespace vtest {

// The machine's state as the machine itself holds it, for a test to read or
// set what the program could not reach through pc.h.
using pc::StateOf;

struct RecordingProbe : pc::MachineProbe {
  // Records from now on what m does. Declare it after the machine it
  // watches, so that it lives as long as the machine runs.
  explicit RecordingProbe(pc::Machine& m) { WatchOn(m); }
  RecordingProbe() = default;
  RecordingProbe(const RecordingProbe&) = delete;
  RecordingProbe& operator=(const RecordingProbe&) = delete;
  void WatchOn(pc::Machine& m) { m.SetProbe(this); }

  void ConsoleByte(uint8_t ch) override { consoleLog.push_back(char(ch)); }
  void Beeped() override { ++beeps; }
  void EndOfInterrupt(bool slave, uint8_t command) override {
    if (slave) {
      ++slaveEois;
      return;
    }
    ++masterEois;
    if ((command & pc::i8259::kOcw2Command) == pc::i8259::kOcw2NonSpecificEoi) ++masterNonSpecificEois;
  }

  std::string consoleLog;  // every byte the console was given, controls too
  int beeps = 0;
  int masterEois = 0, masterNonSpecificEois = 0, slaveEois = 0;
};

}  // namespace vtest
