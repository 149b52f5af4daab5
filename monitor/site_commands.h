// Adding, changing and removing a site by command (zelmorctl add, set and
// remove), with or without a running monitor: the site editor does the work,
// so its rules, its messages and what it writes are the same (one port per
// site, the registry templates copied into a new instance folder, the
// welcome page, the registry saved). A command line adds the limits the
// editor's fields keep as one types (id and name lengths, a port of digits
// only) and one rule of its own: the site folder must exist already (the
// editor would make it; a typing mistake would then serve an empty folder).
// The libs question is answered No. What is done is written to the
// supervision log ("site added", "site changed", "site removed", each "by
// the operator"). A refusal writes nothing and says why: the editor's title
// and text, or the command's own text. Texts are program text (GB18030).
// The caller's thread; the table is the caller's.
#pragma once

#include <string>
#include <string_view>

#include "monitor/control_protocol.h"
#include "monitor/monitor_paths.h"
#include "monitor/site_table.h"
#include "monitor/supervision_log.h"

namespace zelmor::monitor {

// Each returns "" when done, otherwise why nothing was done.
std::string AddSite(const MonitorPaths& paths, SiteTable& sites, std::string_view id,
                    const SiteOptions& options, SupervisionLog& log);
// The fields not in `options` keep their values; the site becomes Closed,
// as a save in the editor makes it.
std::string ChangeSite(const MonitorPaths& paths, SiteTable& sites, int row,
                       const SiteOptions& options, SupervisionLog& log);
// Removing the last site leaves the default site, as the editor does.
std::string RemoveSite(const MonitorPaths& paths, SiteTable& sites, int row,
                       SupervisionLog& log);

inline constexpr std::string_view kByOperator = "by the operator";

// What the log says about a site's settings: "port 8080, folder /srv/a,
// autorun on".
std::string SettingsText(const SiteRecord& site);

}  // namespace zelmor::monitor
