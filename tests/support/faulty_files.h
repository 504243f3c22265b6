// The PC's file-system edge for tests: the host's files, seen and broken.
//
//   auto& files = vtest::FaultyFiles::Attach(machine);  // over the host's
//   files.FailAt(7, pc::FsError::kNoSpace);  // the 7th operation from now
//   files.FailNext("write", pc::FsError::kIoFault);
//   ... run the door ...
//   files.Trace();                            // every operation, in order
//
// Every call of the edge is one operation, counted from 1. The one that is
// made to fail does not reach the host (a Close still gives the handle back).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace pc {
class Machine;
}

namespace vtest {

class FaultyFiles : public pc::FileSystem {
 public:
  struct Op {
    std::string what;  // "open", "read", "write", "stat", "lstat", ...
    std::string path;  // for a handle: the path it was opened as
    bool failed = false;
  };

  explicit FaultyFiles(std::unique_ptr<pc::FileSystem> inner);
  // Puts a FaultyFiles over the host's files under the machine's DOS files.
  static FaultyFiles& Attach(pc::Machine& machine);

  // The nth operation counted from now (1: the next one) fails with error.
  void FailAt(size_t n, pc::FsError error);
  // The next operation of that kind ("open", "write", ...) fails with error.
  void FailNext(const std::string& what, pc::FsError error);
  // Every operation of that kind on a path ending in pathEnd fails with
  // error, from now on: a directory the process may not write, for instance.
  void FailEvery(const std::string& what, const std::string& pathEnd, pc::FsError error);
  // Syncs are counted and may fail, but do not wait for the disk: for tests
  // that run the door many times and prove nothing about the disk itself.
  void SkipDiskSyncs() { skipSyncs_ = true; }
  size_t Count() const { return trace_.size(); }
  const std::vector<Op>& Trace() const { return trace_; }

  pc::FsError Stat(const std::string& path, bool followLinks, pc::FileInfo& info) override;
  pc::FsError List(const std::string& dir, std::vector<std::string>& names) override;
  std::string CurrentDirectory() override { return inner_->CurrentDirectory(); }
  pc::FsError Open(const std::string& path, pc::OpenMode mode, int& handle) override;
  pc::FsError ReadAt(int handle, int64_t offset, uint8_t* buffer, size_t n, size_t& got) override;
  pc::FsError WriteAt(int handle, int64_t offset, const uint8_t* data, size_t n) override;
  pc::FsError Size(int handle, int64_t& size) override;
  pc::FsError Truncate(int handle, int64_t size) override;
  pc::FsError Sync(int handle) override;
  pc::FsError Close(int handle) override;
  pc::FsError Rename(const std::string& from, const std::string& to) override;
  pc::FsError Remove(const std::string& path) override;
  pc::FsError SyncDirectory(const std::string& dir) override;
  pc::FsError ResolveLinks(const std::string& path, std::string& target) override;
  pc::FsError CopyOwnership(int handle, const pc::FileInfo& like) override;

 private:
  // Records the operation; true when it is the one to fail.
  bool Fails(const char* what, const std::string& path);
  std::string PathOf(int handle) const;
  std::unique_ptr<pc::FileSystem> inner_;
  std::vector<Op> trace_;
  std::map<int, std::string> open_;
  size_t failAt_ = 0;  // index into trace_ + 1; 0: none
  std::string failWhat_;
  bool skipSyncs_ = false;
  struct Rule {
    std::string what, pathEnd;
    pc::FsError error;
  };
  std::vector<Rule> rules_;
  pc::FsError error_ = pc::FsError::kNone;
  pc::FsError answer_ = pc::FsError::kNone;  // what the failing operation answers
};

}  // namespace vtest
