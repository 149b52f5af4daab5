// The cache window "缓存清理": the global and local cache groups, the
// default box and the schedule group, a thin view over the CacheWindow
// controller. Boxes and buttons forward to the controller at once; the
// number fields are copied in before "保存更改". Modal over the main window.
// GUI thread only.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QSpinBox>

#include "monitor/cache_window.h"

namespace zelmor::monitor::views {

// The cache window's client area: its designed outer width less the frame.
inline constexpr int kCacheWindowWidth = 392 - 16;
inline constexpr int kCacheWindowHeight = 192;

class CacheDialog : public QDialog {
 public:
  // Shows the window's state as Open() left it, placed over `owner`.
  CacheDialog(CacheWindow& window, QWidget* owner);

  // Shows the controller's state again (a job ended), all but the schedule
  // fields, which may hold what the user has typed and not yet saved.
  void Refresh();

  QCheckBox* global_box() { return global_box_; }
  QPushButton* global_reset() { return global_reset_; }
  QPushButton* global_clean() { return global_clean_; }
  QComboBox* sites() { return sites_; }
  QCheckBox* local_box() { return local_box_; }
  QPushButton* local_reset() { return local_reset_; }
  QPushButton* local_clean() { return local_clean_; }
  QCheckBox* default_box() { return default_box_; }
  QCheckBox* after_started_box() { return after_started_box_; }
  QSpinBox* delay_field() { return delay_field_; }
  QCheckBox* after_interval_box() { return after_interval_box_; }
  QSpinBox* interval_field() { return interval_field_; }
  QCheckBox* at_time_box() { return at_time_box_; }
  QSpinBox* hour_field() { return hour_field_; }
  QSpinBox* minute_field() { return minute_field_; }
  QPushButton* save_button() { return save_button_; }

 private:
  void CreateControls();
  void ConnectControls();
  void TakeSchedules();
  void ShowSchedules();

  CacheWindow& window_;
  QCheckBox* global_box_ = nullptr;
  QPushButton* global_reset_ = nullptr;
  QPushButton* global_clean_ = nullptr;
  QComboBox* sites_ = nullptr;
  QCheckBox* local_box_ = nullptr;
  QPushButton* local_reset_ = nullptr;
  QPushButton* local_clean_ = nullptr;
  QCheckBox* default_box_ = nullptr;
  QCheckBox* after_started_box_ = nullptr;
  QSpinBox* delay_field_ = nullptr;
  QCheckBox* after_interval_box_ = nullptr;
  QSpinBox* interval_field_ = nullptr;
  QCheckBox* at_time_box_ = nullptr;
  QSpinBox* hour_field_ = nullptr;
  QSpinBox* minute_field_ = nullptr;
  QPushButton* save_button_ = nullptr;
};

}  // namespace zelmor::monitor::views
