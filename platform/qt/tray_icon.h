// The notification-area icon: tooltip, balloons, a pop-up menu on the right
// button and a callback for the left button. The icon is put in whatever
// tray exists, and again in a tray that starts later or restarts (a panel
// that comes up after the program, as at the start of a desktop session).
// While no tray holds it, balloons go to standard error instead, so they
// are never lost. Headless, there is no icon at all. GUI thread only.
#pragma once

#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/message_box.h"

class QMenu;

namespace zelmor::platform::qt {

// True when a system tray exists to put icons in.
bool TrayAvailable();

// How often a shown icon looks whether a tray holds it.
inline constexpr int kTrayWatchMs = 1000;

class TrayIcon {
 public:
  TrayIcon(const QIcon& icon, std::string_view tooltip);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void Show();
  void Remove();
  // True when the icon is shown and a tray exists to hold it, so a click on
  // it can reach the program.
  bool visible() const;

  // Shown on the right button (left to the tray's own handling).
  void SetMenu(QMenu* menu);
  // Runs on the left button.
  std::function<void()> left_click;
  // Runs every kTrayWatchMs while the icon is shown, with visible(). Asked
  // at every look rather than at a change, since a tray can come and go
  // between two looks.
  std::function<void(bool visible)> checked;

  void ShowBalloon(std::string_view title, std::string_view text, MessageIcon icon,
                   int milliseconds);

 private:
  void Watch();

  std::unique_ptr<QSystemTrayIcon> icon_;  // null headless
  QTimer watch_;
};

}  // namespace zelmor::platform::qt
