// DOS files on the PC: DOS names, record files, buffered text files, and
// every failure as its DOS error number. The host's files are reached only
// through the machine's file-system edge.
#include <stdexcept>

#include "platform/dos_names.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/machine_inside.h"
#include "platform/pc.h"

namespace pc {

namespace {

constexpr size_t kTextBuffer = 128;
constexpr uint8_t kCtrlZ = 0x1A;  // the end of a DOS text file

FileSystem& Files() {
  Machine& m = Current();
  if (!StateOf(m).files) throw std::logic_error("the machine has no file system attached");
  return *StateOf(m).files;
}

[[noreturn]] void Stop(int code, const std::string& dosName) { RunError(code, dosName); }

void StopOn(FsError e, bool writing, const std::string& dosName) {
  if (e != FsError::kNone) Stop(DosErrorOf(e, writing), dosName);
}

std::string MapOrStop(const std::string& dosName, bool forCreate) {
  std::string host;
  int err = MapDosName(dosName, host, forCreate);
  if (err) Stop(err, dosName);
  return host;
}

void FlushText(TextFile& f) {
  if (f.buffer.empty()) return;
  FsError e = Files().WriteAt(f.handle, f.position, reinterpret_cast<const uint8_t*>(f.buffer.data()),
                              f.buffer.size());
  StopOn(e, true, f.dosName);
  f.position += int64_t(f.buffer.size());
  f.buffer.clear();
}

}  // namespace

namespace {

DosPlaces Places() {
  return DosPlaces{CurrentState().config.workDir, [](char drive) { return GetEnv(DriveVariable(drive)); }};
}

}  // namespace

int MapDosName(const std::string& dosName, std::string& hostPath, bool forCreate) {
  return MapDosPath(Files(), Places(), dosName, forCreate, hostPath);
}

std::string ExplainDosName(const std::string& dosName) { return ExplainDosPath(Files(), Places(), dosName); }

// A name whose look-up fails on the host counts as there: the open that
// follows then stops with the real error, where "not there" would have a
// capture file created anew over what it held.
bool FileExists(const std::string& dosName) {
  std::string host;
  int err = MapDosName(dosName, host, false);
  if (err == kDosFileNotFound || err == kDosPathNotFound) return false;
  if (err) return true;
  FileInfo info;
  FsError e = Files().Stat(host, true, info);
  if (e == FsError::kNotFound || e == FsError::kNoPath) return false;
  return e != FsError::kNone || info.kind == FileKind::kFile;
}

// ------------------------------------------------------------------ record files

void OpenRecordFile(RecordFile& f, const std::string& dosName, uint16_t recordSize, uint8_t mode) {
  (void)mode;  // both modes the door uses read and write; the host has no DOS sharing
  std::string host = MapOrStop(dosName, false);
  FileSystem& files = Files();
  int handle = -1;
  FsError e = files.Open(host, OpenMode::kReadWrite, handle);
  // A file the door may only read still opens: the door writes none of
  // the files it opens this way.
  if (e == FsError::kAccessDenied) e = files.Open(host, OpenMode::kReadOnly, handle);
  StopOn(e, false, dosName);
  f.handle = handle;
  f.recordSize = recordSize;
  f.position = 0;
  f.dosName = dosName;
  Current().NoteProgress();
}

void CreateRecordFile(RecordFile& f, const std::string& dosName, uint16_t recordSize) {
  std::string host = MapOrStop(dosName, true);
  int handle = -1;
  StopOn(Files().Open(host, OpenMode::kCreate, handle), true, dosName);
  f.handle = handle;
  f.recordSize = recordSize;
  f.position = 0;
  f.dosName = dosName;
  Current().NoteProgress();
}

void ReadRecord(RecordFile& f, uint8_t* buffer) {
  if (f.handle < 0) Stop(kDosFileNotOpen, f.dosName);
  if (f.position < 0) Stop(kDosReadFault, f.dosName);
  size_t got = 0;
  FsError e = Files().ReadAt(f.handle, f.position * f.recordSize, buffer, f.recordSize, got);
  Current().NoteProgress();
  StopOn(e, false, f.dosName);
  if (got < f.recordSize) Stop(kDosReadFault, f.dosName);
  ++f.position;
}

void WriteRecord(RecordFile& f, const uint8_t* buffer) {
  if (f.handle < 0) Stop(kDosFileNotOpen, f.dosName);
  if (f.position < 0) Stop(kDosWriteFault, f.dosName);
  FsError e = Files().WriteAt(f.handle, f.position * f.recordSize, buffer, f.recordSize);
  Current().NoteProgress();
  StopOn(e, true, f.dosName);
  ++f.position;
}

void SeekRecord(RecordFile& f, int32_t record) {
  if (f.handle < 0) Stop(kDosFileNotOpen, f.dosName);
  f.position = record;
}

namespace {

int64_t FileBytes(RecordFile& f) {
  if (f.handle < 0) Stop(kDosFileNotOpen, f.dosName);
  int64_t size = 0;
  StopOn(Files().Size(f.handle, size), false, f.dosName);
  return size;
}

}  // namespace

int32_t RecordFileSize(RecordFile& f) {
  int64_t bytes = FileBytes(f);
  return int32_t(bytes / f.recordSize);
}

bool RecordFileEof(RecordFile& f) { return f.position * f.recordSize >= FileBytes(f); }

int TryCloseRecordFile(RecordFile& f) {
  if (f.handle < 0) return kDosFileNotOpen;
  FsError e = Files().Close(f.handle);
  f.handle = -1;
  return DosErrorOf(e, true);
}

void CloseRecordFile(RecordFile& f) {
  int err = TryCloseRecordFile(f);
  if (err) Stop(err, f.dosName);
}

// ------------------------------------------------------------------ replacing a file

// Where the directory will take no new file but the file itself may be
// written, the record goes over the old one in place, as DOS wrote it: not
// safe against a crash in the middle, but the caller's time gets back. A
// door that may not give a new file the old owner (run as another user)
// writes in place too, which keeps them all. Bytes beyond the record are
// the BBS's own: they stay.
int ReplaceRecordFile(const std::string& dosName, const uint8_t* record, uint16_t size) {
  std::string host;
  int err = MapDosName(dosName, host, true);
  if (err) return err;
  ReplaceOptions options;
  options.keepBytesBeyond = true;
  ReplaceOutcome r = ReplaceFile(Files(), host, record, size, options);
  return DosErrorOf(r.error, !r.reading);
}

void DiscardReplacement(const std::string& dosName) {
  std::string host, target;
  if (MapDosName(dosName, host, false) != 0) return;
  FileSystem& files = Files();
  if (files.ResolveLinks(host, target) != FsError::kNone) return;
  FileInfo info;
  const std::string temp = target + kReplacementSuffix;
  if (files.Stat(temp, false, info) == FsError::kNone && info.kind == FileKind::kFile) files.Remove(temp);
}

// ------------------------------------------------------------------ text files

void AssignText(TextFile& f, const std::string& dosName) {
  f.dosName = dosName;
  f.buffer.clear();
}

void RewriteText(TextFile& f) {
  std::string host = MapOrStop(f.dosName, true);
  int handle = -1;
  StopOn(Files().Open(host, OpenMode::kCreate, handle), true, f.dosName);
  f.handle = handle;
  f.position = 0;
  f.buffer.clear();
  f.open = true;
  Current().NoteProgress();
}

void AppendText(TextFile& f) {
  std::string host = MapOrStop(f.dosName, false);
  FileSystem& files = Files();
  int handle = -1;
  StopOn(files.Open(host, OpenMode::kReadWrite, handle), false, f.dosName);
  auto fail = [&](FsError e, bool writing) {
    if (e == FsError::kNone) return;
    files.Close(handle);
    StopOn(e, writing, f.dosName);
  };
  int64_t size = 0;
  fail(files.Size(handle, size), false);
  // A DOS text file may end in Ctrl-Z: the first one in its last 128 bytes
  // marks the end, and appending writes over it.
  int64_t tailStart = size > int64_t(kTextBuffer) ? size - int64_t(kTextBuffer) : 0;
  uint8_t tail[kTextBuffer];
  size_t got = 0;
  fail(files.ReadAt(handle, tailStart, tail, size_t(size - tailStart), got), false);
  int64_t end = size;
  for (size_t i = 0; i < got; ++i) {
    if (tail[i] == kCtrlZ) {
      end = tailStart + int64_t(i);
      fail(files.Truncate(handle, end), true);
      break;
    }
  }
  f.handle = handle;
  f.position = end;
  f.buffer.clear();
  f.open = true;
  Current().NoteProgress();
}

void WriteText(TextFile& f, const std::string& text) {
  if (!f.open) Stop(kDosFileNotOpen, f.dosName);
  for (char c : text) {
    f.buffer.push_back(c);
    if (f.buffer.size() == kTextBuffer) FlushText(f);
  }
}

void CloseText(TextFile& f) {
  if (!f.open) Stop(kDosFileNotOpen, f.dosName);
  FileSystem& files = Files();
  FsError e = FsError::kNone;
  if (!f.buffer.empty())
    e = files.WriteAt(f.handle, f.position, reinterpret_cast<const uint8_t*>(f.buffer.data()), f.buffer.size());
  f.position += e == FsError::kNone ? int64_t(f.buffer.size()) : 0;
  f.buffer.clear();
  FsError closed = files.Close(f.handle);
  f.handle = -1;
  f.open = false;
  StopOn(e, true, f.dosName);
  StopOn(closed, true, f.dosName);
}

}  // namespace pc
