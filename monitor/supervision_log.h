// The supervision log: what the monitor did and why, one line per event,
// appended to MonitorLog/<YYYY-MM-DD>.txt in the monitor directory (UTF-8,
// LF) and written the same to standard error, with or without a display
// (under a service manager it lands in the journal). A line reads
//
//   2024-03-07 05:09:00 recovery A (Shop): process gone
//
// the local time, the event, the site's id and name where there is one,
// and after a colon the reason. Day files older than MonitorLogDays
// (Websys.ini [General], default 30, 0 keeps all) are removed at start and
// after each midnight. A write that fails is dropped: the log never stops
// supervision. Window thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "monitor/monitor_paths.h"
#include "monitor/ports.h"
#include "monitor/site_table.h"

namespace zelmor::monitor {

inline constexpr int kDefaultMonitorLogDays = 30;

class SupervisionLog {
 public:
  SupervisionLog(const MonitorPaths& paths, Clock& clock, Timers& timers);

  // Removes the days past keeping and sets the timer that does it again
  // after each midnight.
  void Start();

  // One line: the event, the site (or none) and the reason (or none). All
  // texts are program text, written as UTF-8.
  void Write(std::string_view event, const SiteRecord* site, std::string_view reason);

  // The day files older than MonitorLogDays go.
  void RemoveOldDays();

  // The outcome of a launch: "site started" and `how` ("by the operator",
  // "at start-up", "by recovery"), or "start failed" with `how` and why.
  void Launched(const SiteRecord& site, bool started, std::string_view how,
                std::string_view failure);

  // Runs after each line is written, with its parts (the monitor keeps each
  // site's history from them).
  std::function<void(std::string_view event, const SiteRecord* site, std::string_view reason)>
      written;
  // Off: lines go to the day file alone (zelmorctl writes its own lines
  // without a monitor, and says on its terminal what it did).
  bool to_standard_error = true;

 private:
  void SetMidnightTimer();

  const MonitorPaths& paths_;
  Clock& clock_;
  std::unique_ptr<Timer> midnight_;
};

}  // namespace zelmor::monitor
