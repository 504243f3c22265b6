#include "bbs/serve/serve_nodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/dos_names.h"
#include "edges/host_files.h"
#include "bbs/basics.h"
#include "bbs/commands.h"
#include "bbs/console/console_paths.h"
#include "bbs/tree/records.h"
#include "bbs/tree/tree_settings.h"
#include "edges/unique_fd.h"

namespace sysx {

// The BBS's names are written for the door: sysx finds them as the door
// does, through the same mapping of DOS names, from the door's working
// directory.
std::string HostName(const std::string& dosName, const std::string& doorsDir, const std::string& what) {
  pc::DosPlaces places{doorsDir, [](char drive) {
                         const char* mapped = std::getenv(pc::DriveVariable(drive).c_str());
                         return std::string(mapped ? mapped : "");
                       }};
  std::string host;
  int err = pc::MapDosPath(*pc::host::HostFileSystem(), places, dosName, true, host);
  if (err == 0) return host;
  if (dosName.size() >= 2 && dosName[1] == ':' && places.driveRoot(char(dosName[0] & ~0x20)).empty()) {
    char drive = char(dosName[0] & ~0x20);
    throw Failure("drive " + std::string(1, drive) + ": is not mapped (" + pc::DriveVariable(drive) + ")");
  }
  throw Failure(what + " " + dosName + ": no such directory");
}

NodeSetup LoadNode(const std::string& dir, int node) {
  std::string cfgPath = dir + "/CONFIG." + std::to_string(node);
  std::vector<uint8_t> cfg = ReadWholeFile(cfgPath);
  if (cfg.size() < door::kConfigSize)
    throw Failure(cfgPath + " is " + std::to_string(cfg.size()) + " bytes, shorter than a configuration (" +
                  std::to_string(door::kConfigSize) + ")");
  door::BbsConfigRecord rec;
  std::copy_n(cfg.begin(), door::kConfigSize, rec.raw.begin());
  door::DecodeConfig(rec);
  if (rec.comPort < 1 || rec.comPort > 8)
    throw Failure(cfgPath + ": comPort is " + std::to_string(rec.comPort) + "; a telnet line needs COM1 to COM8");
  NodeSetup s;
  s.node = node;
  s.comPort = rec.comPort;
  s.dropFile = HostName(rec.dropFileDir + "\\SXDOOR." + std::to_string(node), dir + "/DOORS",
                        cfgPath + ": the drop file");
  // A name from DOORS (..\NODE2) reads as the place it is in the log.
  s.dropFile = std::filesystem::path(s.dropFile).lexically_normal().string();
  return s;
}

std::vector<int> ServedNodes(const std::string& dir, const std::vector<int>& wanted, std::ostream& err) {
  std::vector<int> nodes;
  for (int n : wanted) {
    try {
      LoadNode(dir, n);
      nodes.push_back(n);
    } catch (const Failure& f) {
      err << "sysx: node " << n << " is not served: " << f.what() << "\n";
    }
  }
  if (nodes.empty()) throw Failure("no node of " + dir + " can take callers");
  return nodes;
}

void MakeConsoleDir(const std::string& dir) {
  std::string path = ConsoleDir(dir);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw Failure("cannot make " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0))
    throw Failure(path + " is not a directory of this user's alone (the doors' consoles need one)");
}

bool PrepareConsoleDir(const std::string& dir, std::ostream& err) {
  try {
    MakeConsoleDir(dir);
    return true;
  } catch (const Failure& f) {
    err << "sysx: " << f.what() << "; the doors run without consoles\n";
    return false;
  }
}

namespace {

// A directory serve writes in: made when missing, then a file made in it
// and taken away again, which finds every reason a write would fail
// (permissions, a read-only file system, a file in the directory's place).
void CheckWritableDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    throw Failure("cannot make " + path + ": " + std::strerror(errno));
  std::string probe = path + "/.sysx-check-XXXXXX";
  pc::host::UniqueFd fd(::mkstemp(probe.data()));
  if (!fd) throw Failure("cannot write in " + path + ": " + std::strerror(errno));
  ::unlink(probe.c_str());
}

}  // namespace

void CheckServedTree(const std::string& dir, const std::vector<int>& nodes) {
  ReadTreeSettings(dir);
  CheckWritableDir(dir + "/DATA", 0777);
  std::string log = dir + "/DATA/LASTCALL.DAT";
  pc::host::UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!logFd && errno != ENOENT) throw Failure("cannot write " + log + ": " + std::strerror(errno));
  CheckWritableDir(dir + "/LOCKS", 0755);
  MakeConsoleDir(dir);
  CheckWritableDir(ConsoleDir(dir), 0700);
  for (int n : nodes) {
    std::string dropDir = std::filesystem::path(LoadNode(dir, n).dropFile).parent_path().string();
    CheckWritableDir(dropDir.empty() ? "." : dropDir, 0777);
  }
}

// Bytes the door does not read keep what the sysop put there, those beyond
// the record too (a BBS that keeps more in the file).
std::vector<uint8_t> CallerDropFile(const NodeSetup& n, int32_t seconds, int32_t baud, const std::string& name,
                                    const std::string& wayWord, const std::string& peer, bool ansi) {
  std::vector<uint8_t> rec;
  if (PathExists(n.dropFile)) {
    try {
      rec = ReadWholeFile(n.dropFile);
    } catch (const Failure&) {
      rec.clear();
    }
  }
  if (rec.size() < door::kDropFileSize) rec.resize(door::kDropFileSize, 0);
  const door::RecordLayout& l = door::DropFileLayout();
  auto set = [&](const char* field, const std::string& v) { AssignField(rec.data(), *FindField(l, field), v); };
  set("callerName", name);
  set("callerInfo", (wayWord + " from " + peer).substr(0, 170));
  set("secondsLeft", std::to_string(seconds));
  set("baudRate", std::to_string(baud));
  set("termType", ansi ? "ANS" : "ASC");
  set("localLogin", "0");
  set("carrierDropped", "0");
  set("sysopChatted", "0");
  set("wantsChat", "0");
  return rec;
}

// Read only after the door ran: before that the file is the last caller's
// (or one serve could not replace), and its flags, a lost carrier say, are
// not this call's.
bool ReadBackDropFile(const std::string& path, door::DropFileRecord& rec) {
  try {
    std::vector<uint8_t> back = ReadWholeFile(path);
    if (back.size() < door::kDropFileSize) return false;
    std::copy_n(back.begin(), door::kDropFileSize, rec.raw.begin());
    door::DecodeDropFile(rec);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

int NodeTable::FreeNode(const std::vector<int>& skip) const {
  for (int n : nodes_) {
    bool taken = std::find(skip.begin(), skip.end(), n) != skip.end();
    for (const auto& [pid, nd] : processes_) taken = taken || nd == n;
    if (!taken) return n;
  }
  return 0;
}

std::vector<pid_t> NodeTable::OnNodes() const {
  std::vector<pid_t> pids;
  for (const auto& [pid, node] : processes_)
    if (node != 0) pids.push_back(pid);
  return pids;
}

}  // namespace sysx
