// DOS files on the host: DOS names mapped to host paths, record files and
// buffered text files, every failure turned into its DOS error number.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>

#include "platform/machine.h"
#include "platform/pc.h"

namespace pc {

namespace {

constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;
constexpr int kTooManyFiles = 4;
constexpr int kAccessDenied = 5;
constexpr int kReadFault = 100;
constexpr int kWriteFault = 101;
constexpr size_t kTextBuffer = 128;

bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// The component as it exists in dir, found case-insensitively when it does
// not exist as written; empty when there is none.
std::string FindComponent(const std::string& dir, const std::string& name) {
  std::string direct = dir + "/" + name;
  if (Exists(direct)) return name;
  DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

int ErrnoToDos(int err, bool writing) {
  switch (err) {
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EMFILE:
    case ENFILE: return kTooManyFiles;
    case ENOSPC:
    case EDQUOT: return kWriteFault;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return kAccessDenied;
    default: return writing ? kWriteFault : kReadFault;
  }
}

int MapOrStop(const std::string& dosName, bool forCreate, std::string& host) {
  int err = MapDosName(dosName, host, forCreate);
  return err;
}

bool WriteAll(int fd, const char* data, size_t n, int& err) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = ErrnoToDos(errno, true);
      return false;
    }
    if (w == 0) {
      err = kWriteFault;
      return false;
    }
    data += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

int MapDosName(const std::string& dosName, std::string& hostPath, bool forCreate) {
  std::string name = dosName;
  for (char& c : name)
    if (c == '\\') c = '/';
  std::string base;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    char drive = char(std::toupper(static_cast<unsigned char>(name[0])));
    std::string mapped = GetEnv(std::string("VISTORG_DRIVE_") + drive);
    if (mapped.empty()) return kPathNotFound;
    base = mapped;
    name = name.substr(2);
  } else if (!name.empty() && name[0] == '/') {
    base = "/";
  } else {
    const std::string& wd = HasMachine() ? Current().config.workDir : std::string();
    if (!wd.empty()) {
      base = wd;
    } else {
      char buf[4096];
      base = getcwd(buf, sizeof buf) ? buf : ".";
    }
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
    return IsDir(base) ? 0 : kPathNotFound;
  }
  std::string path = base == "/" ? "" : base;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    if (!IsDir(path.empty() ? "/" : path)) return kPathNotFound;
    if (part == "." || part == "..") {
      path += "/" + part;
      continue;
    }
    std::string found = FindComponent(path, part);
    if (found.empty()) {
      if (!last) return kPathNotFound;
      if (!forCreate) {
        hostPath = path + "/" + part;
        return kFileNotFound;
      }
      found = part;
    }
    path += "/" + found;
  }
  hostPath = path;
  return 0;
}

