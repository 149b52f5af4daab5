// Cache maintenance: the job states (the global one and each site's), the
// jobs themselves and the three schedules of automatic runs: once a delay
// after start, every N minutes, and daily at a fixed time (a 25-second
// timer that runs when the hour and minute match, once per minute thanks to
// the stamp every automatic run leaves in SysLog.ini). A local job finds its
// site again by the job number it holds in the site's state, never by row,
// so a site moved or deleted while its job runs is never mistaken for
// another.
//
// The disk guard looks at every health pass: when the file system holding
// Pool falls below MinFreeDiskPercent (Websys.ini, [Cache]) of its space
// free, it cleans at once what an automatic run cleans, whatever the
// schedules say, and says why in a balloon. While the disk stays short (it
// may be filled by something other than our caches) it fires again only
// every kDiskGuardRepeatSeconds; once the free share has climbed back
// kDiskGuardRearmPoints above the floor, the next fall fires at once. One
// such run at a time: the next can only start once every job of the last
// one has ended. Window thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "monitor/cache_jobs.h"
#include "monitor/monitor_paths.h"
#include "monitor/ports.h"
#include "monitor/site_table.h"
#include "platform/system/clock.h"

namespace zelmor::monitor {

// Limits of the schedule values, as the cache window enforces them. Values
// written by hand outside them are brought inside before they become timer
// periods, so no period overflows.
inline constexpr int kMinAfterStarted = 1;
inline constexpr int kMaxAfterStarted = 9999;  // seconds
inline constexpr int kMinAfterInterval = 1;
inline constexpr int kMaxAfterInterval = 20262;  // minutes; x 60000 ms stays below 2^31
inline constexpr int kMaxHour = 23;
inline constexpr int kMaxMinute = 59;
// The fixed-time timer ticks two or three times in every minute.
inline constexpr int kClockTickMs = 25000;
// Below this share of free space (percent) on the disk of Pool the disk
// guard cleans, unless Websys.ini says otherwise (0 switches it off).
inline constexpr int kDefaultMinFreeDiskPercent = 5;
// How long the disk guard's balloon stays (as long as a failed restart's).
inline constexpr int kDiskLowBalloonMs = 30000;
// While the disk stays short after a guard run, the guard fires again (a
// cleaning, a balloon, a log line) at most this often: the caches a busy
// site refills are cleaned again and the operator is reminded, without a
// balloon and a log line at every health pass on a disk that someone else
// filled.
inline constexpr int64_t kDiskGuardRepeatSeconds = 10 * 60;
// A fall below the floor fires at once only after the free share has been
// this many percentage points above it; a disk hovering at the floor would
// otherwise count as falling again at every other pass.
inline constexpr int kDiskGuardRearmPoints = 1;

// What started a cleaning job: the cache window, zelmorctl, or a schedule.
enum class CleanTrigger { kByHand, kByOperator, kAfterStart, kInterval, kDaily, kDiskGuard };
// "by hand", "by the operator", "after start", "interval", "daily", "disk guard".
std::string_view CleanTriggerText(CleanTrigger trigger);

// A job that ended: the global cache (no site) or a site's, what started
// it and what it removed.
struct CleaningReport {
  std::optional<SiteRecord> site;  // as it was when the job started
  CleanTrigger trigger = CleanTrigger::kByHand;
  CleanStats stats;
};

struct CleanClock {
  int hour = 0;
  int minute = 0;
};

// "YYYY/MM/DD hh:mm:ss" read back; nullopt when the text is not one.
std::optional<platform::DateTime> ParseStampText(std::string_view text);

class CacheMaintenance {
 public:
  struct Ports {
    Clock& clock;
    Timers& timers;
    Workers& workers;
    WindowThread& window_thread;
    Balloons& balloons;
    Disks& disks;
  };

  CacheMaintenance(const MonitorPaths& paths, SiteTable& sites, Ports ports);

  int global_state() const { return global_state_; }
  const CleanClock& clean_clock() const { return clean_clock_; }
  const Timer& start_timer() const { return *start_timer_; }
  const Timer& interval_timer() const { return *interval_timer_; }
  const Timer& clock_timer() const { return *clock_timer_; }

  // Start-up: sets the schedules that Websys.ini switches on.
  void StartSchedules();

  // The schedules as "保存更改" stores them: the post-start run is dropped,
  // the interval and fixed-time timers follow their boxes.
  void ApplySchedules(bool after_interval, int interval_minutes, bool at_time, CleanClock clock);

  // Start a job; the state becomes its (positive) number.
  void StartGlobalJob(CleanTrigger trigger = CleanTrigger::kByHand);
  void StartLocalJob(int row, CleanTrigger trigger = CleanTrigger::kByHand);

  // One automatic run: nothing while a global job runs or after automatic
  // global cleaning was found switched off; otherwise the stamp is written,
  // the global cache is cleaned (or marked off) and so is every site's cache
  // that automatic runs may clean.
  void RunAutomaticCleaning(CleanTrigger trigger);
  // The fixed-time timer's tick.
  void CheckCleanClock();

  // The disk guard, at every health pass: cleans at once when the disk of
  // Pool falls short of space and no run of its own is still going; while
  // it stays short, again every kDiskGuardRepeatSeconds.
  void GuardDisk();
  bool disk_guard_running() const { return !guard_jobs_.empty(); }

  // Runs when the disk guard fires, with the free and the set percentage.
  std::function<void(int free_percent, int min_percent)> disk_low;

  // The exit: every running job is stopped.
  void StopAllJobs();

  // Runs on the window thread after a job ended and its state became -1.
  std::function<void()> job_ended;
  // Runs when a job ended, with what it did.
  std::function<void(const CleaningReport& report)> cleaned;

 private:
  void JobEnded(CacheJobs::Kind kind, int job, CleanStats stats);
  // The stamp, then a global job unless one runs, and a local job for each
  // site that automatic runs clean and that has none running. Returns the
  // jobs started.
  std::vector<int> CleanAsAutomaticRun(bool global, CleanTrigger trigger);

  const MonitorPaths& paths_;
  SiteTable& sites_;
  Ports ports_;
  CacheJobs jobs_;
  int global_state_ = kCleanNeverRun;
  CleanClock clean_clock_;
  std::unique_ptr<Timer> start_timer_;
  std::unique_ptr<Timer> interval_timer_;
  std::unique_ptr<Timer> clock_timer_;
  std::vector<int> guard_jobs_;  // the running jobs of the disk guard's run
  // Whether the next pass below the floor fires at once (the disk has not
  // been short yet, or has recovered since), and when the guard last fired.
  bool guard_armed_ = true;
  int64_t guard_fired_at_ = 0;
  std::map<int, CleaningReport> running_;  // by job number, stats still empty
};

}  // namespace zelmor::monitor
