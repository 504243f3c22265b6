// What sits under the PC's DOS files: the host's file system.
//
// The DOS layer (dos_files.cpp) keeps everything that is DOS: names, open
// modes, record files, the text-file buffer and its Ctrl-Z rule, and the DOS
// error numbers. It reaches the host only through this edge, which works on
// host paths and open handles and says what went wrong in the host's terms.
// The real edge is edges/host_files; a test puts a double in its
// place to see or to break each operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pc {

// Why a host operation failed.
enum class FsError : uint8_t {
  kNone,
  kNotFound,      // no such file
  kNoPath,        // a directory on the way is missing or is not a directory
  kTooManyFiles,  // no free handle
  kAccessDenied,  // permission, a read-only file system, a file in use
  kIsDirectory,   // a directory where a file was asked for
  kExists,        // a new file was asked for and the name is taken
  kNoSpace,       // the disk or the quota is full
  kIoFault,       // the device failed, or anything else
};

// A few words for a message.
inline const char* FsErrorText(FsError e) {
  switch (e) {
    case FsError::kNone: return "no error";
    case FsError::kNotFound: return "no such file";
    case FsError::kNoPath: return "no such directory";
    case FsError::kTooManyFiles: return "too many open files";
    case FsError::kAccessDenied: return "access denied";
    case FsError::kIsDirectory: return "is a directory";
    case FsError::kExists: return "already exists";
    case FsError::kNoSpace: return "no space left";
    case FsError::kIoFault: return "input/output error";
  }
  return "input/output error";
}

enum class FileKind : uint8_t { kNone, kFile, kDirectory, kOther };

struct FileInfo {
  FileKind kind = FileKind::kNone;
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits
  uint32_t owner = 0;
  uint32_t group = 0;
  bool link = false;  // the name itself is a symbolic link (only when not following)
  uint32_t names = 1;  // hard links to the file
};

enum class OpenMode : uint8_t {
  kReadWrite,  // an existing file
  kReadOnly,   // an existing file
  kCreate,     // read and write, created or cut to nothing
  kCreateNew,  // read and write, created; kExists when the name is taken
};

struct FileSystem {
  virtual ~FileSystem() = default;

  // What a path names; followLinks false looks at a link itself.
  virtual FsError Stat(const std::string& path, bool followLinks, FileInfo& info) = 0;
  // The names in a directory, without "." and "..".
  virtual FsError List(const std::string& dir, std::vector<std::string>& names) = 0;
  // The host's current directory, for DOS names relative to it.
  virtual std::string CurrentDirectory() = 0;

  // Opening a directory as a file is kIsDirectory.
  virtual FsError Open(const std::string& path, OpenMode mode, int& handle) = 0;
  // Reads up to n bytes at offset; fewer only at the end of the file.
  virtual FsError ReadAt(int handle, int64_t offset, uint8_t* buffer, size_t n, size_t& got) = 0;
  // Writes all n bytes at offset, or fails.
  virtual FsError WriteAt(int handle, int64_t offset, const uint8_t* data, size_t n) = 0;
  virtual FsError Size(int handle, int64_t& size) = 0;
  virtual FsError Truncate(int handle, int64_t size) = 0;
  // The file's data on the disk before it returns.
  virtual FsError Sync(int handle) = 0;
  // Gives the handle back even when it fails.
  virtual FsError Close(int handle) = 0;

  // Puts from in the place of to, in one step; to may exist.
  virtual FsError Rename(const std::string& from, const std::string& to) = 0;
  virtual FsError Remove(const std::string& path) = 0;
  // A rename or a new name in dir on the disk before it returns.
  virtual FsError SyncDirectory(const std::string& dir) = 0;
  // The file a path finally names when its last component is a symbolic
  // link (to links, each relative to its own directory); the path itself
  // when it is none. The file need not exist.
  virtual FsError ResolveLinks(const std::string& path, std::string& target) = 0;
  // Gives an open file the permission bits, the owner and the group of
  // like; kAccessDenied when this process may not set that owner or group.
  virtual FsError CopyOwnership(int handle, const FileInfo& like) = 0;
};

// A copy being made to replace a file lies beside it under the file's name
// and this suffix, a name no DOS name of the BBS's files maps to, so a
// left-over copy is never taken for the file itself.
inline constexpr char kReplacementSuffix[] = ".$$$";

struct ReplaceOptions {
  // Where the directory takes no new file (no write permission) but the
  // file itself may be written, write it in place instead of failing.
  bool inPlaceWhenDirectoryRefuses = true;
  // data is the file's first bytes only: whatever the old file holds beyond
  // them (a BBS that keeps more in a drop file than the door's record)
  // stays as it was. Otherwise the file is data and nothing more.
  bool keepBytesBeyond = false;
};

struct ReplaceOutcome {
  FsError error = FsError::kNone;
  bool reading = false;  // the failure was in looking at or reading the old file, not in writing
};

// Replaces the file at path whole with size bytes of data, so that a reader
// sees the old file or the new one and never a part, even after a crash:
// the copy is written beside the file, synced, renamed over it and the
// rename synced with its directory. The BBS gets back a file it can use as
// before: a path that is a symbolic link stays one (its target is
// replaced); a file with more names (hard links), and one whose owner or
// group this process may not give a new file, is written in place instead,
// which keeps every name, the owner and the mode. A new file gets the mode
// a new file gets under the umask.
ReplaceOutcome ReplaceFile(FileSystem& files, const std::string& path, const uint8_t* data, size_t size,
                           const ReplaceOptions& options = {});

}  // namespace pc
