#include "manager/system_actions.h"

#include <vector>

#include "manager/run_parameters.h"
#include "manager/unzip.h"
#include "platform/files.h"
#include "platform/process.h"

namespace zelmor::manager {

bool SystemActions::SetAttributes(const std::string& file, int attributes) {
  return platform::SetAttributes(file, attributes);
}

bool SystemActions::DeleteFile(const std::string& file) { return platform::DeleteFile(file); }

void SystemActions::Run(const std::string& program, const std::string& parameters) {
  if (program.empty()) return;
  if (platform::IsDirectory(program)) {
    platform::OpenWithDesktop(program);
    return;
  }
  std::vector<std::string> argv{program};
  for (std::string& parameter : SplitRunParameters(parameters))
    argv.push_back(std::move(parameter));
  if (platform::StartDetachedProcess(argv) != -1) return;
  // Not a program: a document is opened the way the desktop opens it.
  if (platform::PathExists(program)) platform::OpenWithDesktop(program);
}

UnzipResult SystemActions::Unzip(const std::string& archive, const std::string& destination) {
  return manager::Unzip(archive, destination);
}

}  // namespace zelmor::manager
