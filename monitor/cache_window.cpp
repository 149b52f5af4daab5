/*
 * Backs the cache window. Open loads the automatic-cleaning flags and schedule values from
 * Websys.ini, the selected site's flag from WebList, and both buttons from the job states
 * CacheMaintenance keeps. The selection is a row into the site table, checked against its size on
 * every use, so a stale row yields no site. Flag changes are written at once; schedule edits stay
 * in schedules until SaveChanges writes them, replacing any value out of range, and hands them to
 * CacheMaintenance.
 */
#include "monitor/cache_window.h"

#include <algorithm>

#include "monitor/registry.h"
#include "monitor/texts.h"
#include "platform/formats/ini_profile.h"

namespace zelmor::monitor {

namespace {

// A positive state is a running job's number, so the button is disabled; zero or below enables
// cleaning.
CacheButton ButtonFor(int state) {
  return state > 0 ? CacheButton{std::string(text::kPleaseWaitButton), false}
                   : CacheButton{std::string(text::kCleanNowButton), true};
}

// Clamps in 64 bits before narrowing, so a number beyond int range, such as 99999999999, becomes
// the high limit.
int Within(int64_t value, int low, int high) {
  return static_cast<int>(std::clamp<int64_t>(value, low, high));
}

// "保存更改" replaces a value outside its range by `replacement`.
int OrReplacement(int value, int low, int high, int replacement) {
  return value < low || value > high ? replacement : value;
}

}  // namespace

CacheWindow::CacheWindow(const MonitorPaths& paths, SiteTable& sites, CacheMaintenance& cache,
                         Dialogs& dialogs)
    : paths_(paths), sites_(sites), cache_(cache), dialogs_(dialogs) {}

void CacheWindow::Open() {
  const std::string websys = paths_.Websys();
  global_auto_ = ReadFlag(websys, kCacheSection, kAutoGlobalCleaningKey, "1");
  global_button_ = ButtonFor(cache_.global_state());
  default_local_ = ReadFlag(websys, kCacheSection, kDefaultLocalCleaningKey, "1");
  site_items_.clear();
  for (const SiteRecord& site : sites_) site_items_.push_back(NameAndId(site));
  // An empty table leaves no selection, and ApplySelectionRule then keeps the local flag and
  // button as they were.
  selected_ = site_items_.empty() ? -1 : 0;
  ApplySelectionRule();
  schedules.after_started = ReadFlag(websys, kCacheSection, kClearAfterStartedKey, "1");
  // The same defaults and limits CacheMaintenance uses for its timers: 5 s, 720 minutes, 00:00.
  schedules.delay_seconds = Within(ReadNumber(websys, kCacheSection, kAfterStartedValueKey, "5"),
                                   kMinAfterStarted, kMaxAfterStarted);
  schedules.after_interval = ReadFlag(websys, kCacheSection, kClearAfterIntervalKey, "0");
  schedules.interval_minutes =
      Within(ReadNumber(websys, kCacheSection, kAfterIntervalValueKey, "720"), kMinAfterInterval,
             kMaxAfterInterval);
  schedules.at_time = ReadFlag(websys, kCacheSection, kClearAtTimeKey, "0");
  schedules.hour = Within(ReadNumber(websys, kCacheSection, kAtTimeValue1Key, "0"), 0, kMaxHour);
  schedules.minute =
      Within(ReadNumber(websys, kCacheSection, kAtTimeValue2Key, "0"), 0, kMaxMinute);
  ApplyCaptionRule();
}

// The row may be -1 or past the end once sites are removed; either gives null.
const SiteRecord* CacheWindow::SelectedSite() const {
  if (selected_ < 0 || selected_ >= static_cast<int>(sites_.size())) return nullptr;
  return &sites_[static_cast<size_t>(selected_)];
}

void CacheWindow::ApplySelectionRule() {
  const SiteRecord* site = SelectedSite();
  if (site == nullptr) return;
  // The site's own flag, under its id, falling back to the window's default for local cleaning.
  local_auto_ = ReadFlag(paths_.WebList(), site->id, kAutoCleaningKey, default_local_ ? "1" : "0");
  local_button_ = ButtonFor(site->clean_state);
}

void CacheWindow::ApplyCaptionRule() {
  // Uses the boxes as ticked now, saved or not.
  bool any = schedules.after_started || schedules.after_interval || schedules.at_time;
  auto_box_caption_ = any ? text::kAutoCleanBox : text::kAutoCleanBoxInactive;
}

void CacheWindow::SetGlobalAuto(bool on) {
  global_auto_ = on;
  WriteFlag(paths_.Websys(), kCacheSection, kAutoGlobalCleaningKey, on);
}

// Removing the key makes the read fall back to "1".
void CacheWindow::ResetGlobalAuto() {
  platform::WriteProfileString(paths_.Websys(), kCacheSection, kAutoGlobalCleaningKey,
                               std::nullopt);
  global_auto_ = ReadFlag(paths_.Websys(), kCacheSection, kAutoGlobalCleaningKey, "1");
}

// The button is disabled before the check; a global job already running only brings the busy
// dialog.
void CacheWindow::CleanGlobalNow() {
  global_button_ = {std::string(text::kPleaseWaitButton), false};
  if (cache_.global_state() <= 0) {
    cache_.StartGlobalJob();
    return;
  }
  dialogs_.Show(
      {.title = std::string(text::kGlobalCacheTitle), .text = std::string(text::kCacheBusyText)});
}

void CacheWindow::Select(int index) {
  selected_ = index;
  ApplySelectionRule();
}

void CacheWindow::SetLocalAuto(bool on) {
  const SiteRecord* site = SelectedSite();
  if (site == nullptr) return;
  local_auto_ = on;
  WriteFlag(paths_.WebList(), site->id, kAutoCleaningKey, on);
}

void CacheWindow::ResetLocalAuto() {
  const SiteRecord* site = SelectedSite();
  if (site == nullptr) return;
  platform::WriteProfileString(paths_.WebList(), site->id, kAutoCleaningKey, std::nullopt);
  ApplySelectionRule();
}

void CacheWindow::CleanLocalNow() {
  const SiteRecord* site = SelectedSite();
  if (site == nullptr) return;
  local_button_ = {std::string(text::kPleaseWaitButton), false};
  // Passes the row, but CacheMaintenance then tracks the job by its number, so later row changes
  // do not matter.
  if (site->clean_state < 1) {
    cache_.StartLocalJob(selected_);
    return;
  }
  dialogs_.Show({.title = site->name + std::string(text::kLocalCacheTitleSuffix),
                 .text = std::string(text::kCacheBusyText)});
}

// The selected site's flag may rest on this default, so it is read again.
void CacheWindow::SetDefaultLocal(bool on) {
  default_local_ = on;
  WriteFlag(paths_.Websys(), kCacheSection, kDefaultLocalCleaningKey, on);
  ApplySelectionRule();
}

void CacheWindow::ScheduleBoxClicked() { ApplyCaptionRule(); }

// The post-start delay is stored for the next start but not passed to ApplySchedules.
void CacheWindow::SaveChanges() {
  const std::string websys = paths_.Websys();
  CacheSchedules& s = schedules;
  WriteFlag(websys, kCacheSection, kClearAfterStartedKey, s.after_started);
  s.delay_seconds =
      OrReplacement(s.delay_seconds, kMinAfterStarted, kMaxAfterStarted, kMaxAfterStarted);
  WriteNumber(websys, kCacheSection, kAfterStartedValueKey, s.delay_seconds);
  WriteFlag(websys, kCacheSection, kClearAfterIntervalKey, s.after_interval);
  s.interval_minutes =
      OrReplacement(s.interval_minutes, kMinAfterInterval, kMaxAfterInterval, kMaxAfterInterval);
  WriteNumber(websys, kCacheSection, kAfterIntervalValueKey, s.interval_minutes);
  WriteFlag(websys, kCacheSection, kClearAtTimeKey, s.at_time);
  // An hour of 25 or a minute of -1 is stored as 23 or 59.
  s.hour = OrReplacement(s.hour, 0, kMaxHour, kMaxHour);
  s.minute = OrReplacement(s.minute, 0, kMaxMinute, kMaxMinute);
  WriteNumber(websys, kCacheSection, kAtTimeValue1Key, s.hour);
  WriteNumber(websys, kCacheSection, kAtTimeValue2Key, s.minute);
  cache_.ApplySchedules(s.after_interval, s.interval_minutes, s.at_time, {s.hour, s.minute});
  dialogs_.Show(
      {.title = std::string(platform::kDefaultMessageTitle),
       .text = std::string(text::kScheduleGroup) + std::string(text::kSavedChangesSuffix)});
}

// Called after a job ended, when its state is no longer a job number.
void CacheWindow::JobEnded() { UpdateButtons(); }

void CacheWindow::UpdateButtons() {
  global_button_ = ButtonFor(cache_.global_state());
  if (const SiteRecord* site = SelectedSite()) local_button_ = ButtonFor(site->clean_state);
}

}  // namespace zelmor::monitor
