// zelmorctl check, like nginx -t: reads the monitor directory without
// starting anything and lists every problem as "<file>:<line>: <message>"
// (line 0 when the problem has none): the registry WebList.ini
// (registry_check.h), then the settings and handler registries of each
// site that can be served (a port, a folder) as the server program itself
// reads them, by running
// "<monitor dir>/website --check <site folder> <monitor dir> <instance folder>",
// which prints its problems in the same form and exits 1 when it found any.
// The caller's thread.
#pragma once

#include <string>
#include <vector>

#include "monitor/monitor_paths.h"

namespace zelmor::ctl {

// How long the server program may take to check one site, and how much it
// may say: a check reads a few small files; more means something is wrong.
inline constexpr int kSiteCheckTimeoutMs = 30000;
inline constexpr size_t kMaxSiteCheckOutput = 1024 * 1024;

struct CheckReport {
  std::vector<std::string> problems;  // UTF-8 lines, without their LF
  int sites = 0;                      // sites whose settings were checked
};

CheckReport CheckDirectory(const monitor::MonitorPaths& paths);

}  // namespace zelmor::ctl
