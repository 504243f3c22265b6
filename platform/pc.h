// The virtual PC: everything the door may ask of DOS, the BIOS and the hardware.
//
// The door's code calls only these free functions; they act on the current
// machine (one per program run, or one per test). A machine is either driven
// by the host (real clock, real terminal, real lines) or by a test (manual
// clock that jumps to the next event when the program only polls).
//
// Interrupts are delivered synchronously at the boundary of a platform call
// (port I/O, tick read, keyboard poll, RestoreInterrupts/EnableInterrupts)
// whenever the interrupt flag is set, so task code that leaves interrupts on
// can be interrupted between any two port accesses, as on the real PC.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace pc {

class Machine;
struct LineEdge;

// ---------------------------------------------------------------- program end
// Halt runs the exit-procedure chain and then unwinds to RunProgram by
// throwing ProgramEnd; nothing below RunProgram may swallow it.
struct ProgramEnd {
  int code;
};

using ExitProcedure = void (*)();
// The chain's head, as a DOS runtime keeps it: a procedure that chains itself
// saves the old value and puts it back when it runs.
ExitProcedure& ExitProc();
[[noreturn]] void Halt(int code);
// The run-time I/O error stop: "Runtime error N" on the local console (and on
// standard error when the machine has no terminal), then Halt(N). Given the
// DOS name of the file it failed on, the line ends in " at NAME", so the
// sysop knows which file to look at.
[[noreturn]] void RunError(int code, const std::string& file = "");
// Runs entry on the current machine and returns the program's exit code.
int RunProgram(const std::function<void()>& entry);

// ---------------------------------------------------------------- program memory
// The program's globals. DOS loads a program's data anew at each start, and
// a machine stands for one start of the program (a run of vistorg, one
// test): each global the program keeps is registered here with its first
// value and given it back when a machine is first made current, so no run,
// and no test that stopped half-way, leaves state for the next one.
// Registered at static initialisation, beside the global's definition:
//   const bool kLoaded = pc::InProgramMemory(videoSegment, snowCheck);
void AddToProgramMemory(std::function<void()> reload);
void ReloadProgramMemory();

template <typename T>
void AddOneToProgramMemory(T& global) {
  if constexpr (std::is_trivially_copyable_v<T>) {
    std::array<unsigned char, sizeof(T)> image;
    std::memcpy(image.data(), &global, sizeof(T));
    AddToProgramMemory([&global, image] { std::memcpy(&global, image.data(), sizeof(T)); });
  } else {
    AddToProgramMemory([&global, image = T(global)] { global = image; });
  }
}

template <typename... T>
bool InProgramMemory(T&... globals) {
  (AddOneToProgramMemory(globals), ...);
  return true;
}

// ---------------------------------------------------------------- I/O ports
struct PortDevice {
  virtual ~PortDevice() = default;
  virtual uint8_t Read(uint16_t port) = 0;
  virtual void Write(uint16_t port, uint8_t value) = 0;
};
uint8_t inp(uint16_t port);  // an unmapped port reads FFh
void outp(uint16_t port, uint8_t value);

// ---------------------------------------------------------------- interrupts
using InterruptHandler = void (*)();
bool DisableInterrupts();  // cli; returns the previous flag
void RestoreInterrupts(bool previous);
void EnableInterrupts();  // sti
bool InterruptsEnabled();
InterruptHandler GetVector(uint8_t number);
void SetVector(uint8_t number, InterruptHandler handler);
// The handler a vector held when the machine started (a BIOS stub that does
// nothing), so tests can tell a restored vector from a driver's entry point.
InterruptHandler DefaultVector(uint8_t number);

// What the interrupt controllers offer the processor (implemented by the
// 8259 pair; the core asks it at every delivery point).
struct InterruptController {
  virtual ~InterruptController() = default;
  virtual bool Pending() = 0;       // an unmasked request waits for the CPU
  virtual uint8_t Acknowledge() = 0;  // INTA: the vector number to run
};

// ---------------------------------------------------------------- time
constexpr uint32_t kTicksPerDay = 1573040;
uint32_t ReadTickCount();  // BIOS 0040:006C, always one consistent value
uint64_t NowNs();          // the machine's fine time, for device models
// The program took work out of its own memory (a byte its interrupt handler
// had stored): the polls around it are not idle, so the machine does not
// sleep while such work is waiting.
void NoteWork();

// ---------------------------------------------------------------- keyboard
struct BiosKey {
  uint8_t ascii;
  uint8_t scan;
};
// CRT-style: an extended key (ascii 0) reads as 0 and then its scan code.
bool KeyPressed();
uint8_t ReadKey();
// The BIOS's look at the buffer (INT 16h, function 01h): the next key
// without taking it; false when none waits.
bool PeekKey(BiosKey& key);

