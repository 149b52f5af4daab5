#include "monitor/views/cache_dialog.h"

#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>

#include "monitor/texts.h"
#include "platform/qt/place_dialog.h"
#include "platform/qt/qt_text.h"

namespace zelmor::monitor::views {

using platform::qt::ToQString;

namespace {

constexpr int kRow = 22;

// The largest value a field of `digits` digits can hold: the field takes
// what can be typed, and "保存更改" brings it into range.
int MaxForDigits(int digits) {
  int max = 1;
  for (int i = 0; i < digits; ++i) max *= 10;
  return max - 1;
}

QSpinBox* NumberField(QWidget* parent, int digits, int x, int y, int w) {
  auto* field = new QSpinBox(parent);
  field->setRange(0, MaxForDigits(digits));
  field->setGeometry(x, y, w, kRow);
  return field;
}

QLabel* Label(QWidget* parent, std::string_view text, int x, int y, int w) {
  auto* label = new QLabel(ToQString(text), parent);
  label->setGeometry(x, y, w, kRow);
  return label;
}

QPushButton* Button(QWidget* parent, std::string_view text, int x, int y, int w) {
  auto* button = new QPushButton(ToQString(text), parent);
  button->setGeometry(x, y, w, kRow + 2);
  button->setAutoDefault(false);
  return button;
}

void SetButton(QPushButton* button, const CacheButton& state) {
  button->setText(ToQString(state.caption));
  button->setEnabled(state.enabled);
}

}  // namespace

CacheDialog::CacheDialog(CacheWindow& window, QWidget* owner) : QDialog(owner), window_(window) {
  setModal(true);
  setWindowTitle(ToQString(text::kCacheTitle));
  CreateControls();
  Refresh();
  ShowSchedules();
  ConnectControls();
  platform::qt::PlaceDialog(this, kCacheWindowWidth, kCacheWindowHeight, owner);
}

void CacheDialog::CreateControls() {
  // Left: the two caches and the default; right: the schedules.
  auto* global = new QGroupBox(ToQString(text::kGlobalGroup), this);
  global->setGeometry(6, 0, 194, 62);
  global_box_ = new QCheckBox(global);
  global_box_->setGeometry(8, 18, 178, 18);
  global_reset_ = Button(global, text::kResetButton, 8, 36, 60);
  global_clean_ = Button(global, text::kCleanNowButton, 72, 36, 114);

  auto* local = new QGroupBox(ToQString(text::kLocalGroup), this);
  local->setGeometry(6, 64, 194, 86);
  sites_ = new QComboBox(local);
  sites_->setGeometry(8, 18, 178, kRow);
  local_box_ = new QCheckBox(local);
  local_box_->setGeometry(8, 42, 178, 18);
  local_reset_ = Button(local, text::kResetButton, 8, 60, 60);
  local_clean_ = Button(local, text::kCleanNowButton, 72, 60, 114);

  default_box_ = new QCheckBox(ToQString(text::kDefaultLocalBox), this);
  default_box_->setGeometry(10, 154, 190, 20);

  auto* schedules = new QGroupBox(ToQString(text::kScheduleGroup), this);
  schedules->setGeometry(206, 0, 164, 160);
  after_started_box_ = new QCheckBox(ToQString(text::kAfterStartedBox), schedules);
  after_started_box_->setGeometry(6, 18, 154, 20);
  Label(schedules, text::kDelayLabel, 20, 39, 76);
  delay_field_ = NumberField(schedules, kDelayDigits, 96, 39, 60);
  after_interval_box_ = new QCheckBox(ToQString(text::kAfterIntervalBox), schedules);
  after_interval_box_->setGeometry(6, 63, 154, 20);
  Label(schedules, text::kIntervalLabel, 20, 84, 76);
  interval_field_ = NumberField(schedules, kIntervalDigits, 96, 84, 60);
  at_time_box_ = new QCheckBox(ToQString(text::kAtTimeBox), schedules);
  at_time_box_->setGeometry(6, 108, 154, 20);
  Label(schedules, text::kTimeLabel, 20, 129, 36);
  hour_field_ = NumberField(schedules, kClockDigits, 54, 129, 40);
  Label(schedules, text::kHourLabel, 96, 129, 14);
  minute_field_ = NumberField(schedules, kClockDigits, 110, 129, 40);
  Label(schedules, text::kMinuteLabel, 152, 129, 12);
  save_button_ = Button(this, text::kSaveChangesButton, 290, 165, 80);
}

void CacheDialog::ConnectControls() {
  connect(global_box_, &QCheckBox::clicked, this, [this](bool on) {
    window_.SetGlobalAuto(on);
    Refresh();
  });
  connect(global_reset_, &QPushButton::clicked, this, [this] {
    window_.ResetGlobalAuto();
    Refresh();
  });
  connect(global_clean_, &QPushButton::clicked, this, [this] {
    window_.CleanGlobalNow();
    Refresh();
  });
  connect(sites_, &QComboBox::currentIndexChanged, this, [this](int index) {
    window_.Select(index);
    Refresh();
  });
  connect(local_box_, &QCheckBox::clicked, this, [this](bool on) {
    window_.SetLocalAuto(on);
    Refresh();
  });
  connect(local_reset_, &QPushButton::clicked, this, [this] {
    window_.ResetLocalAuto();
    Refresh();
  });
  connect(local_clean_, &QPushButton::clicked, this, [this] {
    window_.CleanLocalNow();
    Refresh();
  });
  connect(default_box_, &QCheckBox::clicked, this, [this](bool on) {
    window_.SetDefaultLocal(on);
    Refresh();
  });
  for (QCheckBox* box : {after_started_box_, after_interval_box_, at_time_box_}) {
    connect(box, &QCheckBox::clicked, this, [this] {
      TakeSchedules();
      window_.ScheduleBoxClicked();
      Refresh();
    });
  }
  connect(save_button_, &QPushButton::clicked, this, [this] {
    TakeSchedules();
    window_.SaveChanges();
    ShowSchedules();
    Refresh();
  });
}

void CacheDialog::TakeSchedules() {
  window_.schedules = {
      after_started_box_->isChecked(), delay_field_->value(),     after_interval_box_->isChecked(),
      interval_field_->value(),        at_time_box_->isChecked(), hour_field_->value(),
      minute_field_->value()};
}

void CacheDialog::Refresh() {
  global_box_->setChecked(window_.global_auto());
  global_box_->setText(ToQString(window_.auto_box_caption()));
  SetButton(global_clean_, window_.global_button());
  {
    QSignalBlocker quiet(sites_);
    if (sites_->count() != static_cast<int>(window_.site_items().size())) {
      sites_->clear();
      for (const std::string& item : window_.site_items()) sites_->addItem(ToQString(item));
    }
    sites_->setCurrentIndex(window_.selected());
  }
  local_box_->setChecked(window_.local_auto());
  local_box_->setText(ToQString(window_.auto_box_caption()));
  SetButton(local_clean_, window_.local_button());
  default_box_->setChecked(window_.default_local());
}

void CacheDialog::ShowSchedules() {
  const CacheSchedules& s = window_.schedules;
  after_started_box_->setChecked(s.after_started);
  delay_field_->setValue(s.delay_seconds);
  after_interval_box_->setChecked(s.after_interval);
  interval_field_->setValue(s.interval_minutes);
  at_time_box_->setChecked(s.at_time);
  hour_field_->setValue(s.hour);
  minute_field_->setValue(s.minute);
}

}  // namespace zelmor::monitor::views
