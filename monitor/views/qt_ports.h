// The window-side ports of the monitor over Qt: window timers, modal boxes
// over the main window (or over the box already open), balloons from the
// tray icon, and work handed to the GUI thread. GUI thread only, except
// QtWindowThread::Post.
#pragma once

#include <QWidget>

#include "monitor/ports.h"
#include "platform/qt/tray_icon.h"

namespace zelmor::monitor::views {

class QtTimers : public Timers {
 public:
  std::unique_ptr<Timer> Create(std::function<void()> tick) override;
};

class QtDialogs : public Dialogs {
 public:
  // Boxes open over `owner` unless another modal window is in front.
  explicit QtDialogs(QWidget* owner) : owner_(owner) {}
  platform::MessageAnswer Show(const platform::MessageRequest& request) override;
  std::optional<std::string> AskText(std::string_view title, std::string_view prompt,
                                     std::string_view initial) override;
  std::optional<std::string> ChooseFolder(std::string_view prompt) override;

 private:
  QWidget* Parent() const;
  QWidget* owner_;
};

class QtBalloons : public Balloons {
 public:
  explicit QtBalloons(platform::qt::TrayIcon& tray) : tray_(tray) {}
  void Show(const Balloon& balloon) override;

 private:
  platform::qt::TrayIcon& tray_;
};

class QtWindowThread : public WindowThread {
 public:
  void Post(std::function<void()> work) override;
};

}  // namespace zelmor::monitor::views
