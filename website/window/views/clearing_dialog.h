// The cache-clearing window "清空请求缓存": the phase line, the button
// ("&C.取消" while running, "关闭" when done), the progress bar 0..10000, the
// counts line, the path being deleted and the freed amount. A thin view over
// the clearing's states, which its worker reports from its own thread:
// Reporter hands the newest state to the window thread and drops it once
// the window has gone. Modeless, owned and centred over the main window.
// GUI thread only, except Reporter's function.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <functional>

#include "website/window/cache_clearing.h"

namespace zelmor::window::views {

// The client area of the cache-clearing window.
inline constexpr int kClearingWidth = 360;
inline constexpr int kClearingHeight = 120;

class ClearingDialog : public QDialog {
 public:
  // `closed` runs once when the window closes, by its button or its close
  // box; the owner then deletes it.
  ClearingDialog(QWidget* owner, std::function<void()> closed);

  void Show(const ClearingState& state);
  // The function the worker reports through: any thread; the states reach
  // this window in order, the newest of a burst only, and not once it has
  // gone.
  CacheClearing::Show Reporter();

  QLabel* phase() { return phase_; }
  QPushButton* button() { return button_; }
  QProgressBar* progress() { return progress_; }
  QLabel* counts() { return counts_; }
  QLabel* path() { return path_; }
  QLabel* freed() { return freed_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* phase_ = nullptr;
  QPushButton* button_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* counts_ = nullptr;
  QLabel* path_ = nullptr;
  QLabel* freed_ = nullptr;
  std::function<void()> closed_;
};

}  // namespace zelmor::window::views