// ---------------------------------------------------------------- video
enum class Adapter : uint8_t { MDA = 0, CGA = 1, EGA = 2, MCGA = 3, VGA = 4 };
// The text screen: 80 columns by 25 rows, two bytes a cell (character,
// attribute), row after row.
constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;
constexpr int kScreenRowBytes = 2 * kScreenColumns;
// The colour adapter's status register, which a program polls to write text
// memory only while the beam leaves it alone (CGA snow).
constexpr uint16_t kCgaStatusPort = 0x3DA;
constexpr uint8_t kCgaDisplayOff = 0x01;  // horizontal or vertical blank: memory is free
constexpr uint8_t kCgaVRetrace = 0x08;    // vertical retrace under way
// Text memory at a segment: B800h (colour) or B000h (mono), 4000 bytes used.
uint8_t* TextMemory(uint16_t segment);
uint8_t VideoMode();
struct VideoRegs {
  uint8_t al = 0, ah = 0, bl = 0, bh = 0;
  uint16_t cx = 0, dx = 0;
};
void VideoBios(VideoRegs& regs);  // INT 10h: 01h shape, 02h position, 0Fh mode, 12h, 1Ch
void Beep();

// The local console: a CRT-style text window with its own cursor (the
// hardware cursor) and current attribute. Coordinates relative to the window.
void ConsoleWindow(int left, int top, int right, int bottom);
int WindowLeft();
int WindowTop();
int WindowRight();
int WindowBottom();
void ClearWindow();
void ClearToEol();
void GotoXY(int column, int row);
int WhereX();
int WhereY();
void ConsoleWrite(uint8_t ch);
void ConsoleWrite(const std::string& text);
void ConsoleLineEnd();
// A message that ends the program, which the caller has also written on the
// console. Without a terminal nobody sees that screen, so the message goes to
// the host program's standard error as well (the machine's errorOutput): code
// page 437 shown as UTF-8, CR LF as one line end.
void ReportFailure(const std::string& text);
// What the program tells the host program that runs it, beside its screen.
// An event is a few words in a fixed form that a host reads: "end carrier",
// "chat begin" (the machine's eventOutput). A hint is one line for the
// sysop in the host's own terms, said after a start-up message that names
// only DOS things (the machine's hintOutput). A machine without the output
// drops them.
void ReportEvent(const std::string& event);
void ReportHint(const std::string& hint);
void TextColor(uint8_t colour);
void TextBackground(uint8_t colour);
void LowVideo();
void HighVideo();
uint8_t TextAttr();
void SetTextAttr(uint8_t attr);

// ---------------------------------------------------------------- BIOS ROM
uint8_t MachineModelByte();  // F000:FFFE
// INT 15h AH=C0h: false with carry set; otherwise the configuration table.
bool SystemConfiguration(std::vector<uint8_t>& table);

// ---------------------------------------------------------------- DOS
int ParamCount();
std::string ParamStr(int index);  // 1-based
std::string GetEnv(const std::string& name);

// Heap of a DOS-like size; nullptr when there is not enough.
void* HeapAlloc(uint16_t size);
void HeapFree(void* block, uint16_t size);
uint32_t MemAvail();

// DOS error numbers, as the run-time I/O error stop reports them.
constexpr int kDosFileNotFound = 2;
constexpr int kDosPathNotFound = 3;
constexpr int kDosTooManyFiles = 4;
constexpr int kDosAccessDenied = 5;
constexpr int kDosReadFault = 100;   // disk read error: a read found less than a record
constexpr int kDosWriteFault = 101;  // disk write error: the disk is full, or the write failed
constexpr int kDosFileNotOpen = 103;

// DOS names: '\' and '/' separate; a component that does not exist as written
// is found case-insensitively; X:\ maps through VISTORG_DRIVE_X. Returns the
// DOS error (0, 2 file not found, 3 path not found) and the host path.
int MapDosName(const std::string& dosName, std::string& hostPath, bool forCreate);
bool FileExists(const std::string& dosName);
// What the host has where a DOS name was looked for, for a hint: the host
// path and what is missing there (a directory on the way, the name itself
// in any case), a directory where a file was wanted, an unmapped drive.
std::string ExplainDosName(const std::string& dosName);

