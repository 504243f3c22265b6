// A directory of the test's own under the system's temporary directory,
// made with a name nobody else has (tests of several checkouts run at once
// on one machine) and removed with all it holds at the end, also when the
// test fails.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vtest {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vistorg") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) throw std::runtime_error("cannot make a directory like " + pattern);
    path = name.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Makes a directory inside (with its parents); its path.
  std::string Make(const std::string& relative) const {
    std::filesystem::path p = std::filesystem::path(path) / relative;
    std::filesystem::create_directories(p);
    return p.string();
  }

  std::string path;
};

}  // namespace vtest
