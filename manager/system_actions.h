// The script actions carried out on this machine: attributes and deletion
// through the platform file layer (a read-only file is not deleted),
// programs started without a shell (a bare name is looked for in the
// working directory first, then in PATH; a folder, a URL, or a file that is
// not a program is opened with the desktop's default application instead),
// archives extracted with the limits of unzip.h. Holds no state;
// thread-safe.
#pragma once

#include "manager/script_actions.h"

namespace zelmor::manager {

class SystemActions final : public ScriptActions {
 public:
  bool SetAttributes(const std::string& file, int attributes) override;
  bool DeleteFile(const std::string& file) override;
  void Run(const std::string& program, const std::string& parameters) override;
  UnzipResult Unzip(const std::string& archive, const std::string& destination) override;
};

}  // namespace zelmor::manager
