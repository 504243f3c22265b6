// Replacing a file whole through the file-system edge, for the door's drop
// file and for every file the stand-in BBS writes.
#include "platform/file_system.h"

namespace pc {

namespace {

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Over the old file in place, as DOS wrote it: not safe against a crash in
// the middle, but every name, the owner and the mode stay.
FsError RewriteInPlace(FileSystem& files, const std::string& path, const uint8_t* data, size_t size,
                       bool keepBytesBeyond) {
  int handle = -1;
  FsError e = files.Open(path, OpenMode::kReadWrite, handle);
  if (e != FsError::kNone) return e;
  e = files.WriteAt(handle, 0, data, size);
  if (e == FsError::kNone && !keepBytesBeyond) e = files.Truncate(handle, int64_t(size));
  if (e == FsError::kNone) e = files.Sync(handle);
  FsError closed = files.Close(handle);
  return e == FsError::kNone ? closed : e;
}

// The old file's bytes from offset on, into the copy at the same place.
ReplaceOutcome CopyTail(FileSystem& files, const std::string& from, int to, int64_t offset) {
  int handle = -1;
  FsError e = files.Open(from, OpenMode::kReadOnly, handle);
  if (e != FsError::kNone) return {e, true};
  uint8_t chunk[4096];
  bool reading = true;
  for (;;) {
    size_t got = 0;
    reading = true;
    e = files.ReadAt(handle, offset, chunk, sizeof chunk, got);
    if (e != FsError::kNone || got == 0) break;
    reading = false;
    e = files.WriteAt(to, offset, chunk, got);
    if (e != FsError::kNone) break;
    offset += int64_t(got);
  }
  FsError closed = files.Close(handle);
  if (e != FsError::kNone) return {e, reading};
  return {closed, false};
}

}  // namespace

ReplaceOutcome ReplaceFile(FileSystem& files, const std::string& path, const uint8_t* data, size_t size,
                           const ReplaceOptions& options) {
  auto failed = [](FsError e, bool reading = false) { return ReplaceOutcome{e, reading}; };
  std::string target;
  FsError e = files.ResolveLinks(path, target);
  if (e != FsError::kNone) return failed(e);
  FileInfo old;
  e = files.Stat(target, false, old);
  if (e != FsError::kNone && e != FsError::kNotFound) return failed(e, true);
  bool exists = e == FsError::kNone && old.kind == FileKind::kFile;
  // A new file under one name would leave the old bytes under the others.
  const bool keep = options.keepBytesBeyond;
  if (exists && old.names > 1) return failed(RewriteInPlace(files, target, data, size, keep));
  const std::string temp = target + kReplacementSuffix;

  // A copy left by a run that was killed half-way is taken away first; the
  // new one is made under exclusive creation, so nothing planted at the
  // name is ever written through.
  files.Remove(temp);
  int handle = -1;
  e = files.Open(temp, OpenMode::kCreateNew, handle);
  if (e == FsError::kAccessDenied && exists && options.inPlaceWhenDirectoryRefuses)
    return failed(RewriteInPlace(files, target, data, size, keep));
  if (e != FsError::kNone) return failed(e);

  if (exists) e = files.CopyOwnership(handle, old);
  if (e == FsError::kAccessDenied) {
    files.Close(handle);
    files.Remove(temp);
    return failed(RewriteInPlace(files, target, data, size, keep));
  }
  ReplaceOutcome r{e, false};
  if (r.error == FsError::kNone) r.error = files.WriteAt(handle, 0, data, size);
  if (r.error == FsError::kNone && keep && exists && old.size > int64_t(size))
    r = CopyTail(files, target, handle, int64_t(size));
  if (r.error == FsError::kNone) r.error = files.Sync(handle);
  FsError closed = files.Close(handle);
  if (r.error == FsError::kNone) r.error = closed;
  if (r.error == FsError::kNone) r.error = files.Rename(temp, target);
  if (r.error != FsError::kNone) {
    files.Remove(temp);
    return r;
  }
  // Only once the rename is on the disk may a power loss not bring the old
  // file back.
  return failed(files.SyncDirectory(DirectoryOf(target)));
}

}  // namespace pc
