#include "platform/dos_names.h"

#include <algorithm>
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

namespace {

// A DOS name taken apart: the host directory it starts in and its
// components. False for a drive that maps to nothing (drive says which).
bool SplitDosName(FileSystem& files, const DosPlaces& places, const std::string& dosName, std::string& base,
                  std::vector<std::string>& parts, char& drive) {
  std::string name = dosName;
  for (char& c : name)
    if (c == '\\') c = '/';
  drive = 0;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    drive = char(std::toupper(static_cast<unsigned char>(name[0])));
    std::string mapped = places.driveRoot ? places.driveRoot(drive) : std::string();
    if (mapped.empty()) return false;
    base = mapped;
    name = name.substr(2);
  } else if (!name.empty() && name[0] == '/') {
    base.assign(1, '/');  // not = "/": GCC 12 with the sanitizers sees a false overlap there
  } else {
    base = places.currentDir.empty() ? files.CurrentDirectory() : places.currentDir;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  parts.clear();
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (slash > start) parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  return true;
}

// Up to a few names in dir that start as name does up to its dot (or its
// first letters), for a hint on a name that is not there.
std::string NamesAlike(FileSystem& files, const std::string& dir, const std::string& name) {
  size_t dot = name.find('.');
  std::string stem = name.substr(0, dot == std::string::npos ? std::min<size_t>(name.size(), 4) : dot + 1);
  std::vector<std::string> names;
  if (stem.empty() || files.List(dir.empty() ? "/" : dir, names) != FsError::kNone) return "";
  std::sort(names.begin(), names.end());
  std::string alike;
  int shown = 0;
  for (const std::string& entry : names) {
    if (entry.size() < stem.size() || !SameName(entry.substr(0, stem.size()), stem)) continue;
    if (++shown > 5) {
      alike += ", ...";
      break;
    }
    alike += (alike.empty() ? "" : ", ") + entry;
  }
  return alike;
}

}  // namespace

int MapDosPath(FileSystem& files, const DosPlaces& places, const std::string& dosName, bool forCreate,
               std::string& hostPath) {
  std::string base;
  std::vector<std::string> parts;
  char drive;
  if (!SplitDosName(files, places, dosName, base, parts, drive)) return kDosPathNotFound;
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

std::string ExplainDosPath(FileSystem& files, const DosPlaces& places, const std::string& dosName) {
  std::string base;
  std::vector<std::string> parts;
  char drive;
  if (!SplitDosName(files, places, dosName, base, parts, drive))
    return std::string("drive ") + drive + ": stands for no host directory: " + DriveVariable(drive) +
           " is not set";
  std::string path = base == "/" ? "" : base;
  auto rest = [&](size_t from) {
    std::string p = path;
    for (size_t j = from; j < parts.size(); ++j) p += "/" + parts[j];
    return p.empty() ? std::string("/") : p;
  };
  std::string cases;  // components found in another case than written
  auto withCases = [&](const std::string& text) { return cases.empty() ? text : text + " (" + cases + ")"; };
  const std::string wanted = "looked for " + rest(0) + ": ";
  for (size_t i = 0;; ++i) {
    const std::string here = path.empty() ? "/" : path;
    FileInfo info;
    FsError e = files.Stat(here, true, info);
    bool last = i == parts.size();
    if (e != FsError::kNone) return withCases(wanted + "cannot look at " + here + ": " + FsErrorText(e));
    if (last) {
      if (info.kind == FileKind::kDirectory)
        return withCases(wanted + (parts.empty() ? "a directory is there" : "it is a directory, not a file"));
      if (info.kind != FileKind::kFile) return withCases(wanted + "it is not a regular file");
      return withCases(wanted + "a file of " + std::to_string(info.size) + " bytes is there");
    }
    if (info.kind != FileKind::kDirectory) return withCases(wanted + here + " is not a directory");
    const std::string& part = parts[i];
    if (part == "." || part == "..") {
      path += "/" + part;
      continue;
    }
    std::string found;
    if (FindComponent(files, path, part, found) != 0)
      return withCases(wanted + "cannot read the directory " + here);
    if (found.empty()) {
      bool lastPart = i + 1 == parts.size();
      std::string text = wanted + here + " has no " + (lastPart ? "\"" : "directory \"") + part + "\" in any case";
      if (lastPart) {
        std::string alike = NamesAlike(files, path, part);
        if (!alike.empty()) text += "; it has " + alike;
      }
      return withCases(text);
    }
    if (found != part) cases += (cases.empty() ? "" : ", ") + part + " is " + found;
    path += "/" + found;
  }
}

}  // namespace pc
