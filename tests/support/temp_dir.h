// A temporary directory for one test: created under /tmp with mkdtemp,
// removed with everything in it when the object goes away. Helpers write
// files into it through the platform file layer. Test-only; one per test.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/files/files.h"

namespace zelmor::testing {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zelmor_test_XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) platform::RemoveDirectoryTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // The full path of `name` inside the directory.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `bytes` to `name` (replacing) and returns its full path.
  std::string Write(std::string_view name, std::string_view bytes) const {
    std::string full = File(name);
    platform::WriteFile(full, bytes);
    return full;
  }

 private:
  std::string path_;
};

}  // namespace zelmor::testing
