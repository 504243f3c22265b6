#include "platform/dos_names.h"

#include <cctype>
#include <vector>

#include "platform/file_system.h"
#include "platform/pc.h"

namespace pc {

namespace {

// 0 for a directory, 3 (path not found) where there is none; a look-up
// that itself fails says why, for a DOS program cannot tell that from a
// missing directory and must not create or truncate on the strength of it.
int CheckDirectory(FileSystem& files, const std::string& path) {
  FileInfo info;
  FsError e = files.Stat(path.empty() ? "/" : path, true, info);
  if (e == FsError::kNone) return info.kind == FileKind::kDirectory ? 0 : kDosPathNotFound;
  if (e == FsError::kNotFound || e == FsError::kNoPath) return kDosPathNotFound;
  return DosErrorOf(e, false);
}

// DOS names compare without regard to case, in ASCII as DOS did; code page
// 437's accented letters are left as they are.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The component as it exists in dir, found case-insensitively when it does
// not exist as written; empty when there is none. A link counts as there
// even when it leads nowhere. Returns 0 or the DOS error of a failed look-up.
int FindComponent(FileSystem& files, const std::string& dir, const std::string& name, std::string& found) {
  found.clear();
  FileInfo info;
  FsError e = files.Stat(dir + "/" + name, false, info);
  if (e == FsError::kNone) {
    found = name;
    return 0;
  }
  if (e != FsError::kNotFound) return DosErrorOf(e, false);
  std::vector<std::string> names;
  e = files.List(dir.empty() ? "/" : dir, names);
  if (e != FsError::kNone) return DosErrorOf(e, false);
  for (const std::string& entry : names)
    if (SameName(entry, name)) found = entry;
  return 0;
}

}  // namespace

int DosErrorOf(FsError e, bool writing) {
  switch (e) {
    case FsError::kNone: return 0;
    case FsError::kNotFound: return kDosFileNotFound;
    case FsError::kNoPath: return kDosPathNotFound;
    case FsError::kTooManyFiles: return kDosTooManyFiles;
    case FsError::kAccessDenied:
    case FsError::kIsDirectory:
    case FsError::kExists: return kDosAccessDenied;
    case FsError::kNoSpace: return kDosWriteFault;
    case FsError::kIoFault: return writing ? kDosWriteFault : kDosReadFault;
  }
  return writing ? kDosWriteFault : kDosReadFault;
}

std::string DriveVariable(char drive) { return std::string("VISTORG_DRIVE_") + drive; }

int MapDosPath(FileSystem& files, const DosPlaces& places, const std::string& dosName, bool forCreate,
               std::string& hostPath) {
  std::string name = dosName;
  for (char& c : name)
    if (c == '\\') c = '/';
  std::string base;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    char drive = char(std::toupper(static_cast<unsigned char>(name[0])));
    std::string mapped = places.driveRoot ? places.driveRoot(drive) : std::string();
    if (mapped.empty()) return kDosPathNotFound;
    base = mapped;
    name = name.substr(2);
  } else if (!name.empty() && name[0] == '/') {
    base.assign(1, '/');  // not = "/": GCC 12 with the sanitizers sees a false overlap there
  } else {
    base = places.currentDir.empty() ? files.CurrentDirectory() : places.currentDir;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (slash > start) parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty()) {
    hostPath = base;
    return CheckDirectory(files, base);
  }
  std::string path = base == "/" ? "" : base;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    if (int err = CheckDirectory(files, path)) return err;
    if (part == "." || part == "..") {
      path += "/" + part;
      continue;
    }
    std::string found;
    if (int err = FindComponent(files, path, part, found)) return err;
    if (found.empty()) {
      if (!last) return kDosPathNotFound;
      if (!forCreate) {
        hostPath = path + "/" + part;
        return kDosFileNotFound;
      }
      found = part;
    }
    path += "/" + found;
  }
  hostPath = path;
  return 0;
}

}  // namespace pc
