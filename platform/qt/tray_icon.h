// The notification-area icon: tooltip, balloons, a pop-up menu on the right
// button and a callback for the left button. Without a system tray (no
// desktop that offers one, or headless) nothing is shown and balloons go to
// standard error instead, so they are never lost. GUI thread only.
#pragma once

#include <QIcon>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/message_box.h"

class QMenu;

namespace zelmor::platform::qt {

// True when a system tray exists to put icons in.
bool TrayAvailable();

class TrayIcon {
 public:
  TrayIcon(const QIcon& icon, std::string_view tooltip);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void Show();
  void Remove();
  bool visible() const;

  // Shown on the right button (left to the tray's own handling).
  void SetMenu(QMenu* menu);
  // Runs on the left button.
  std::function<void()> left_click;

  void ShowBalloon(std::string_view title, std::string_view text, MessageIcon icon,
                   int milliseconds);

 private:
  std::unique_ptr<QSystemTrayIcon> icon_;  // null without a system tray
};

}  // namespace zelmor::platform::qt
