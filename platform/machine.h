// The machine behind pc.h: its state, the devices on its buses, its clock
// and the idle wait. Tests build one with a MachineConfig, attach scripted
// edges, and run the program on it; the real program builds one whose edges
// are the host's.
//
// One file per piece: machine.cpp (assembly), clock.cpp, idle_wait.cpp,
// io_bus.cpp, interrupts.cpp, keyboard.cpp, program.cpp (exit
// chain and run-time error stop), heap.cpp, dos_process.cpp (arguments and
// environment), bios_rom.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/pc.h"
#include "platform/pic.h"

namespace pc {

class Uart;

// The sysop's side of the screen and keyboard when a terminal is attached.
struct HostTerminal {
  virtual ~HostTerminal() = default;
  virtual void Present(Machine& m) = 0;      // draw cells that changed
  virtual void PumpKeys(Machine& m) = 0;     // decode keys into the BIOS buffer
  virtual int InputFd() = 0;                 // for the idle wait, -1 if none
  virtual void Beep() {}
  virtual uint64_t NextEventNs() { return UINT64_MAX; }  // e.g. a lone Esc
};

struct ConsoleState {
  int left = 1, top = 1, right = kScreenColumns, bottom = kScreenRows;  // window, screen coordinates
  uint8_t attr = 0x07;
};

struct VideoState {
  uint8_t mode = 3;
  uint8_t cursorStart = 6, cursorEnd = 7;
  uint8_t cursorRow = 0, cursorColumn = 0;  // BIOS page 0, from 0
  uint64_t bootNs = 0;                      // reference for the CGA retrace timing
};

// The host's time, for a machine on the host clock, and the idle wait's
// sleep. edges/ has the real one; tests have a double they move.
struct ClockEdge {
  virtual ~ClockEdge() = default;
  virtual uint64_t MonotonicNs() = 0;           // never goes back
  virtual uint64_t NsSinceLocalMidnight() = 0;  // the time of day, read at boot
  // Sleeps until MonotonicNs() reaches deadlineNs or one of fds has input.
  // False when the deadline came and no descriptor had input; true when
  // one may have (or the sleep was cut short).
  virtual bool WaitUntil(uint64_t deadlineNs, const std::vector<int>& fds) = 0;
};

// What a test watches that the machine itself never needs: each byte the
// console was given, each beep, each end-of-interrupt command. Null in the
// real program.
struct MachineProbe {
  virtual ~MachineProbe() = default;
  virtual void ConsoleByte(uint8_t ch) { (void)ch; }
  virtual void Beeped() {}
  // An end-of-interrupt command (OCW2) that the master or the slave took.
  virtual void EndOfInterrupt(bool slave, uint8_t command) { (void)slave; (void)command; }
};

// What a machine holds: its memory, registers and edges. Only the machine's
// own pieces reach it (machine_inside.h), and tests through their probe
// (tests/support/machine_probe.h); the program reaches it through pc.h.
struct MachineState {
  MachineConfig config;
  uint64_t nowNs = 0;       // virtual: set by the clock; real: read from the host
  uint64_t midnightNs = 0;  // real time: the time of day at boot

  std::unique_ptr<PicPair> pic;
  std::array<std::unique_ptr<Uart>, 8> uarts;  // COM1..COM8 at the standard addresses

  // processor
  bool interruptFlag = true;
  int interruptDepth = 0;
  std::array<InterruptHandler, 256> vectors{};
  std::array<InterruptHandler, 256> defaultVectors{};

  // keyboard: the BIOS buffer, as (ascii, scan)
  std::deque<BiosKey> keys;
  int pendingScan = -1;  // second half of an extended key already read

  // video and console
  std::array<uint8_t, 0x8000> colourMemory{};  // B800h
  std::array<uint8_t, 0x8000> monoMemory{};    // B000h
  VideoState video;
  ConsoleState console;
  std::unique_ptr<HostTerminal> terminal;  // null: the screen lives in memory
  // The host program's standard error, for the run-time error line when
  // there is no terminal to leave it on; empty: nowhere.
  std::function<void(const std::string&)> errorOutput;
  // Where ReportEvent and ReportHint go (one line each, no line end); empty:
  // nowhere.
  std::function<void(const std::string&)> eventOutput;
  std::function<void(const std::string&)> hintOutput;
  MachineProbe* probe = nullptr;  // tests only

