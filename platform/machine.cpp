// The machine's core: current-machine selection, clock and idle wait,
// scripted actions, the I/O bus, interrupt delivery, keyboard buffer,
// the exit chain and the heap.
#include "platform/machine.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/line.h"
#include "platform/pic.h"
#include "platform/uart.h"

namespace pc {

namespace {

Machine* g_current = nullptr;

constexpr uint64_t kNsPerDay = 86400ULL * 1000000000ULL;
constexpr int kIdlePollLimit = 48;
constexpr uint64_t kRealPumpNs = 4000000;  // host lines and keys at least every 4 ms
constexpr uint64_t kRealMinSleepNs = 1000000;

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

uint64_t HostNsSinceMidnight() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  uint64_t s = uint64_t(local.tm_hour) * 3600 + uint64_t(local.tm_min) * 60 + uint64_t(local.tm_sec);
  return s * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// The BIOS answers unused hardware interrupts with an end-of-interrupt so a
// stray request cannot lock the controller; every other vector just returns.
void BiosIret() {}
void BiosIrqMaster() { outp(0x20, 0x20); }
void BiosIrqSlave() {
  outp(0xA0, 0x20);
  outp(0x20, 0x20);
}

uint64_t g_monoAtBoot = 0;

}  // namespace

// ------------------------------------------------------------------ machine

Machine::Machine(MachineConfig cfg) : config(std::move(cfg)) {
  video.mode = config.videoMode;
  for (int v = 0; v < 256; ++v) {
    InterruptHandler h = BiosIret;
    if (v >= 0x08 && v <= 0x0F) h = BiosIrqMaster;
    if (v >= 0x70 && v <= 0x77) h = BiosIrqSlave;
    vectors[v] = defaultVectors[v] = h;
  }
  if (config.virtualTime) {
    nowNs = NsOfTick(config.startTick);
  } else {
    g_monoAtBoot = MonotonicNs();
    midnightNs = HostNsSinceMidnight();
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
  Machine* saved = g_current;
  g_current = this;  // the devices below map themselves onto this machine
  pic = std::make_unique<PicPair>(*this);
  static const uint16_t kBases[8] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x4220, 0x4228, 0x5220, 0x5228};
  static const int kIrqs[8] = {4, 3, 4, 3, 3, 3, 3, 3};
  for (int i = 0; i < 8; ++i) uarts[i] = std::make_unique<Uart>(*this, kBases[i], kIrqs[i]);
  StartVideo(*this);
  g_current = saved;
}

Machine::~Machine() {
  for (auto& [block, size] : heapBlocks) std::free(block);
  if (g_current == this) g_current = previous_;
}

void Machine::MakeCurrent() {
  if (g_current != this) previous_ = g_current;
  g_current = this;
}

Machine& Current() {
  if (!g_current) throw std::logic_error("no machine is running");
  return *g_current;
}
bool HasMachine() { return g_current != nullptr; }

void Machine::AttachLine(int comIndex, std::unique_ptr<LineEdge> line) {
  uarts.at(size_t(comIndex))->Attach(std::move(line));
}

void Machine::MapPorts(uint16_t first, uint16_t count, PortDevice* device) {
  for (uint16_t i = 0; i < count; ++i) ports_[uint16_t(first + i)] = device;
}

void Machine::AddTimed(TimedDevice* device) { timed_.push_back(device); }

PortDevice* Machine::DeviceAt(uint16_t port) {
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second;
}

// ------------------------------------------------------------------ time

uint64_t Machine::Now() {
  if (!config.virtualTime) nowNs = midnightNs + (MonotonicNs() - g_monoAtBoot);
  return nowNs;
}

uint32_t Machine::Ticks() {
  uint64_t ns = Now() % kNsPerDay;
  // 1573040 ticks a day; __int128 keeps the product exact.
  return uint32_t((unsigned __int128)ns * kTicksPerDay / kNsPerDay);
}

uint64_t Machine::NsOfTick(uint64_t tick) const {
  unsigned __int128 p = (unsigned __int128)tick * kNsPerDay;
  return uint64_t((p + kTicksPerDay - 1) / kTicksPerDay);
}

void Machine::NotePoll() {
  if (++idleStreak_ >= kIdlePollLimit) {
    idleStreak_ = 0;
    WaitForEvent();
  }
}

uint64_t Machine::NextEventNs() {
  uint64_t now = Now();
  // The next tick boundary is always an event: the program reads the count.
  uint64_t day = now / kNsPerDay * kNsPerDay;
  uint64_t tickInDay = uint64_t((unsigned __int128)(now - day) * kTicksPerDay / kNsPerDay);
  uint64_t next = day + NsOfTick(tickInDay + 1);
  for (TimedDevice* d : timed_) next = std::min(next, d->NextEventNs());
  for (const Timed& t : atActions_) next = std::min(next, t.atNs);
  if (terminal) next = std::min(next, terminal->NextEventNs());
  return std::max(next, now);
}

void Machine::RunScripts() {
  bool ran = true;
  while (ran) {
    ran = false;
    for (size_t i = 0; i < atActions_.size(); ++i) {
      if (atActions_[i].atNs <= nowNs) {
        auto action = std::move(atActions_[i].action);
        atActions_.erase(atActions_.begin() + long(i));
        action();
        ran = true;
        break;
      }
    }
    for (size_t i = 0; !ran && i < whenActions_.size(); ++i) {
      if (whenActions_[i].condition()) {
        auto action = std::move(whenActions_[i].action);
        whenActions_.erase(whenActions_.begin() + long(i));
        action();
        ran = true;
      }
    }
  }
}

void Machine::AdvanceTo(uint64_t ns) {
  if (config.virtualTime) {
    if (ns > nowNs) nowNs = ns;
    double ran = double(nowNs - NsOfTick(config.startTick)) / 1e9;
    if (ran > config.maxVirtualSeconds)
      throw std::runtime_error("the program ran past the test's time limit");
  }
  for (TimedDevice* d : timed_) d->Advance(nowNs);
  RunScripts();
  NoteProgress();
}

void Machine::AdvanceBy(double seconds) { AdvanceTo(Now() + uint64_t(seconds * 1e9)); }

void Machine::FinishOutput(double maxSeconds) {
  uint64_t limit = Now() + uint64_t(maxSeconds * 1e9);
  interruptFlag = false;  // nothing runs any more but the devices
  for (;;) {
    bool busy = false;
    for (auto& u : uarts) {
      if (!u->TransmitterIdle() || (u->Line() && u->Line()->OutputPending())) busy = true;
    }
    uint64_t now = Now();
    if (!busy || now >= limit) break;
    uint64_t next = std::min(NextEventNs(), limit);
    if (config.virtualTime) {
      nowNs = std::max(next, now);
    } else {
      SleepUntil(std::min(next, now + 1000000));
    }
    for (TimedDevice* d : timed_) d->Advance(Now());
  }
}

void Machine::At(double secondsFromNow, std::function<void()> action) {
  atActions_.push_back({Now() + uint64_t(std::llround(secondsFromNow * 1e9)), std::move(action)});
}

void Machine::When(std::function<bool()> condition, std::function<void()> action) {
  whenActions_.push_back({std::move(condition), std::move(action)});
}

void Machine::SleepUntil(uint64_t ns) {
  std::vector<int> fds;
  if (terminal && terminal->InputFd() >= 0) fds.push_back(terminal->InputFd());
  for (TimedDevice* d : timed_) d->PollFds(fds);
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  uint64_t now = Now();
  if (ns <= now) return;
  uint64_t wait = ns - now;
  timespec ts{time_t(wait / 1000000000ULL), long(wait % 1000000000ULL)};
  ppoll(pfds.data(), pfds.size(), &ts, nullptr);
}

void Machine::WaitForEvent() {
  RunScripts();
  if (config.virtualTime) {
    AdvanceTo(NextEventNs());
  } else {
    if (terminal) terminal->Present(*this);
    // A host wake-up per character would cost a core's worth at the top
    // speeds; the UART catches up a late millisecond within its slack, and
    // keys and line input still end the sleep at once through their fds.
    SleepUntil(std::max(NextEventNs(), Now() + kRealMinSleepNs));
    if (terminal) terminal->PumpKeys(*this);
    AdvanceTo(Now());
  }
  DeliverInterrupts();
}

// ------------------------------------------------------------------ interrupts

void Machine::DeliverInterrupts() {
  if (!config.virtualTime) {
    uint64_t now = Now();
    if (now - lastPumpNs_ >= kRealPumpNs) {
      lastPumpNs_ = now;
      if (terminal) terminal->PumpKeys(*this);
      for (TimedDevice* d : timed_) d->Advance(now);
      if (terminal) terminal->Present(*this);
    }
  }
  while (interruptFlag && interruptDepth == 0 && pic && pic->Pending()) {
    uint8_t v = pic->Acknowledge();
    InterruptHandler h = vectors[v];
    interruptFlag = false;
    ++interruptDepth;
    NoteProgress();
    try {
      if (h) h();
    } catch (...) {
      --interruptDepth;
      interruptFlag = true;
      throw;
    }
    --interruptDepth;
    interruptFlag = true;  // IRET restores the flags, which had IF set
  }
}

// ------------------------------------------------------------------ keyboard

void Machine::PushText(const std::string& text) {
  for (unsigned char c : text) PushKey(c, 0);
}

// ------------------------------------------------------------------ free functions

uint8_t inp(uint16_t port) {
  Machine& m = Current();
  m.DeliverInterrupts();
  PortDevice* d = m.DeviceAt(port);
  uint8_t v = d ? d->Read(port) : 0xFF;
  m.NotePoll();
  m.DeliverInterrupts();
  return v;
}

void outp(uint16_t port, uint8_t value) {
  Machine& m = Current();
  m.DeliverInterrupts();
  if (PortDevice* d = m.DeviceAt(port)) d->Write(port, value);
  m.NoteProgress();
  m.DeliverInterrupts();
}

bool DisableInterrupts() {
  Machine& m = Current();
  bool old = m.interruptFlag;
  m.interruptFlag = false;
  return old;
}

void RestoreInterrupts(bool previous) {
  Machine& m = Current();
  m.interruptFlag = previous;
  if (previous) m.DeliverInterrupts();
}

void EnableInterrupts() { RestoreInterrupts(true); }
bool InterruptsEnabled() { return Current().interruptFlag; }
InterruptHandler GetVector(uint8_t n) { return Current().vectors[n]; }
void SetVector(uint8_t n, InterruptHandler h) { Current().vectors[n] = h; }
InterruptHandler DefaultVector(uint8_t n) { return Current().defaultVectors[n]; }

uint32_t ReadTickCount() {
  Machine& m = Current();
  m.DeliverInterrupts();
  uint32_t t = m.Ticks();
  m.NotePoll();
  return t;
}

uint64_t NowNs() { return Current().Now(); }

bool KeyPressed() {
  Machine& m = Current();
  m.DeliverInterrupts();
  bool waiting = m.pendingScan >= 0 || !m.keys.empty();
  if (!waiting) m.NotePoll();
  return waiting;
}

uint8_t ReadKey() {
  Machine& m = Current();
  if (m.pendingScan >= 0) {
    uint8_t s = uint8_t(m.pendingScan);
    m.pendingScan = -1;
    return s;
  }
  while (m.keys.empty()) m.WaitForEvent();
  BiosKey k = m.keys.front();
  m.keys.pop_front();
  m.NoteProgress();
  if (k.ascii == 0) m.pendingScan = k.scan;
  return k.ascii;
}

uint8_t MachineModelByte() { return Current().config.modelByte; }

bool SystemConfiguration(std::vector<uint8_t>& table) {
  const auto& t = Current().config.sysConfigTable;
  if (t.empty()) return false;
  table = t;
  return true;
}

// ------------------------------------------------------------------ DOS process

int ParamCount() { return int(Current().config.args.size()); }

std::string ParamStr(int index) {
  const auto& a = Current().config.args;
  if (index < 1 || size_t(index) > a.size()) return "";
  return a[size_t(index - 1)];
}

std::string GetEnv(const std::string& name) {
  for (const auto& [k, v] : Current().config.env)
    if (k == name) return v;
  return "";
}

void* HeapAlloc(uint16_t size) {
  Machine& m = Current();
  if (size == 0 || m.heapUsed + size > m.config.heapBytes) return nullptr;
  void* p = std::malloc(size);
  if (!p) return nullptr;
  m.heapUsed += size;
  m.heapBlocks[p] = size;
  return p;
}

void HeapFree(void* block, uint16_t size) {
  if (!block) return;
  Machine& m = Current();
  auto it = m.heapBlocks.find(block);
  if (it == m.heapBlocks.end()) throw std::logic_error("HeapFree of a block the heap never gave");
  if (it->second != size) throw std::logic_error("HeapFree with another size than allocated");
  m.heapUsed -= size;
  m.heapBlocks.erase(it);
  std::free(block);
}

uint32_t MemAvail() {
  Machine& m = Current();
  return m.config.heapBytes - m.heapUsed;
}

ExitProcedure& ExitProc() { return Current().exitProc; }

void Halt(int code) {
  Machine& m = Current();
  m.interruptFlag = true;
  while (m.exitProc) {
    ExitProcedure p = m.exitProc;
    m.exitProc = nullptr;
    p();
  }
  throw ProgramEnd{code};
}

void RunError(int code) {
  Machine& m = Current();
  const char* what = "";
  switch (code) {
    case 2: what = " (file not found)"; break;
    case 3: what = " (path not found)"; break;
    case 4: what = " (too many open files)"; break;
    case 5: what = " (file access denied)"; break;
    case 100: what = " (disk read error)"; break;
    case 101: what = " (disk write error)"; break;
    default: break;
  }
  std::string line = "Runtime error " + std::to_string(code) + what;
  if (WhereX() != 1) ConsoleLineEnd();
  ConsoleWrite(line);
  ConsoleLineEnd();
  if (!m.terminal) std::fprintf(stderr, "%s\n", line.c_str());
  Halt(code);
}

int RunProgram(const std::function<void()>& entry) {
  try {
    entry();
    Halt(0);
  } catch (const ProgramEnd& end) {
    Current().FinishOutput(2.0);
    return end.code;
  }
}

}  // namespace pc
