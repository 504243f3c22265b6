// The machine put together: its memory at power-on, its devices on the bus,
// the BIOS's vectors, and which machine the free functions of pc.h act on.
#include "platform/machine.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/line.h"
#include "platform/pic.h"
#include "platform/uart.h"

namespace pc {

namespace {

// The eight COM ports at their standard addresses and IRQs.
constexpr uint16_t kComBases[8] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x4220, 0x4228, 0x5220, 0x5228};
constexpr int kComIrqs[8] = {4, 3, 4, 3, 3, 3, 3, 3};

}  // namespace

Machine::Machine(MachineConfig cfg, std::unique_ptr<ClockEdge> hostClock)
    : hostClock_(std::move(hostClock)) {
  config = std::move(cfg);
  video.mode = config.videoMode;
  InstallBiosVectors(*this);
  if (config.virtualTime) {
    nowNs = NsOfTick(config.startTick);
  } else {
    if (!hostClock_) throw std::logic_error("a machine on the host clock needs the host's clock");
    monoAtBoot_ = hostClock_->MonotonicNs();
    midnightNs = hostClock_->NsSinceLocalMidnight();
    nowNs = midnightNs;
  }
  video.bootNs = nowNs;
  // Text memory starts blank: spaces in light grey on black.
  for (size_t i = 0; i < colourMemory.size(); i += 2) {
    colourMemory[i] = ' ';
    colourMemory[i + 1] = 0x07;
    monoMemory[i] = ' ';
    monoMemory[i + 1] = 0x07;
  }
  Machine* saved = detail::currentMachine;
  detail::currentMachine = this;  // the devices below map themselves onto this machine
  pic = std::make_unique<PicPair>(*this);
  for (int i = 0; i < 8; ++i) {
    uarts[i] = std::make_unique<Uart>(*this, kComBases[i], kComIrqs[i]);
    uarts[i]->Line()->LookedAtLate(!config.virtualTime);
  }
  StartVideo(*this);
  detail::currentMachine = saved;
}

Machine::~Machine() {
  // The devices go with the machine: their handles need not take them off.
  for (DeviceHandle* h : handles_) {
    h->machine_ = nullptr;
    h->takeOff_ = nullptr;
  }
  handles_.clear();
  for (auto& [block, size] : heapBlocks) std::free(block);
  if (detail::currentMachine == this) detail::currentMachine = previous_;
}

void Machine::MakeCurrent() {
  if (detail::currentMachine != this) previous_ = detail::currentMachine;
  detail::currentMachine = this;
  // The program comes to a machine with its memory as first loaded.
  if (!programLoaded_) ReloadProgramMemory();
  programLoaded_ = true;
}

namespace detail {
Machine* currentMachine = nullptr;
void NoMachineRunning() { throw std::logic_error("no machine is running"); }
}  // namespace detail

void Machine::AttachLine(int comIndex, std::unique_ptr<LineEdge> line) {
  if (!line) line = NoLine();
  line->LookedAtLate(!config.virtualTime);
  line->Held(catchingUp_);
  uarts.at(size_t(comIndex))->Attach(std::move(line));
}

void Machine::CatchingUp(bool on) {
  catchingUp_ = on;
  for (auto& u : uarts) u->Line()->Held(on);
}

}  // namespace pc