  // DOS
  std::unique_ptr<FileSystem> files;  // the edge under the DOS files; none: no file opens
  ExitProcedure exitProc = nullptr;
  uint32_t heapUsed = 0;
  std::map<void*, uint16_t> heapBlocks;
};

class Machine : private MachineState {
 public:
  // A machine on the host clock (config.virtualTime false) needs hostClock.
  explicit Machine(MachineConfig config, std::unique_ptr<ClockEdge> hostClock = nullptr);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Makes this the machine the free functions of pc.h act on.
  void MakeCurrent();

  const MachineConfig& Config() const { return config; }

  // ---- time
  // Advances real time, returns the machine time. On the host clock the
  // machine's time is the host's as last read: at each wake-up of the idle
  // wait, before each wait, and every kLooksPerClockRead looks at it in
  // between. Reading it at every look (each port access, each delivery of
  // interrupts) cost more than the rest of the program's work at the top
  // line speeds; what a program polls for comes due at the next read, and
  // the UART and its line take what fell due meanwhile together.
  uint64_t Now() {
    if (!config.virtualTime && !catchingUp_ && ++looksSinceRead_ >= kLooksPerClockRead) ReadHostClock();
    return nowNs;
  }
  // Host clock: reads the host's time now (Now() reads it only now and then).
  void ReadHostClock();
  uint32_t Ticks();          // BIOS tick count at Now()
  uint64_t NsOfTick(uint64_t tickSinceBoot) const;
  uint64_t NextTickNs();     // the next tick boundary after Now()
  uint64_t TickAfter(uint64_t ns) const;  // the first tick boundary after ns

  // ---- idle accounting: polls that change nothing lead to a wait for the
  // next event (a jump of virtual time, or a host sleep).
  void NotePoll();
  void NoteProgress() { idleStreak_ = 0; }
  void WaitForEvent();  // the idle wait itself; public for tests and benches
  // Host clock: the machine is giving the program ticks it slept through, in
  // their order, and holds back what the host brought meanwhile (that came
  // later). Devices take nothing from the host while this holds.
  bool HostHeld() const { return catchingUp_; }
  // How many times the program's idle wait has slept on the host: what
  // happened between two counts the program did without waiting by choice.
  uint64_t HostSleeps() const { return hostSleeps_; }
  // After the program has ended the hardware goes on: the UARTs shift out
  // what their FIFOs hold and the lines deliver it, for at most maxSeconds.
  void FinishOutput(double maxSeconds);

  // The world around the machine in a test (a scripted caller and keyboard,
  // tests/support/world_script.h): asked first at every idle point, its next
  // due time an event for the idle wait. The machine owns it.
  struct World {
    virtual ~World() = default;
    virtual bool RunDue(uint64_t nowNs) = 0;  // true when anything ran
    virtual uint64_t NextDueNs() const = 0;   // UINT64_MAX when nothing is timed
  };
  void SetWorld(std::unique_ptr<World> world) { world_ = std::move(world); }
  World* GetWorld() const { return world_.get(); }

  // ---- devices: each is listed while the handle it was given lives. A
  // device mapped onto ports that another answers answers them in its place
  // until it is taken off.
  [[nodiscard]] DeviceHandle MapPorts(uint16_t first, uint16_t count, PortDevice* device);
  [[nodiscard]] DeviceHandle AddTimed(TimedDevice* device);
  // Devices the machine itself owns (the colour adapter's status port).
  void Own(std::unique_ptr<PortDevice> device) { ownedDevices_.push_back(std::move(device)); }
  void AttachLine(int comIndex, std::unique_ptr<LineEdge> line);  // 0-based

  // ---- processor
  // Called at every platform call boundary (twice at each port access):
  // what it finds there most often, nothing to do, costs no call.
  void DeliverInterrupts() {
    if (!config.virtualTime && !catchingUp_) {
      uint64_t now = Now();
      if (now - lastPumpNs_ >= kRealPumpNs) PumpHost(now);
    }
    if (interruptFlag && interruptDepth == 0 && pic && pic->Pending()) TakeInterrupts();
  }

  // ---- keyboard: the BIOS buffer holds 15 keys in its 16 words (one stays
  // free to tell full from empty); a key beyond is dropped.
  static constexpr size_t kKeyBufferKeys = 15;
  bool PushKey(uint8_t ascii, uint8_t scan);  // false: the buffer was full
  void PushText(const std::string& text);
  size_t KeysWaiting() const { return keys.size(); }

