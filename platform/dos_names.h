// DOS names on the host, the one mapping the door and sysx both use: "\" and
// "/" both separate, a component that does not exist as written is found
// whatever its case, "X:" is the host directory VISTORG_DRIVE_X names, and
// a name without a drive or a leading separator starts in the DOS current
// directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pc {

struct FileSystem;
enum class FsError : uint8_t;

// The DOS error a host failure stands for: not found 2, no path 3, no free
// handle 4, access denied 5, the disk full 101. A failure that DOS has no
// number for is a read or a write fault (100, 101), by what was being done.
int DosErrorOf(FsError error, bool writing);

struct DosPlaces {
  std::string currentDir;  // host directory; empty: the host's current directory
  // The host directory of a drive letter (upper case), empty when unmapped.
  std::function<std::string(char drive)> driveRoot;
};

// The environment variable that maps a drive: "VISTORG_DRIVE_C" for 'C'.
std::string DriveVariable(char drive);

// Returns 0 and the host path, or the DOS error: 3 (path not found) for a
// missing directory or an unmapped drive, 2 (file not found) when only the
// last component is missing and forCreate is false (hostPath is then where
// it would be). With forCreate a missing last component keeps the case it
// was written in. A look-up that fails on the host gives its own DOS error.
int MapDosPath(FileSystem& files, const DosPlaces& places, const std::string& dosName, bool forCreate,
               std::string& hostPath);

// What the host has where dosName was looked for, in one line for the
// sysop: the host path looked for and what is there, as far as the walk
// along it got: the directory that is missing (or is a file), the name
// missing in any case (and the names beside it that start alike), a
// directory where a file was wanted, a drive that is not mapped, a
// directory that cannot be read; where a component was found in another
// case, how.
std::string ExplainDosPath(FileSystem& files, const DosPlaces& places, const std::string& dosName);

}  // namespace pc
