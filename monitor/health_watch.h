// The health watch: every CheckInterval seconds one pass over the sites
// restarts those whose instance hung (its heartbeat file beat.log is more
// than 60 s old, or it left ProbeFailures HTTP probes in a row unanswered)
// or vanished (no process runs its image), and reports each restart in a
// balloon. Closed sites are left alone; a healthy site's status is never
// touched. Also the menu command that sets the interval.
//
// A pass runs in two steps. The first, on the timer's tick, tests the
// heartbeats and the process list, restarts what failed them and hands the
// HTTP probes of the other watched sites (each with its site's token) to a
// worker thread; the window thread goes on meanwhile. The second runs when the worker reports, at
// most the probe timeout later: it counts the answers, restarts the sites
// that stopped answering and ends the pass. The interval counts from the
// end of a pass (the timer is stopped while a pass runs), so passes never
// overlap. Window thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/instances.h"
#include "monitor/monitor_paths.h"
#include "monitor/ports.h"
#include "monitor/site_table.h"
#include "monitor/supervision_log.h"

namespace zelmor::monitor {

// A heartbeat older than this (whole seconds) means the instance hung.
inline constexpr int64_t kStaleHeartbeatSeconds = 60;
// How long the recovery balloons stay.
inline constexpr int kRecoveredBalloonMs = 15000;
inline constexpr int kFailedBalloonMs = 30000;
// How long a site has to answer the probe's HEAD request. A site that
// serves at all answers in milliseconds; two seconds also covers a loaded
// machine.
inline constexpr int kProbeTimeoutMs = 2000;
// Passes in a row without an answer before the site counts as hung, unless
// Websys.ini says otherwise (0 switches the probe off).
inline constexpr int kDefaultProbeFailures = 3;

// Why a watched site is restarted.
struct Trouble {
  enum class Kind { kNone, kProcessGone, kStaleHeartbeat, kUnanswered };
  Kind kind = Kind::kNone;
  int64_t amount = 0;  // the heartbeat's age in seconds, or the probes unanswered
};
// "process gone", "heartbeat 75 s old", "3 probes unanswered".
std::string TroubleText(const Trouble& trouble);

class HealthWatch {
 public:
  struct Ports {
    Processes& processes;
    Clock& clock;
    Timers& timers;
    Balloons& balloons;
    Dialogs& dialogs;
    HttpProbe& probe;
    Workers& workers;
    WindowThread& window_thread;
  };

  HealthWatch(const MonitorPaths& paths, SiteTable& sites, InstanceControl& instances, Ports ports);
  ~HealthWatch();
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  // Sets the pass timer to `seconds` (1..3600).
  void Start(int seconds);
  // The exit: no pass starts or ends any more; a probe still out is ignored.
  void Stop();
  int check_interval() const { return check_interval_; }
  const Timer& timer() const { return *timer_; }
  // True between the two steps of a pass (probes are out).
  bool probing() const { return probing_; }

  // Starts a pass; run by the timer.
  void RunPass();

  // "&I.服务器检测时间间隔": asks for a new interval; a value of 1 to 3600
  // is used at once and stored, anything else is refused with a message.
  void AskInterval();

  // Runs at the end of each pass (the disk guard, the address display).
  std::function<void()> after_pass;
  // Runs after a site's status changed.
  std::function<void(int row)> status_changed;
  // Where recoveries, their causes and outcomes are recorded.
  SupervisionLog* log = nullptr;

 private:
  struct ProbeTarget {
    std::string id;
    int port = 0;
  };

  Trouble Examine(const SiteRecord& site, const std::vector<std::string>& running);
  void Recover(size_t row, const Trouble& trouble);
  void CountAnswers(const std::vector<ProbeTarget>& targets, const std::vector<bool>& answered,
                    int limit);
  void EndPass();

  const MonitorPaths& paths_;
  SiteTable& sites_;
  InstanceControl& instances_;
  Ports ports_;
  int check_interval_ = 5;
  bool probing_ = false;
  bool stopped_ = false;
  // Shared with the probe workers, which may outlive this object: once
  // closed, a worker posts nothing (the window thread may be gone) and a
  // report already posted is dropped.
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace zelmor::monitor
