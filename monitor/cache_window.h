// The cache window "缓存清理": the automatic-cleaning boxes of the global
// cache and of each site's cache, the default for new sites, the two
// "立即清除" buttons and the three schedules. Boxes write the settings files
// at once (the running states follow them at the next start); "保存更改"
// writes the schedules and applies them. The view copies the number fields
// in before "保存更改" and shows the state after every action. Window thread
// only.
#pragma once

#include <string>
#include <vector>

#include "monitor/cache_maintenance.h"
#include "monitor/monitor_paths.h"
#include "monitor/ports.h"
#include "monitor/site_table.h"

namespace zelmor::monitor {

// The field widths of the number fields (digits).
inline constexpr int kDelayDigits = 4;
inline constexpr int kIntervalDigits = 5;
inline constexpr int kClockDigits = 2;

struct CacheButton {
  std::string caption;
  bool enabled = true;
  bool operator==(const CacheButton&) const = default;
};

struct CacheSchedules {
  bool after_started = true;
  int delay_seconds = 5;
  bool after_interval = false;
  int interval_minutes = 720;
  bool at_time = false;
  int hour = 0;
  int minute = 0;
  bool operator==(const CacheSchedules&) const = default;
};

class CacheWindow {
 public:
  CacheWindow(const MonitorPaths& paths, SiteTable& sites, CacheMaintenance& cache,
              Dialogs& dialogs);

  // Reads everything the window shows; the first site is selected.
  void Open();

  bool global_auto() const { return global_auto_; }
  const CacheButton& global_button() const { return global_button_; }
  bool default_local() const { return default_local_; }
  const std::vector<std::string>& site_items() const { return site_items_; }
  int selected() const { return selected_; }
  bool local_auto() const { return local_auto_; }
  const CacheButton& local_button() const { return local_button_; }
  // The caption of both "自动清理" boxes.
  const std::string& auto_box_caption() const { return auto_box_caption_; }

  CacheSchedules schedules;  // what the schedule group shows and edits

  void SetGlobalAuto(bool on);
  void ResetGlobalAuto();
  void CleanGlobalNow();
  void Select(int index);
  void SetLocalAuto(bool on);
  void ResetLocalAuto();
  void CleanLocalNow();
  void SetDefaultLocal(bool on);
  // A schedule box was clicked (after `schedules` took the new state).
  void ScheduleBoxClicked();
  // "保存更改".
  void SaveChanges();
  // A job ended: the buttons follow the states.
  void JobEnded();

 private:
  void ApplySelectionRule();
  void ApplyCaptionRule();
  void UpdateButtons();
  const SiteRecord* SelectedSite() const;

  const MonitorPaths& paths_;
  SiteTable& sites_;
  CacheMaintenance& cache_;
  Dialogs& dialogs_;
  bool global_auto_ = true;
  CacheButton global_button_;
  bool default_local_ = true;
  std::vector<std::string> site_items_;
  int selected_ = -1;
  bool local_auto_ = true;
  CacheButton local_button_;
  std::string auto_box_caption_;
};

}  // namespace zelmor::monitor