bool FileExists(const std::string& dosName) {
  std::string host;
  if (MapDosName(dosName, host, false) != 0) return false;
  struct stat st {};
  return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ------------------------------------------------------------------ record files

void OpenRecordFile(RecordFile& f, const std::string& dosName, uint16_t recordSize, uint8_t mode) {
  (void)mode;  // both modes the door uses read and write; the host has no DOS sharing
  std::string host;
  int err = MapOrStop(dosName, false, host);
  if (err) RunError(err);
  int fd = ::open(host.c_str(), O_RDWR);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(host.c_str(), O_RDONLY);
  if (fd < 0) RunError(ErrnoToDos(errno, false));
  if (IsDir(host)) {
    ::close(fd);
    RunError(kAccessDenied);
  }
  f.fd = fd;
  f.recordSize = recordSize;
  f.position = 0;
  f.hostPath = host;
  Current().NoteProgress();
}

int TryCreateRecordFile(RecordFile& f, const std::string& hostPath, uint16_t recordSize) {
  int fd = ::open(hostPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return ErrnoToDos(errno, true);
  f.fd = fd;
  f.recordSize = recordSize;
  f.position = 0;
  f.hostPath = hostPath;
  return 0;
}

void CreateRecordFile(RecordFile& f, const std::string& dosName, uint16_t recordSize) {
  std::string host;
  int err = MapOrStop(dosName, true, host);
  if (err) RunError(err);
  err = TryCreateRecordFile(f, host, recordSize);
  if (err) RunError(err);
}

void ReadRecord(RecordFile& f, uint8_t* buffer) {
  if (f.fd < 0) RunError(103);  // file not open
  if (f.position < 0) RunError(kReadFault);
  ssize_t want = f.recordSize;
  ssize_t got = 0;
  off_t at = off_t(f.position) * f.recordSize;
  while (got < want) {
    ssize_t r = ::pread(f.fd, buffer + got, size_t(want - got), at + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      RunError(ErrnoToDos(errno, false));
    }
    if (r == 0) break;
    got += r;
  }
  Current().NoteProgress();
  if (got < want) RunError(kReadFault);
  ++f.position;
}

int TryWriteRecord(RecordFile& f, const uint8_t* buffer) {
  if (f.fd < 0) return 103;
  if (f.position < 0) return kWriteFault;
  if (::lseek(f.fd, off_t(f.position) * f.recordSize, SEEK_SET) < 0) return kWriteFault;
  int err = 0;
  if (!WriteAll(f.fd, reinterpret_cast<const char*>(buffer), f.recordSize, err)) return err;
  ++f.position;
  return 0;
}

void WriteRecord(RecordFile& f, const uint8_t* buffer) {
  int err = TryWriteRecord(f, buffer);
  Current().NoteProgress();
  if (err) RunError(err);
}

void SeekRecord(RecordFile& f, int32_t record) {
  if (f.fd < 0) RunError(103);
  f.position = record;
}

int32_t RecordFileSize(RecordFile& f) {
  if (f.fd < 0) RunError(103);
  struct stat st {};
  if (fstat(f.fd, &st) != 0) RunError(ErrnoToDos(errno, false));
  return int32_t(st.st_size / f.recordSize);
}

bool RecordFileEof(RecordFile& f) {
  if (f.fd < 0) RunError(103);
  struct stat st {};
  if (fstat(f.fd, &st) != 0) RunError(ErrnoToDos(errno, false));
  return f.position * f.recordSize >= st.st_size;
}

int TryCloseRecordFile(RecordFile& f) {
  if (f.fd < 0) return 103;
  int r = ::close(f.fd);
  f.fd = -1;
  return r == 0 ? 0 : ErrnoToDos(errno, true);
}

void CloseRecordFile(RecordFile& f) {
  int err = TryCloseRecordFile(f);
  if (err) RunError(err);
}

// ------------------------------------------------------------------ text files

void AssignText(TextFile& f, const std::string& dosName) {
  f.dosName = dosName;
  f.buffer.clear();
}

void RewriteText(TextFile& f) {
  std::string host;
  int err = MapDosName(f.dosName, host, true);
  if (err) RunError(err);
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) RunError(ErrnoToDos(errno, true));
  f.fd = fd;
  f.hostPath = host;
  f.buffer.clear();
  f.open = true;
  Current().NoteProgress();
}

void AppendText(TextFile& f) {
  std::string host;
  int err = MapDosName(f.dosName, host, false);
  if (err) RunError(err);
  int fd = ::open(host.c_str(), O_RDWR);
  if (fd < 0) RunError(ErrnoToDos(errno, false));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    RunError(ErrnoToDos(e, false));
  }
  // A DOS text file may end in Ctrl-Z: the first one in its last 128 bytes
  // marks the end, and appending writes over it.
  off_t size = st.st_size;
  off_t tailStart = size > off_t(kTextBuffer) ? size - off_t(kTextBuffer) : 0;
  char tail[kTextBuffer];
  ssize_t n = ::pread(fd, tail, size_t(size - tailStart), tailStart);
  off_t end = size;
  for (ssize_t i = 0; i < n; ++i) {
    if (tail[i] == 0x1A) {
      end = tailStart + i;
      if (::ftruncate(fd, end) != 0) {
        int e = errno;
        ::close(fd);
        RunError(ErrnoToDos(e, true));
      }
      break;
    }
  }
  ::lseek(fd, end, SEEK_SET);
  f.fd = fd;
  f.hostPath = host;
  f.buffer.clear();
  f.open = true;
  Current().NoteProgress();
}

void WriteText(TextFile& f, const std::string& text) {
  if (!f.open) RunError(103);
  for (char c : text) {
    f.buffer.push_back(c);
    if (f.buffer.size() == kTextBuffer) {
      int err = 0;
      if (!WriteAll(f.fd, f.buffer.data(), f.buffer.size(), err)) RunError(err);
      f.buffer.clear();
    }
  }
}

void CloseText(TextFile& f) {
  if (!f.open) RunError(103);
  int err = 0;
  bool ok = WriteAll(f.fd, f.buffer.data(), f.buffer.size(), err);
  f.buffer.clear();
  int r = ::close(f.fd);
  f.fd = -1;
  f.open = false;
  if (!ok) RunError(err);
  if (r != 0) RunError(ErrnoToDos(errno, true));
}

}  // namespace pc
