// Checks of the site registry WebList.ini, which a person may edit by hand.
// Whenever the monitor reads it (start-up, reload) and before it starts a
// site by command, an entry that could only run wrong is not started: a
// port outside 1..65535 (0 stays "no port"), a port an earlier site of the
// registry already has (a second site would run, beat and never serve), a
// site folder that does not exist (it would answer 404 to everything). The
// port is read as the profile rules read numbers, from its leading digits;
// a text that is more than a number ("80x83") is said so. zelmorctl check
// lists every such problem of the file, and the ids and names the site
// editor would refuse, each with its line. Texts are program text
// (GB18030). Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/monitor_paths.h"
#include "monitor/site_table.h"

namespace zelmor::monitor {

// The highest TCP port; the site editor's own limit is lower (kMaxPort).
inline constexpr int kMaxTcpPort = 65535;

// Why the site at `row` must not be started, or "" when nothing in the
// registry speaks against it (port 0 and an empty folder are left to the
// launch, which refuses them with its own reasons).
std::string StartRefusal(const SiteTable& sites, std::size_t row);

// For a port text that is more than a number, what it was read as:
// `port "80x83" read as 80`; "" for a plain number (or none at all).
std::string PortTextNote(std::string_view text);

struct RegistryProblem {
  std::string file{};
  int line = 0;  // 0: the problem has no line of its own
  std::string message{};
  bool operator==(const RegistryProblem&) const = default;
};

// Every problem of WebList.ini, in the order of its lines. A missing file
// is none: the monitor starts with the default site.
std::vector<RegistryProblem> CheckRegistry(const MonitorPaths& paths);

}  // namespace zelmor::monitor