// Files of fixed-size records. Every failure is the run-time I/O error stop
// with the DOS error number (2, 3, 5), 100 for a short read, 101 for a short
// write; the functions return only on success.
constexpr uint8_t kOpenReadWriteDenyNone = 0x42;
constexpr uint8_t kOpenReadWriteCompat = 0x02;
struct RecordFile {
  int handle = -1;  // the file-system edge's, -1 while closed
  uint16_t recordSize = 0;
  int64_t position = 0;  // in records; negative after a seek below 0
  std::string dosName;
};
void OpenRecordFile(RecordFile& file, const std::string& dosName, uint16_t recordSize, uint8_t mode);
void CreateRecordFile(RecordFile& file, const std::string& dosName, uint16_t recordSize);
void ReadRecord(RecordFile& file, uint8_t* buffer);
void WriteRecord(RecordFile& file, const uint8_t* buffer);
void SeekRecord(RecordFile& file, int32_t record);
int32_t RecordFileSize(RecordFile& file);  // whole records
// True when no byte of the file lies at or after the position, so a file
// that ends in part of a record is not at its end before that part.
bool RecordFileEof(RecordFile& file);
void CloseRecordFile(RecordFile& file);
// Closing that reports its DOS error instead of stopping (0 on success).
int TryCloseRecordFile(RecordFile& file);

// Replaces the record at the start of a file: a copy of the file with the
// new record (and the old file's bytes beyond it) is written beside it and
// put in its place only once it is whole, so a failure leaves the old file
// as it was. Returns 0 or the DOS error; it never stops the program.
int ReplaceRecordFile(const std::string& dosName, const uint8_t* record, uint16_t recordSize);
// Takes away a copy that a replacement killed half-way left beside the file.
void DiscardReplacement(const std::string& dosName);

// Buffered text files (128-byte buffer, written when full and at close).
struct TextFile {
  int handle = -1;
  std::string dosName;
  std::string buffer;
  int64_t position = 0;  // where the buffer goes in the file
  bool open = false;
};
void AssignText(TextFile& file, const std::string& dosName);
void RewriteText(TextFile& file);  // create anew
// Open for appending: the first Ctrl-Z among the last 128 bytes cuts the file.
void AppendText(TextFile& file);
void WriteText(TextFile& file, const std::string& text);
void CloseText(TextFile& file);

// ---------------------------------------------------------------- machine
struct MachineConfig {
  bool virtualTime = true;        // tests: manual clock; false: host clock
  Adapter adapter = Adapter::VGA;
  uint8_t videoMode = 3;
  uint8_t modelByte = 0xFC;       // a plain AT
  std::vector<uint8_t> sysConfigTable;  // empty: INT 15h C0h returns carry
  uint32_t heapBytes = 380 * 1024;
  uint32_t startTick = 18 * 3600 * 10;  // virtual time of day at boot
  double maxVirtualSeconds = 4 * 3600;  // a test that runs longer fails
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string workDir;  // host directory that is the DOS current directory
};

// Something with time-driven behaviour that the idle wait must respect.
struct TimedDevice {
  virtual ~TimedDevice() = default;
  virtual void Advance(uint64_t nowNs) = 0;
  virtual uint64_t NextEventNs() = 0;  // UINT64_MAX: nothing scheduled
  // Host descriptors whose readiness is an event (real time only).
  virtual void PollFds(std::vector<int>& fds) { (void)fds; }
  // An idle wait on those descriptors ran to its end at nowNs with none of
  // them readable: there is nothing to read on them now.
  virtual void HostQuiet(uint64_t nowNs) { (void)nowNs; }
  // Someone outside sees the machine change as it runs (a sysop attached to
  // its console): the idle wait then wakes for every tick on time.
  virtual bool Watched() { return false; }
  // The machine is about to sleep on the host: what the device holds back
  // for more to come (a batch of output) it may send now.
  virtual void BeforeHostSleep() {}
};

// A device's place on a machine: while the handle lives the machine lists
// the device (on its ports, among its timed devices); destroying or resetting
// the handle takes it off again. A device keeps the handles of its own
// places, so it cannot outlive them. A handle that outlives its machine
// does nothing.
class DeviceHandle {
 public:
  DeviceHandle() = default;
  DeviceHandle(DeviceHandle&& other) noexcept { *this = std::move(other); }
  DeviceHandle& operator=(DeviceHandle&& other) noexcept;
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  ~DeviceHandle() { Reset(); }
  void Reset();  // takes the device off now
  explicit operator bool() const { return machine_ != nullptr; }

 private:
  friend class Machine;
  DeviceHandle(Machine* machine, std::function<void()> takeOff);
  Machine* machine_ = nullptr;  // null: nothing listed, or the machine has gone
  std::function<void()> takeOff_;
};

// The machine the program runs on; every platform call asks for it.
namespace detail {
extern Machine* currentMachine;
[[noreturn]] void NoMachineRunning();
}  // namespace detail
inline Machine& Current() {
  if (!detail::currentMachine) detail::NoMachineRunning();
  return *detail::currentMachine;
}
inline bool HasMachine() { return detail::currentMachine != nullptr; }

}  // namespace pc
