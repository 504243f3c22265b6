// The few helpers every room of sysx uses: host files read whole and replaced
// whole, text trimming and case, writing a whole buffer, and the clock of
// every time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sysx {

// Milliseconds of CLOCK_MONOTONIC, the clock of every time-out and deadline
// in sysx.
long long MonotonicNowMs();

// Whole file as bytes; throws Failure naming the file when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
// Replaces the file at path whole with bytes, as the door replaces its drop
// file (pc::ReplaceFile): a reader sees the old file or the whole new one; a
// symbolic link stays one and its target is written; a file with hard links,
// or one whose owner this process may not give a copy, is written in place,
// keeping its names, owner and mode. A directory that takes no new file is
// a Failure ("cannot write PATH: Permission denied"), not written through.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);
// For sysx init, which makes several new files that should all appear or
// none: each written to a temporary file beside its place, then the renames
// (each removes its temporary file when it fails).
std::string WriteTempBeside(const std::string& path, const std::vector<uint8_t>& bytes);
void CommitTemp(const std::string& tmp, const std::string& path);
// ASCII letters in lower case, every other byte as it is.
std::string Lower(std::string s);
// Without the spaces and tabs at either end.
std::string Trim(const std::string& s);
// Writes all of data to fd, again after a signal; false when a write fails.
bool WriteAll(int fd, const void* data, size_t size);
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Absolute form of a host path, without a trailing slash (the path need not
// exist; "." and ".." are folded).
std::string AbsolutePath(const std::string& path);

}  // namespace sysx
