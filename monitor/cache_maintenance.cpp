/*
 * Schedules cache cleaning and starts it through CacheJobs. Three timers created in the
 * constructor drive it: one fires once after start, one repeats at an interval, and one ticks to
 * compare the local clock with a configured hour and minute. Each can lead to
 * RunAutomaticCleaning, which stamps the time in the sys log and starts the global job and a job
 * for each idle site. JobEnded, called on the window thread, hands the filled report to cleaned
 * and marks the job's owner finished. GuardDisk starts the same kind of run when free disk space
 * drops below a configured percentage, and warns with a balloon.
 */
#include "monitor/cache_maintenance.h"

#include <algorithm>
#include <charconv>

#include "common/date_time.h"
#include "monitor/registry.h"
#include "monitor/texts.h"
#include "platform/formats/ini_profile.h"

namespace zelmor::monitor {

namespace {

int64_t Clamp(int64_t value, int64_t low, int64_t high) { return std::clamp(value, low, high); }

// Reads the number at `text`, up to `max_digits` digits, and the separator
// after it (none after the last field).
bool ReadField(std::string_view& text, int max_digits, char separator, int& value) {
  // Stops at the first non-digit or at max_digits. With "12345/" and a limit of 4 it reads 1234,
  // then fails because '5' is not the separator.
  size_t digits = 0;
  while (digits < text.size() && digits < static_cast<size_t>(max_digits) && text[digits] >= '0' &&
         text[digits] <= '9')
    ++digits;
  if (digits == 0) return false;
  // Only 1 to 4 digits reach from_chars, so it cannot fail or overflow an int.
  std::from_chars(text.data(), text.data() + digits, value);
  text.remove_prefix(digits);
  // The last field must use up the text, so anything trailing makes the stamp invalid.
  if (separator == '\0') return text.empty();
  if (text.empty() || text.front() != separator) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::string_view CleanTriggerText(CleanTrigger trigger) {
  switch (trigger) {
    case CleanTrigger::kByHand:
      return "by hand";
    case CleanTrigger::kByOperator:
      return "by the operator";
    case CleanTrigger::kAfterStart:
      return "after start";
    case CleanTrigger::kInterval:
      return "interval";
    case CleanTrigger::kDaily:
      return "daily";
    case CleanTrigger::kDiskGuard:
      return "disk guard";
  }
  // Reached only by a value outside the enum.
  return "";
}

// Parses year/month/day hour:minute:second. Fields may be shorter than their maximum width, so
// "1/2/3 4:05:06" is accepted.
std::optional<platform::DateTime> ParseStampText(std::string_view text) {
  platform::DateTime time;
  if (!ReadField(text, 4, '/', time.year) || !ReadField(text, 2, '/', time.month) ||
      !ReadField(text, 2, ' ', time.day) || !ReadField(text, 2, ':', time.hour) ||
      !ReadField(text, 2, ':', time.minute) || !ReadField(text, 2, '\0', time.second))
    return std::nullopt;
  // Each field is range-checked on its own.
  if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 || time.hour > 23 ||
      time.minute > 59 || time.second > 59)
    return std::nullopt;
  return time;
}

CacheMaintenance::CacheMaintenance(const MonitorPaths& paths, SiteTable& sites, Ports ports)
    : paths_(paths),
      sites_(sites),
      ports_(ports),
      jobs_(ports.workers, ports.window_thread),
      start_timer_(ports.timers.Create([this] {
        // Setting an interval of 0 stops the start timer, which makes the after-start cleaning
        // happen once.
        start_timer_->SetInterval(0);
        RunAutomaticCleaning(CleanTrigger::kAfterStart);
      })),
      interval_timer_(
          ports.timers.Create([this] { RunAutomaticCleaning(CleanTrigger::kInterval); })),
      clock_timer_(ports.timers.Create([this] { CheckCleanClock(); })) {}

// Reads the websys settings. The defaults are after-start on at 5 seconds, interval off at 720
// minutes, and time off at 0:00. Example: 720 minutes becomes 720 × 60000 = 43,200,000 ms.
void CacheMaintenance::StartSchedules() {
  const std::string websys = paths_.Websys();
  if (ReadFlag(websys, kCacheSection, kClearAfterStartedKey, "1")) {
    int64_t seconds = ReadNumber(websys, kCacheSection, kAfterStartedValueKey, "5");
    start_timer_->SetInterval(
        static_cast<int>(Clamp(seconds, kMinAfterStarted, kMaxAfterStarted) * 1000));
  }
  if (ReadFlag(websys, kCacheSection, kClearAfterIntervalKey, "0")) {
    int64_t minutes = ReadNumber(websys, kCacheSection, kAfterIntervalValueKey, "720");
    interval_timer_->SetInterval(
        static_cast<int>(Clamp(minutes, kMinAfterInterval, kMaxAfterInterval) * 60000));
  }
  if (ReadFlag(websys, kCacheSection, kClearAtTimeKey, "0")) {
    // As read: an hour or minute out of range never matches the clock.
    clean_clock_.hour = static_cast<int>(
        Clamp(ReadNumber(websys, kCacheSection, kAtTimeValue1Key, "0"), -1, kMaxHour + 1));
    clean_clock_.minute = static_cast<int>(
        Clamp(ReadNumber(websys, kCacheSection, kAtTimeValue2Key, "0"), -1, kMaxMinute + 1));
    clock_timer_->SetInterval(kClockTickMs);
  }
}

// Replaces the schedules. The start timer is always turned off, the interval is clamped or
// stopped, and the clock is taken as given.
void CacheMaintenance::ApplySchedules(bool after_interval, int interval_minutes, bool at_time,
                                      CleanClock clock) {
  start_timer_->SetInterval(0);
  interval_timer_->SetInterval(
      after_interval
          ? static_cast<int>(Clamp(interval_minutes, kMinAfterInterval, kMaxAfterInterval) * 60000)
          : 0);
  clean_clock_ = clock;
  clock_timer_->SetInterval(at_time ? kClockTickMs : 0);
}

void CacheMaintenance::StartGlobalJob(CleanTrigger trigger) {
  // The positive job number marks the global job as running. running_ keeps the report to fill in
  // when it ends.
  global_state_ =
      jobs_.Start(CacheJobs::Kind::kGlobal, paths_.GlobalCache(),
                  [this](int job, CleanStats stats) { JobEnded(CacheJobs::Kind::kGlobal, job, stats); });
  running_[global_state_] = {std::nullopt, trigger, {}};
}

void CacheMaintenance::StartLocalJob(int row, CleanTrigger trigger) {
  SiteRecord& site = sites_[static_cast<size_t>(row)];
  // An id that cannot name a folder has no cache of its own; its job ends at once.
  std::string root = IsSafeId(site.id) ? paths_.LocalCache(site.id) : std::string();
  // The site's clean_state holds its running job number until JobEnded resets it.
  site.clean_state =
      jobs_.Start(CacheJobs::Kind::kLocal, std::move(root),
                  [this](int job, CleanStats stats) { JobEnded(CacheJobs::Kind::kLocal, job, stats); });
  running_[site.clean_state] = {site, trigger, {}};
}

// A job not found in running_ still clears its owner's state and triggers job_ended. Erasing it
// from guard_jobs_ lets GuardDisk run again once every guard job has ended.
void CacheMaintenance::JobEnded(CacheJobs::Kind kind, int job, CleanStats stats) {
  std::erase(guard_jobs_, job);
  if (auto it = running_.find(job); it != running_.end()) {
    CleaningReport report = std::move(it->second);
    running_.erase(it);
    report.stats = stats;
    if (cleaned) cleaned(report);
  }
  if (kind == CacheJobs::Kind::kGlobal) {
    // Only a matching state is reset, so a newer job number is left alone.
    if (global_state_ == job) global_state_ = kCleanFinished;
  } else {
    for (SiteRecord& site : sites_)
      if (site.clean_state == job) site.clean_state = kCleanFinished;
  }
  if (job_ended) job_ended();
}

// The quoted stamp is written before any job starts; CheckCleanClock reads it back. Only sites
// that never ran or have finished get a job. The returned list holds the numbers of the jobs
// actually started.
std::vector<int> CacheMaintenance::CleanAsAutomaticRun(bool global, CleanTrigger trigger) {
  std::vector<int> started;
  std::string stamp = "\"";
  stamp += StampText(ports_.clock.LocalNow());
  stamp += '"';
  platform::WriteProfileString(paths_.SysLog(), kCacheSection, kLastAutoOperationKey, stamp);
  if (global && global_state_ <= 0) {
    StartGlobalJob(trigger);
    started.push_back(global_state_);
  }
  for (size_t row = 0; row < sites_.size(); ++row) {
    int state = sites_[row].clean_state;
    if (state != kCleanNeverRun && state != kCleanFinished) continue;
    StartLocalJob(static_cast<int>(row), trigger);
    started.push_back(sites_[row].clean_state);
  }
  return started;
}

void CacheMaintenance::RunAutomaticCleaning(CleanTrigger trigger) {
  // After the flag once reads off, kCleanExcluded makes every later call return here, site jobs
  // included, until global_state_ changes.
  if (global_state_ > 0 || global_state_ == kCleanExcluded) return;
  bool global = ReadFlag(paths_.Websys(), kCacheSection, kAutoGlobalCleaningKey, "1");
  if (!global) global_state_ = kCleanExcluded;
  CleanAsAutomaticRun(global, trigger);
}

void CacheMaintenance::GuardDisk() {
  int64_t min_percent = ReadNumber(paths_.Websys(), kCacheSection, kMinFreeDiskPercentKey,
                                   std::to_string(kDefaultMinFreeDiskPercent));
  // Nothing happens when the setting is 0 or less, or while jobs of the last guard run are still
  // pending.
  if (min_percent <= 0 || !guard_jobs_.empty()) return;
  // Before the first site ran there is no Pool yet; it will be made here.
  auto space = ports_.disks.Query(paths_.Pool());
  // Falls back to the monitor's own folder when Pool cannot be queried.
  if (!space) space = ports_.disks.Query(paths_.directory());
  if (!space || space->total_bytes == 0) return;
  long double share = static_cast<long double>(space->available_bytes) * 100 /
                      static_cast<long double>(space->total_bytes);
  long double floor_share = static_cast<long double>(min_percent);
  // Example: 15 of 100 GB free gives a share of 15. With a minimum of 20 the guard fires. It
  // rearms only after the share climbs to 20 plus kDiskGuardRearmPoints, and until then repeats
  // only every kDiskGuardRepeatSeconds.
  if (share >= floor_share + kDiskGuardRearmPoints) guard_armed_ = true;
  if (share >= floor_share) return;
  // Still short since the last run: only the reminder. A clock set back
  // counts as the reminder being due, so it can never silence the guard.
  int64_t now = ports_.clock.Now();
  if (!guard_armed_ && now >= guard_fired_at_ && now - guard_fired_at_ < kDiskGuardRepeatSeconds)
    return;
  guard_armed_ = false;
  guard_fired_at_ = now;
  // The share is truncated, so 14.9 shows as 14.
  int free_percent = static_cast<int>(share);
  // A minimum above 100 is shown as 100.
  int shown_min = static_cast<int>(std::min<int64_t>(min_percent, 100));
  if (disk_low) disk_low(free_percent, shown_min);
  ports_.balloons.Show({.title = std::string(text::kDiskLowTitle),
                        .text = std::string(text::kDiskLowText1) + std::to_string(free_percent) +
                                std::string(text::kDiskLowText2) + std::to_string(shown_min) +
                                std::string(text::kDiskLowText3),
                        .icon = platform::MessageIcon::kWarning,
                        .milliseconds = kDiskLowBalloonMs});
  // If every job was already running, the list is empty and the next call may fire again, subject
  // to the rearm and repeat checks.
  guard_jobs_ = CleanAsAutomaticRun(true, CleanTrigger::kDiskGuard);
}

// Runs at most once in a matching minute. The last automatic stamp from any trigger is compared
// down to the minute, so a run already made in that minute suppresses this one.
void CacheMaintenance::CheckCleanClock() {
  platform::DateTime now = ports_.clock.LocalNow();
  if (now.hour != clean_clock_.hour || now.minute != clean_clock_.minute) return;
  auto last = ParseStampText(
      platform::ReadProfileString(paths_.SysLog(), kCacheSection, kLastAutoOperationKey, ""));
  if (last && last->year == now.year && last->month == now.month && last->day == now.day &&
      last->hour == now.hour && last->minute == now.minute)
    return;
  RunAutomaticCleaning(CleanTrigger::kDaily);
}

// After this, no job report reaches JobEnded.
void CacheMaintenance::StopAllJobs() { jobs_.StopAll(); }

}  // namespace zelmor::monitor
