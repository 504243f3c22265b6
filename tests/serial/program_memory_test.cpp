// The program's globals start as first loaded on each machine that runs it:
// what a run left (a test that stopped half-way, a door that ended with its
// port open) never reaches the next.
#include <gtest/gtest.h>

#include <memory>

#include "bulletin/call_log.h"
#include "door/output/local_screen.h"
#include "door/session/door_state.h"
#include "platform/machine.h"
#include "serial/serial.h"
#include "serial/uart_driver.h"

namespace {

pc::MachineConfig OnCga() {
  pc::MachineConfig cfg;
  cfg.adapter = pc::Adapter::CGA;
  return cfg;
}

// What a door leaves behind when it stops without cleaning up: CGA snow
// checks on, a port open, an error reported, the state and call record used.
void LeaveEverythingSet() {
  door::VideoInit();
  ASSERT_TRUE(door::snowCheck);
  serial::InitSerialDriver();
  serial::PortRecord* port = nullptr;
  serial::OpenPort(port, 0, 64, 64);
  ASSERT_NE(port, nullptr);
  serial::OpenPort(port, 9, 64, 64);  // no such port: CommStatus says so
  ASSERT_NE(serial::CommStatus, 0);
  serial::PortBaseTable[1] = 0x1234;
  door::door.nodeNumber = 7;
  door::door.emulation = "ANS";
  bulletin::callRecord.raw[0] = 42;
}

void ExpectAsFirstLoaded() {
  EXPECT_FALSE(door::snowCheck);
  EXPECT_EQ(door::videoSegment, 0xB800);
  EXPECT_EQ(serial::CommStatus, 0);
  for (serial::PortRecord* open : serial::OpenPortTable) EXPECT_EQ(open, nullptr);
  for (bool used : serial::IsrSlotUsed) EXPECT_FALSE(used);
  EXPECT_EQ(serial::PortDriverTable.OpenPort, nullptr);
  EXPECT_EQ(serial::PortBaseTable[1], 0);
  EXPECT_EQ(door::door.nodeNumber, door::DoorState{}.nodeNumber);
  EXPECT_EQ(door::door.emulation, "ASC");
  EXPECT_EQ(bulletin::callRecord.raw[0], 0);
}

TEST(ProgramMemory, TheNextMachineFindsNothingOfTheLastOnesProgram) {
  {
    pc::Machine cga(OnCga());
    cga.MakeCurrent();
    LeaveEverythingSet();
  }
  pc::Machine next{pc::MachineConfig{}};
  next.MakeCurrent();
  ExpectAsFirstLoaded();
}

}  // namespace
