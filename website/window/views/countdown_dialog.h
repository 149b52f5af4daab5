// The background-countdown window "隐藏程序 (Port N)": the message, the
// seconds left in large Verdana figures, "&H.隐藏" and "&C.取消". A thin
// view over the server window's Countdown; the main window runs its timer
// and hears the buttons. Modeless, owned by the main window, centred on the
// screen. GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <functional>

#include "website/window/countdown.h"

namespace zelmor::window::views {

// The client area of the countdown window.
inline constexpr int kCountdownWidth = 360;
inline constexpr int kCountdownHeight = 96;

class CountdownDialog : public QDialog {
 public:
  // `hide_now`, `cancel` run on the buttons; `cancel` also on the close box.
  CountdownDialog(QWidget* owner, std::function<void()> hide_now, std::function<void()> cancel);

  void Show(const Countdown& countdown);

  QLabel* message() { return message_; }
  QLabel* seconds() { return seconds_; }
  QPushButton* hide_button() { return hide_button_; }
  QPushButton* cancel_button() { return cancel_button_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* message_ = nullptr;
  QLabel* seconds_ = nullptr;
  QPushButton* hide_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  std::function<void()> cancel_;
};

}  // namespace zelmor::window::views
