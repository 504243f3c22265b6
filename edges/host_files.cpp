// The PC's file-system edge on POSIX: every call retried on EINTR and every
// errno given the meaning the DOS layer asks about.
#include "edges/host_files.h"
#include "edges/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <utility>

namespace pc::host {

namespace {

FsError FromErrno(int err) {
  switch (err) {
    case 0: return FsError::kNone;
    case ENOENT: return FsError::kNotFound;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return FsError::kNoPath;
    case EMFILE:
    case ENFILE: return FsError::kTooManyFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EBUSY: return FsError::kAccessDenied;
    case EISDIR: return FsError::kIsDirectory;
    case EEXIST:
    case ENOTEMPTY: return FsError::kExists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FsError::kNoSpace;
    default: return FsError::kIoFault;
  }
}

FsError Result(int r) { return r == 0 ? FsError::kNone : FromErrno(errno); }

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kFile;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  return FileKind::kOther;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Handles are numbered for the whole process and never reused, so a handle
// kept from another machine's run (a test runs many) names no file here
// instead of whatever descriptor now has its number.
std::atomic<int> g_nextHandle{1};

class HostFiles : public FileSystem {
 public:
  HostFiles() = default;
  HostFiles(const HostFiles&) = delete;
  HostFiles& operator=(const HostFiles&) = delete;
  // What a program leaves open is closed when it is done, as DOS closes a
  // program's files at its end.
  ~HostFiles() override = default;

  FsError Stat(const std::string& path, bool followLinks, FileInfo& info) override {
    struct stat st {};
    int r = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    info = FileInfo{};
    if (r != 0) return FromErrno(errno);
    info.kind = KindOf(st.st_mode);
    info.size = int64_t(st.st_size);
    info.mode = uint32_t(st.st_mode & 07777);
    info.owner = uint32_t(st.st_uid);
    info.group = uint32_t(st.st_gid);
    info.link = S_ISLNK(st.st_mode);
    info.names = uint32_t(st.st_nlink);
    return FsError::kNone;
  }

  FsError List(const std::string& dir, std::vector<std::string>& names) override {
    names.clear();
    DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
    if (!d) return FromErrno(errno);
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    return FromErrno(err);
  }

  std::string CurrentDirectory() override {
    std::string dir(4096, '\0');
    while (!::getcwd(dir.data(), dir.size())) {
      if (errno != ERANGE) return ".";
      dir.resize(dir.size() * 2);
    }
    dir.resize(std::char_traits<char>::length(dir.c_str()));
    return dir;
  }

  FsError Open(const std::string& path, OpenMode mode, int& handle) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kReadWrite: flags |= O_RDWR; break;
      case OpenMode::kReadOnly: flags |= O_RDONLY; break;
      case OpenMode::kCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
      case OpenMode::kCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    UniqueFd fd;
    do fd.Reset(::open(path.c_str(), flags, 0666));
    while (!fd && errno == EINTR);
    if (!fd) return FromErrno(errno);
    // A directory opens for reading on POSIX; as a DOS file it does not.
    struct stat st {};
    if (::fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) return FsError::kIsDirectory;
    handle = g_nextHandle++;
    fds_[handle] = std::move(fd);  // the handle table owns it until Close
    return FsError::kNone;
  }

  FsError ReadAt(int handle, int64_t offset, uint8_t* buffer, size_t n, size_t& got) override {
    int fd = Fd(handle);
    if (fd < 0) return FsError::kIoFault;
    got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buffer + got, n - got, off_t(offset + int64_t(got)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      if (r == 0) break;
      got += size_t(r);
    }
    return FsError::kNone;
  }

  FsError WriteAt(int handle, int64_t offset, const uint8_t* data, size_t n) override {
    int fd = Fd(handle);
    if (fd < 0) return FsError::kIoFault;
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::pwrite(fd, data + done, n - done, off_t(offset + int64_t(done)));
      if (w < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      if (w == 0) return FsError::kNoSpace;
      done += size_t(w);
    }
    return FsError::kNone;
  }

  FsError Size(int handle, int64_t& size) override {
    int fd = Fd(handle);
    if (fd < 0) return FsError::kIoFault;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return FromErrno(errno);
    size = int64_t(st.st_size);
    return FsError::kNone;
  }

  FsError Truncate(int handle, int64_t size) override {
    int fd = Fd(handle);
    if (fd < 0) return FsError::kIoFault;
    int r;
    do r = ::ftruncate(fd, off_t(size));
    while (r != 0 && errno == EINTR);
    return Result(r);
  }

  FsError Sync(int handle) override {
    int fd = Fd(handle);
    if (fd < 0) return FsError::kIoFault;
    int r;
    do r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
    return Result(r);
  }

  FsError Close(int handle) override {
    auto it = fds_.find(handle);
    if (it == fds_.end()) return FsError::kIoFault;
    UniqueFd fd = std::move(it->second);
    fds_.erase(it);
    // The descriptor is gone after close whatever it answers, even EINTR.
    return Result(fd.Close() == 0 || errno == EINTR ? 0 : -1);
  }

  FsError Rename(const std::string& from, const std::string& to) override {
    return Result(::rename(from.c_str(), to.c_str()));
  }

  FsError Remove(const std::string& path) override { return Result(::unlink(path.c_str())); }

  FsError SyncDirectory(const std::string& dir) override {
    UniqueFd fd;
    do fd.Reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (!fd && errno == EINTR);
    if (!fd) return FromErrno(errno);
    int r;
    do r = ::fsync(fd.Get());
    while (r != 0 && errno == EINTR);
    int err = r == 0 ? 0 : errno;
    fd.Reset();
    // Some file systems cannot sync a directory; their renames are as safe
    // as they get.
    if (err == EINVAL || err == ENOTSUP) err = 0;
    return FromErrno(err);
  }

  FsError ResolveLinks(const std::string& path, std::string& target) override {
    constexpr int kMaxLinks = 40;  // as the kernel counts before ELOOP
    std::string at = path;
    for (int hops = 0; hops < kMaxLinks; ++hops) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) {
        if (errno == ENOENT) break;  // a link to a file not yet there
        return FromErrno(errno);
      }
      if (!S_ISLNK(st.st_mode)) break;
      std::string link(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
      if (n < 0) return FromErrno(errno);
      if (size_t(n) >= link.size()) return FsError::kIoFault;  // changed under us
      link.resize(size_t(n));
      at = link[0] == '/' ? link : DirectoryOf(at) + "/" + link;
      if (hops + 1 == kMaxLinks) return FsError::kNoPath;
    }
    target = at;
    return FsError::kNone;
  }

  FsError CopyOwnership(int handle, const FileInfo& like) override {
    int fd = Fd(handle);
    if (fd < 0) return FsError::kIoFault;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return FromErrno(errno);
    // Owner and group first: a change of owner may clear set-id bits, which
    // the mode then puts back. A process that may not give the file away
    // (a door run as another user than the BBS) says so: EPERM is access
    // denied.
    if ((uid_t(like.owner) != st.st_uid || gid_t(like.group) != st.st_gid) &&
        ::fchown(fd, uid_t(like.owner), gid_t(like.group)) != 0)
      return FromErrno(errno);
    return Result(::fchmod(fd, mode_t(like.mode)));
  }

 private:
  int Fd(int handle) const {
    auto it = fds_.find(handle);
    return it == fds_.end() ? -1 : it->second.Get();
  }
  std::map<int, UniqueFd> fds_;  // handle -> descriptor
};

}  // namespace

std::unique_ptr<FileSystem> HostFileSystem() { return std::make_unique<HostFiles>(); }

}  // namespace pc::host
