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
// Beside the file it replaces, under a name no DOS name of the BBS's files
// maps to, so a left-over copy is never taken for the file itself.
const char kReplacementSuffix[] = ".$$$";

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

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

int MapDosName(const std::string& dosName, std::string& hostPath, bool forCreate) {
  DosPlaces places{CurrentState().config.workDir, [](char drive) { return GetEnv(DriveVariable(drive)); }};
  return MapDosPath(Files(), places, dosName, forCreate, hostPath);
}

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

namespace {

// Where the directory will take no new file but the file itself may be
// written, the record goes over the old one in place, as DOS wrote it: not
// safe against a crash in the middle, but the caller's time gets back.
int RewriteInPlace(FileSystem& files, const std::string& path, const uint8_t* record, uint16_t size) {
  int handle = -1;
  FsError e = files.Open(path, OpenMode::kReadWrite, handle);
  if (e != FsError::kNone) return DosErrorOf(e, true);
  // Bytes beyond the record are the BBS's own: they stay.
  e = files.WriteAt(handle, 0, record, size);
  if (e == FsError::kNone) e = files.Sync(handle);
  FsError closed = files.Close(handle);
  if (e == FsError::kNone) e = closed;
  return DosErrorOf(e, true);
}

// A BBS may keep more in the file than the record the door knows: the copy
// gets the old file's bytes beyond the record as they were. Returns 0 or
// the DOS error, a read fault where the old file could not be read.
int CopyTail(FileSystem& files, const std::string& from, int to, int64_t offset) {
  int handle = -1;
  FsError e = files.Open(from, OpenMode::kReadOnly, handle);
  if (e != FsError::kNone) return DosErrorOf(e, false);
  uint8_t chunk[4096];
  bool writing = false;
  for (;;) {
    size_t got = 0;
    writing = false;
    e = files.ReadAt(handle, offset, chunk, sizeof chunk, got);
    if (e != FsError::kNone || got == 0) break;
    writing = true;
    e = files.WriteAt(to, offset, chunk, got);
    if (e != FsError::kNone) break;
    offset += int64_t(got);
  }
  FsError closed = files.Close(handle);
  if (e != FsError::kNone) return DosErrorOf(e, writing);
  return DosErrorOf(closed, true);
}

}  // namespace

int ReplaceRecordFile(const std::string& dosName, const uint8_t* record, uint16_t size) {
  std::string host;
  int err = MapDosName(dosName, host, true);
  if (err) return err;
  FileSystem& files = Files();
  // A drop file the sysop made a link stays a link: its target gets the
  // record, and the new copy is made beside the target.
  std::string target;
  FsError e = files.ResolveLinks(host, target);
  if (e != FsError::kNone) return DosErrorOf(e, true);
  FileInfo old;
  e = files.Stat(target, false, old);
  if (e != FsError::kNone && e != FsError::kNotFound) return DosErrorOf(e, false);
  bool exists = e == FsError::kNone && old.kind == FileKind::kFile;
  // A file the sysop gave more names (hard links) is written in place: a
  // new file under one name would leave the BBS the old record under the
  // others.
  if (exists && old.names > 1) return RewriteInPlace(files, target, record, size);
  const std::string temp = target + kReplacementSuffix;

  // A copy left by a run that was killed half-way is taken away first; the
  // new one is made under exclusive creation, so nothing planted at the
  // name is ever written through.
  files.Remove(temp);
  int handle = -1;
  e = files.Open(temp, OpenMode::kCreateNew, handle);
  if (e == FsError::kAccessDenied && exists) return RewriteInPlace(files, target, record, size);
  if (e != FsError::kNone) return DosErrorOf(e, true);

  // The BBS must be able to read and write what it gets back as it could
  // before: the old file's permission bits, owner and group. A door that
  // may not give a new file the old owner (run as another user) writes the
  // old file in place instead, which keeps them all.
  if (exists) e = files.CopyOwnership(handle, old);
  if (e == FsError::kAccessDenied) {
    files.Close(handle);
    files.Remove(temp);
    return RewriteInPlace(files, target, record, size);
  }
  if (e == FsError::kNone) e = files.WriteAt(handle, 0, record, size);
  err = DosErrorOf(e, true);
  if (!err && exists && old.size > int64_t(size)) err = CopyTail(files, target, handle, size);
  if (!err) err = DosErrorOf(files.Sync(handle), true);
  int closed = DosErrorOf(files.Close(handle), true);
  if (!err) err = closed;
  if (!err) err = DosErrorOf(files.Rename(temp, target), true);
  if (err) {
    files.Remove(temp);
    return err;
  }
  // The rename itself on the disk: only then may a power loss not bring the
  // old record back.
  return DosErrorOf(files.SyncDirectory(DirectoryOf(target)), true);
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
