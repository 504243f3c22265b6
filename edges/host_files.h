// The host's file system as the PC's DOS files see it.
#pragma once

#include <memory>

#include "platform/file_system.h"

namespace pc::host {

// Host paths, POSIX descriptors as handles (closed on exec, so a program the
// door might start gets none of them), errno turned into FsError.
std::unique_ptr<FileSystem> HostFileSystem();

}  // namespace pc::host
