// zelmorctl log: the supervision log MonitorLog/<YYYY-MM-DD>.txt of the
// monitor directory (UTF-8, one line per event, "2024-03-07 05:09:00
// recovery SHOP (Shop): process gone"), read straight from its files, so it
// works with or without a monitor and takes no lock: the last lines, all or
// those of one site, and the lines appended from then on. The caller's
// thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/monitor_paths.h"

namespace zelmor::ctl {

// How often a followed log is looked at for new lines.
inline constexpr int kFollowPollMs = 250;

// True when the log line names site `id` (UTF-8, without regard to case).
bool LineIsAbout(std::string_view line, std::string_view id);

// The last `count` lines, of site `id` when given, oldest first, each
// without its LF.
std::vector<std::string> LastLogLines(const monitor::MonitorPaths& paths,
                                      const std::optional<std::string>& id, int count);

// Hands each line (of site `id`) appended from now on to `show`, going on
// to the next day's file at midnight, as long as `keep_going` says so; it is
// asked before every look.
void FollowLog(const monitor::MonitorPaths& paths, const std::optional<std::string>& id,
               const std::function<void(std::string_view line)>& show,
               const std::function<bool()>& keep_going);

}  // namespace zelmor::ctl