  // ---- video and console
  const VideoState& Video() const { return video; }
  // The 25x80 cells of the screen in use (per the video mode).
  uint8_t CharAt(int column, int row) const;  // screen coordinates from 1
  uint8_t AttrAt(int column, int row) const;
  std::string RowText(int row) const;  // raw code page 437 bytes
  std::string ScreenUtf8() const;      // 25 lines of 80, each ending in LF
  std::string ScreenAttrHex() const;   // 25 lines of 160 hex digits
  // Writes ScreenUtf8 to path and ScreenAttrHex to path.attr through the
  // machine's files. On a failure it says why in error and leaves neither
  // file, so a dump of an earlier run cannot pass for this one.
  bool DumpScreen(const std::string& path, std::string& error) const;

  // ---- the machine's edges, given before the program runs
  void SetTerminal(std::unique_ptr<HostTerminal> t) { terminal = std::move(t); }
  bool HasTerminal() const { return terminal != nullptr; }
  void SetErrorOutput(std::function<void(const std::string&)> output) { errorOutput = std::move(output); }
  void SetEventOutput(std::function<void(const std::string&)> output) { eventOutput = std::move(output); }
  void SetHintOutput(std::function<void(const std::string&)> output) { hintOutput = std::move(output); }
  // An event for the host, as ReportEvent gives it (for the host's own
  // edges, such as the console).
  void TellHost(const std::string& event) const {
    if (eventOutput) eventOutput(event);
  }
  void SetFiles(std::unique_ptr<FileSystem> edge) { files = std::move(edge); }
  void SetProbe(MachineProbe* p) { probe = p; }

 private:
  friend struct Inside;  // machine_inside.h
  friend class DeviceHandle;
  friend uint8_t inp(uint16_t port);
  friend void outp(uint16_t port, uint8_t value);
  // Moves the machine's time forward (at once in virtual time), running the
  // devices and the world's due actions.
  void AdvanceTo(uint64_t ns);
  // The device that answers a port, null for none.
  PortDevice* DeviceAt(uint16_t port);
  bool RunScripts() { return world_ && world_->RunDue(nowNs); }
  // A program that never waits still sees time go on: its machine reads the
  // host's clock at least this often (calls of Now(), a few a byte the
  // driver handles).
  static constexpr int kLooksPerClockRead = 64;
  // On the host clock the host's lines and keys are looked at, and the timed
  // devices brought up to date, at least this often (DeliverInterrupts).
  static constexpr uint64_t kRealPumpNs = 4000000;
  void PumpHost(uint64_t now);
  void TakeInterrupts();
  uint64_t NextEventNs();
  uint64_t NextEventBesideTicksNs();  // devices, scripted actions, the terminal
  bool MaySleepThroughTicks();
  void SleepOnHost();
  void CatchUp();
  void CatchingUp(bool on);  // sets catchingUp_ and holds the lines while it is on
  bool SleepUntil(uint64_t ns);  // false: slept to ns and no descriptor had input
  std::vector<int> pollFds_;     // the idle wait's descriptors, kept between waits
  std::unique_ptr<ClockEdge> hostClock_;
  uint64_t monoAtBoot_ = 0;  // host monotonic time when this machine booted
  std::vector<DeviceHandle*> handles_;  // every handle that lists a device here
  std::map<uint16_t, std::vector<PortDevice*>> ports_;  // the last mapped answers
  struct CachedPort {
    bool known = false;
    uint16_t port = 0;
    PortDevice* device = nullptr;
  };
  std::array<CachedPort, 64> portCache_{};  // DeviceAt's answers, emptied by every change
  std::vector<TimedDevice*> timed_;
  std::unique_ptr<World> world_;
  std::vector<std::unique_ptr<PortDevice>> ownedDevices_;
  int idleStreak_ = 0;
  uint64_t lastPumpNs_ = 0;  // real time: when host keys and lines were last pumped
  int looksSinceRead_ = 1 << 30;  // calls of Now() since the host's clock was read
  bool ranOnAtLastWait_ = false;
  uint64_t ticksAtNs_ = UINT64_MAX;  // Ticks() as last worked out, and for when
  uint32_t ticks_ = 0;  // the last idle wait found something due and did not sleep
  bool catchingUp_ = false;  // see HostHeld
  uint64_t hostSleeps_ = 0;  // see HostSleeps
  uint64_t catchUpToNs_ = 0;  // the host time the sleep ended at
  Machine* previous_ = nullptr;
  bool programLoaded_ = false;  // made current once: the program's memory is loaded
};

// The BIOS's interrupt vectors at power-on (interrupts.cpp).
void InstallBiosVectors(Machine& m);

// Power-on of the display: cursor, console window and attribute, and the
// colour adapter's status port (video_bios.cpp).
void StartVideo(Machine& m);

// Code page 437 to Unicode, the display table used for the terminal and dumps.
const char* Cp437ToUtf8(uint8_t byte);

}  // namespace pc
