/*
 * Passes file operations on to an inner file system, recording them and failing the ones a test
 * has chosen. Each traced operation first asks Fails, which logs it and decides; on a failure the
 * method returns answer_ instead of calling the inner system, except Close, which calls it either
 * way. open_ maps handles back to paths, so that operations on handles can be traced and matched
 * by path.
 */
#include "tests/support/faulty_files.h"

#include "edges/host_files.h"
#include "platform/machine.h"

namespace vtest {

using pc::FsError;

FaultyFiles::FaultyFiles(std::unique_ptr<pc::FileSystem> inner) : inner_(std::move(inner)) {}

// The machine takes ownership; the reference is good only while it keeps this object.
FaultyFiles& FaultyFiles::Attach(pc::Machine& machine) {
  auto files = std::make_unique<FaultyFiles>(pc::host::HostFileSystem());
  FaultyFiles& ref = *files;
  machine.SetFiles(std::move(files));
  return ref;
}

// Counts from the trace's present length: after 12 operations, n = 7 sets failAt_ to 19. Zero
// disarms. FailAt and FailNext replace each other, but standing rules remain.
void FaultyFiles::FailAt(size_t n, FsError error) {
  failAt_ = n == 0 ? 0 : trace_.size() + n;
  failWhat_.clear();
  error_ = error;
}

void FaultyFiles::FailNext(const std::string& what, FsError error) {
  failAt_ = 0;
  failWhat_ = what;
  error_ = error;
}

void FaultyFiles::FailEvery(const std::string& what, const std::string& pathEnd, FsError error) {
  rules_.push_back({what, pathEnd, error});
}

// The operation is logged before the checks, so the trace size is its own number when compared
// with failAt_. Rules come first, the earliest added winning; a rule's hit leaves a pending
// FailNext armed, but uses up a FailAt that falls on the same operation.
bool FaultyFiles::Fails(const char* what, const std::string& path) {
  trace_.push_back({what, path, false});
  for (const Rule& r : rules_) {
    if (r.what == what && path.size() >= r.pathEnd.size() &&
        path.compare(path.size() - r.pathEnd.size(), r.pathEnd.size(), r.pathEnd) == 0) {
      trace_.back().failed = true;
      answer_ = r.error;
      return true;
    }
  }
  answer_ = error_;
  if (!failWhat_.empty() && failWhat_ == what) {
    failWhat_.clear();
  } else if (trace_.size() != failAt_) {
    return false;
  }
  trace_.back().failed = true;
  return true;
}

// A handle not in open_ is shown by number, such as "#7".
std::string FaultyFiles::PathOf(int handle) const {
  auto it = open_.find(handle);
  return it == open_.end() ? "#" + std::to_string(handle) : it->second;
}

FsError FaultyFiles::Stat(const std::string& path, bool followLinks, pc::FileInfo& info) {
  if (Fails(followLinks ? "stat" : "lstat", path)) return answer_;
  return inner_->Stat(path, followLinks, info);
}

FsError FaultyFiles::List(const std::string& dir, std::vector<std::string>& names) {
  if (Fails("list", dir)) return answer_;
  return inner_->List(dir, names);
}

FsError FaultyFiles::Open(const std::string& path, pc::OpenMode mode, int& handle) {
  if (Fails("open", path)) return answer_;
  FsError e = inner_->Open(path, mode, handle);
  if (e == FsError::kNone) open_[handle] = path;
  return e;
}

FsError FaultyFiles::ReadAt(int handle, int64_t offset, uint8_t* buffer, size_t n, size_t& got) {
  // Cleared first, so a read made to fail reports no bytes.
  got = 0;
  if (Fails("read", PathOf(handle))) return answer_;
  return inner_->ReadAt(handle, offset, buffer, n, got);
}

FsError FaultyFiles::WriteAt(int handle, int64_t offset, const uint8_t* data, size_t n) {
  if (Fails("write", PathOf(handle))) return answer_;
  return inner_->WriteAt(handle, offset, data, n);
}

FsError FaultyFiles::Size(int handle, int64_t& size) {
  if (Fails("size", PathOf(handle))) return answer_;
  return inner_->Size(handle, size);
}

FsError FaultyFiles::Truncate(int handle, int64_t size) {
  if (Fails("truncate", PathOf(handle))) return answer_;
  return inner_->Truncate(handle, size);
}

FsError FaultyFiles::Sync(int handle) {
  if (Fails("sync", PathOf(handle))) return answer_;
  return skipSyncs_ ? FsError::kNone : inner_->Sync(handle);
}

// The path is looked up before the handle is forgotten. The inner Close runs even on a chosen
// failure, so the handle does not leak.
FsError FaultyFiles::Close(int handle) {
  bool fails = Fails("close", PathOf(handle));
  open_.erase(handle);
  FsError e = inner_->Close(handle);
  return fails ? answer_ : e;
}

// Only the source path is traced and matched, so a rule on the new name does not apply.
FsError FaultyFiles::Rename(const std::string& from, const std::string& to) {
  if (Fails("rename", from)) return answer_;
  return inner_->Rename(from, to);
}

FsError FaultyFiles::Remove(const std::string& path) {
  if (Fails("remove", path)) return answer_;
  return inner_->Remove(path);
}

FsError FaultyFiles::SyncDirectory(const std::string& dir) {
  if (Fails("syncdir", dir)) return answer_;
  return skipSyncs_ ? FsError::kNone : inner_->SyncDirectory(dir);
}

FsError FaultyFiles::ResolveLinks(const std::string& path, std::string& target) {
  if (Fails("links", path)) return answer_;
  return inner_->ResolveLinks(path, target);
}

FsError FaultyFiles::CopyOwnership(int handle, const pc::FileInfo& like) {
  if (Fails("chown", PathOf(handle))) return answer_;
  return inner_->CopyOwnership(handle, like);
}

}  // namespace vtest
