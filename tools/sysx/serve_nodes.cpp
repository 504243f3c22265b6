/*
 * Turns node numbers into what a call needs. LoadNode reads a node's CONFIG file, checks its COM
 * port and has HostName map the drop file's DOS name to a host path; ServedNodes uses it to sift
 * the wanted nodes. CallerDropFile builds the bytes for a caller before the door runs, and
 * ReadBackDropFile decodes the file afterwards. NodeTable pairs process ids with nodes, so a node
 * is free again once its process is removed.
 */
#include "tools/sysx/serve_nodes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/dos_names.h"
#include "platform/host/host_files.h"
#include "tools/sysx/sysx.h"

namespace sysx {

// The BBS's names are written for the door: sysx finds them as the door
// does, through the same mapping of DOS names, from the door's working
// directory.
std::string HostName(const std::string& dosName, const std::string& doorsDir, const std::string& what) {
  // An unset drive variable and an empty one both come back as an empty root, which the check
  // after a failed mapping takes as "not mapped".
  pc::DosPlaces places{doorsDir, [](char drive) {
                         const char* mapped = std::getenv(pc::DriveVariable(drive).c_str());
                         return std::string(mapped ? mapped : "");
                       }};
  std::string host;
  int err = pc::MapDosPath(*pc::host::HostFileSystem(), places, dosName, true, host);
  if (err == 0) return host;
  // Clearing bit 0x20 makes an ASCII letter upper case, so "c:\BBS" and "C:\BBS" ask for the same
  // variable. This runs after the mapping has failed and just picks the clearer message.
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
      // Loaded for its checks alone; the setup is thrown away. The order of wanted is kept.
      LoadNode(dir, n);
      nodes.push_back(n);
    } catch (const Failure& f) {
      err << "sysx: node " << n << " is not served: " << f.what() << "\n";
    }
  }
  if (nodes.empty()) throw Failure("no node of " + dir + " can take callers");
  return nodes;
}

bool PrepareConsoleDir(const std::string& dir, std::ostream& err) {
  std::string path = ConsoleDir(dir);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    err << "sysx: cannot make " << path << ": " << std::strerror(errno) << "; the doors run without consoles\n";
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link left at this path fails the directory test.
  // The tests run left to right: chmod is tried last, on a directory this user owns, and when
  // group or others have a bit set (0755 & 077 is 055).
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)) {
    err << "sysx: " << path << " is not a directory of this user's alone; the doors run without consoles\n";
    return false;
  }
  return true;
}

// Bytes the door does not read keep what the sysop put there.
std::vector<uint8_t> CallerDropFile(const NodeSetup& n, int32_t seconds, int32_t baud, const std::string& name,
                                    const std::string& peer, bool ansi) {
  std::vector<uint8_t> rec;
  if (PathExists(n.dropFile)) {
    try {
      rec = ReadWholeFile(n.dropFile);
    } catch (const Failure&) {
      rec.clear();
    }
  }
  // A missing or unreadable file becomes a record of zeros, a short one is padded with zeros and a
  // longer one is cut to the record's size.
  rec.resize(door::kDropFileSize, 0);
  const door::RecordLayout& l = door::DropFileLayout();
  // FindField's result is dereferenced unchecked, so each name given to set must exist in
  // DropFileLayout.
  auto set = [&](const char* field, const std::string& v) { AssignField(rec.data(), *FindField(l, field), v); };
  set("callerName", name);
  set("callerInfo", ("Telnet from " + peer).substr(0, 170));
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

int NodeTable::FreeNode() const {
  // Takes nodes in the order served: with 2, 3 and 4 served and processes on 2 and 0, the answer
  // is 3. The process on 0 is turning a caller away and takes up no node.
  for (int n : nodes_) {
    bool taken = false;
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
