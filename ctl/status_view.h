// How zelmorctl shows status: a table for people, aligned in columns (a
// Chinese character takes two), or a JSON array for scripts and monitoring.
// Texts in: program text (GB18030); out: UTF-8. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/control_protocol.h"

namespace zelmor::ctl {

// ID NAME PORT STATE PID UPTIME RESTARTS LAST RECOVERY, one line per site,
// "-" where there is nothing to show.
std::string StatusTable(const std::vector<monitor::SiteState>& sites);

// [{"id": ..., "name": ..., "port": 8080, "source": ..., "autorun": true,
//   "state": "running", "pid": 4242 or null, "uptime": seconds or null,
//   "restarts": 0, "last_recovery": null or {"time": ..., "reason": ...}}]
std::string StatusJson(const std::vector<monitor::SiteState>& sites);

// "45s", "12m03s", "3h04m", "2d03h"; "-" for a negative time (unknown).
std::string DurationText(int64_t seconds);

// The columns a UTF-8 text takes on a terminal: wide (East Asian) characters
// two, others one.
int DisplayWidth(std::string_view utf8);

}  // namespace zelmor::ctl
