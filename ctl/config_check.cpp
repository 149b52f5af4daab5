#include "ctl/config_check.h"

#include <algorithm>

#include "common/text.h"
#include "monitor/registry.h"
#include "monitor/registry_check.h"
#include "platform/files/files.h"
#include "platform/system/captured_run.h"
#include "platform/text/text_codec.h"

namespace zelmor::ctl {

namespace {

// Exit codes of website --check.
constexpr int kCheckClean = 0;
constexpr int kCheckProblems = 1;

std::string Line(const std::string& file, int line, std::string_view message) {
  return platform::Gb18030ToUtf8(file) + ":" + std::to_string(line) + ": " +
         platform::Gb18030ToUtf8(message);
}

}  // namespace

CheckReport CheckDirectory(const monitor::MonitorPaths& paths) {
  CheckReport report;
  for (const monitor::RegistryProblem& problem : monitor::CheckRegistry(paths))
    report.problems.push_back(Line(problem.file, problem.line, problem.message));

  const std::string program = paths.WebsiteProgram();
  monitor::SiteTable sites = monitor::LoadSites(paths);
  if (!sites.empty() && !platform::PathExists(program)) {
    report.problems.push_back(
        Line(program, 0, "the server program is missing: no site's settings were checked"));
    return report;
  }
  for (const monitor::SiteRecord& site : sites) {
    // Said above: an id with no instance folder; a site without a folder.
    // A site on port 0 is registered but never served: its settings are
    // read by nobody.
    if (!monitor::IsSafeId(site.id) || site.source.empty() || site.port == 0) continue;
    platform::CapturedRun run =
        platform::RunCaptured({program, "--check", site.source, paths.directory(),
                               paths.InstanceFolder(site.id)},
                              kMaxSiteCheckOutput, kSiteCheckTimeoutMs);
    ++report.sites;
    std::string who = "the check of " + site.id;
    if (!run.started) {
      report.problems.push_back(Line(program, 0, who + " did not run: " + run.error));
    } else if (run.timed_out || run.cut) {
      report.problems.push_back(Line(program, 0, who + (run.timed_out ? " took too long"
                                                                      : " said too much") +
                                                     ": it was ended"));
    } else if (run.exit_code != kCheckClean && run.exit_code != kCheckProblems) {
      report.problems.push_back(
          Line(program, 0, who + " ended with status " + std::to_string(run.exit_code)));
    }
    // The shared files of the monitor directory are every site's: their
    // problems are said once.
    for (std::string& line : Split(run.output, "\n", true))
      if (!line.empty() && std::find(report.problems.begin(), report.problems.end(), line) ==
                               report.problems.end())
        report.problems.push_back(std::move(line));
  }
  return report;
}

}  // namespace zelmor::ctl
