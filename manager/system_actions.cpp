#include "manager/system_actions.h"

#include <vector>

#include "manager/run_parameters.h"
#include "manager/unzip.h"
#include "manager/url_scheme.h"
#include "platform/files/files.h"
#include "platform/system/process.h"

namespace zelmor::manager {

bool SystemActions::SetAttributes(const std::string& file, int attributes) {
  return platform::SetAttributes(file, attributes);
}

bool SystemActions::DeleteFile(const std::string& file) { return platform::DeleteFile(file); }

namespace {

// What execve should run: a bare name of an executable file in the working
// directory is started from there, before PATH is searched, as the shell of
// the system the scripts come from does.
std::string ProgramToStart(const std::string& program) {
  if (program.find('/') == std::string::npos && platform::IsExecutableFile(program))
    return "./" + program;
  return program;
}

}  // namespace

void SystemActions::Run(const std::string& program, const std::string& parameters) {
  if (program.empty()) return;
  // A folder, or a URL that names no file here, is opened by the desktop.
  if (platform::IsDirectory(program) ||
      (StartsWithUrlScheme(program) && !platform::PathExists(program))) {
    platform::OpenWithDesktop(program);
    return;
  }
  std::vector<std::string> argv{ProgramToStart(program)};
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
