// Test-only: a server directory for handler calls in a temporary folder,
// made this process's directories for one test. It has Tmp, DLL with a copy
// of the test handler library, status texts for 200 and 500, a 500 page
// that shows only its Detail field, an instance folder and a site folder.
// The process's directories are cleared again when the object goes away.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"

namespace zelmor::testing {

// The folder the handler libraries are built into.
inline std::string BuiltLibraryFolder() {
  const char* dir = std::getenv("ZELMOR_LIB_DIR");
  return dir ? dir : "build/lib";
}

class ServerDirs {
 public:
  ServerDirs() {
    for (const char* folder : {"Tmp", "DLL", "WebsiteSettings", "instance", "site"})
      platform::CreateDirectory(dir_.File(folder));
    dir_.Write("status.ini", "[default]\n200=OK\n500=Internal Server Error\n");
    dir_.Write("WebsiteSettings/500.shtml", "<!-- Detail -->");
    AddLibrary("test_handler.so", "test_handler.so");
    ProcessState& process = Process();
    process.ServerDirectory = dir_.path();
    process.InstanceFolder = dir_.File("instance");
    process.SiteDirectory = dir_.File("site");
  }
  ~ServerDirs() {
    ProcessState& process = Process();
    process.ServerDirectory.clear();
    process.InstanceFolder.clear();
    process.SiteDirectory.clear();
    process.ApiTable.clear();
    process.ApiRegistry.reset();
  }
  ServerDirs(const ServerDirs&) = delete;
  ServerDirs& operator=(const ServerDirs&) = delete;

  bool ok() const { return dir_.ok() && platform::FileSize(dir_.File("DLL/test_handler.so")) > 0; }
  const TempDir& dir() const { return dir_; }
  std::string Tmp() const { return dir_.File("Tmp"); }

  // Copies built library `built` into DLL under `name`.
  bool AddLibrary(std::string_view built, std::string_view name) const {
    return platform::CopyFile(BuiltLibraryFolder() + "/" + std::string(built),
                              dir_.File("DLL/" + std::string(name)), /*replace=*/true);
  }

  // Writes a registry file into the instance folder; returns its path.
  std::string WriteRegistry(std::string_view name, std::string_view xml) const {
    return dir_.Write("instance/" + std::string(name), xml);
  }

 private:
  TempDir dir_;
};

}  // namespace zelmor::testing
