#include "platform/dos_names.h"

#include <cctype>
#include <vector>

#include "platform/file_system.h"
#include "platform/pc.h"

namespace pc {

namespace {

bool IsDirectory(FileSystem& files, const std::string& path) {
  FileInfo info;
  return files.Stat(path.empty() ? "/" : path, true, info) == FsError::kNone && info.kind == FileKind::kDirectory;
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
// even when it leads nowhere.
std::string FindComponent(FileSystem& files, const std::string& dir, const std::string& name) {
  FileInfo info;
  if (files.Stat(dir + "/" + name, false, info) == FsError::kNone) return name;
  std::vector<std::string> names;
  if (files.List(dir.empty() ? "/" : dir, names) != FsError::kNone) return "";
  for (const std::string& entry : names)
    if (SameName(entry, name)) return entry;
  return "";
}

}  // namespace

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
    base = "/";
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
    return IsDirectory(files, base) ? 0 : kDosPathNotFound;
  }
  std::string path = base == "/" ? "" : base;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    if (!IsDirectory(files, path)) return kDosPathNotFound;
    if (part == "." || part == "..") {
      path += "/" + part;
      continue;
    }
    std::string found = FindComponent(files, path, part);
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
