// The health watch: every CheckInterval seconds one pass over the sites
// restarts those whose instance hung (its heartbeat file beat.log is more
// than 60 s old) or vanished (no process runs its image), and reports each
// restart in a balloon. Closed sites are left alone; a healthy site's status
// is never touched. The interval counts from the end of a pass (the timer is
// stopped while a pass runs). Also the menu command that sets the interval.
// Window thread only.
#pragma once

#include <functional>
#include <memory>

#include "monitor/instances.h"
#include "monitor/monitor_paths.h"
#include "monitor/ports.h"
#include "monitor/site_table.h"

namespace zelmor::monitor {

// A heartbeat older than this (whole seconds) means the instance hung.
inline constexpr int64_t kStaleHeartbeatSeconds = 60;
// How long the recovery balloons stay.
inline constexpr int kRecoveredBalloonMs = 15000;
inline constexpr int kFailedBalloonMs = 30000;

class HealthWatch {
 public:
  struct Ports {
    Processes& processes;
    Clock& clock;
    Timers& timers;
    Balloons& balloons;
    Dialogs& dialogs;
  };

  HealthWatch(const MonitorPaths& paths, SiteTable& sites, InstanceControl& instances, Ports ports);

  // Sets the pass timer to `seconds` (1..3600).
  void Start(int seconds);
  int check_interval() const { return check_interval_; }
  const Timer& timer() const { return *timer_; }

  // One pass; run by the timer.
  void RunPass();

  // "&I.服务器检测时间间隔": asks for a new interval; a value of 1 to 3600
  // is used at once and stored, anything else is refused with a message.
  void AskInterval();

  // Runs after each pass (the main window steps its address display).
  std::function<void()> after_pass;
  // Runs after a site's status changed.
  std::function<void(int row)> status_changed;

 private:
  bool IsHealthy(const SiteRecord& site, const std::vector<std::string>& running);

  const MonitorPaths& paths_;
  SiteTable& sites_;
  InstanceControl& instances_;
  Ports ports_;
  int check_interval_ = 5;
  std::unique_ptr<Timer> timer_;
};

}  // namespace zelmor::monitor
