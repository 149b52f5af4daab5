#include "website/operations/check_mode.h"

#include <algorithm>
#include <cstdio>

#include "platform/files/files.h"
#include "platform/text/text_codec.h"
#include "website/core/config_problem.h"
#include "website/core/process_state.h"
#include "website/core/startup_settings.h"
#include "website/extensions/handler_registry.h"
#include "website/operations/settings_check.h"

namespace zelmor {

namespace {

constexpr int kNoProblem = 0;
constexpr int kProblems = 1;
constexpr int kWrongUsage = 2;

// A folder as the site names it: without a trailing "/".
std::string Folder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void CheckFolder(const std::string& folder, std::string_view what, std::string_view consequence,
                 std::vector<ConfigProblem>& problems) {
  if (platform::IsDirectory(folder)) return;
  const std::string state = platform::PathExists(folder) ? " is no folder" : " does not exist";
  problems.push_back({folder, 0, std::string(what) + state + ": " + std::string(consequence)});
}

// Each group in file order, the groups in the order the site reads them.
void Append(std::vector<ConfigProblem> group, std::vector<ConfigProblem>& problems) {
  std::stable_sort(group.begin(), group.end(), [](const ConfigProblem& a, const ConfigProblem& b) {
    return a.path != b.path ? a.path < b.path : a.line < b.line;
  });
  problems.insert(problems.end(), group.begin(), group.end());
}

void Print(const ConfigProblem& problem) {
  const std::string line = platform::Gb18030ToUtf8(problem.path) + ":" +
                           std::to_string(problem.line) + ": " +
                           platform::Gb18030ToUtf8(problem.message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int RunCheck(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::fprintf(stderr, "Usage: %s\n", std::string(kCheckUsage).c_str());
    return kWrongUsage;
  }
  ProcessState& process = Process();
  process.SiteDirectory = Folder(args[0]);
  process.ServerDirectory = Folder(args[1]);
  process.InstanceFolder = Folder(args[2]);

  std::vector<ConfigProblem> problems;
  CheckFolder(process.SiteDirectory, "the site directory", "every request is answered 404",
              problems);
  CheckFolder(process.ServerDirectory, "the server directory",
              "no shared settings, pages or handler libraries", problems);
  Append(CheckGlobalSettings(), problems);
  Append(CheckRestartSettings(), problems);
  Append(CheckHostControl(), problems);
  Append(CheckPostRegistry(process), problems);
  LoadApiTable(process);
  Append(CheckApiRegistry(process), problems);

  for (const ConfigProblem& problem : problems) Print(problem);
  std::fflush(stdout);
  return problems.empty() ? kNoProblem : kProblems;
}

}  // namespace zelmor
