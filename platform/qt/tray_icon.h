// The notification-area icon: tooltip, balloons, a pop-up menu on the right
// button and a callback for the left button. The icon is put in whatever
// tray exists, and again in a tray that starts later or restarts (a panel
// that comes up after the program, as at the start of a desktop session).
// While no tray holds it, balloons go to standard error instead, so they
// are never lost. Headless, there is no icon at all. GUI thread only.
//
// Whether a tray holds the icon decides whether the program's window may
// be hidden, and a window hidden without a tray is shown again: one look
// that misses the tray must not decide either way, or the close box is
// undone by the next look (the window shown again, and without a window
// manager a minimised window stays on screen). A tray counts as there as
// soon as one look finds it, and as gone only when two looks in a row, a
// kTrayWatchMs apart, find none.
#pragma once

#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/system/message_box.h"

class QMenu;

namespace zelmor::platform::qt {

// True when a system tray exists to put icons in.
bool TrayAvailable();

// How often a shown icon looks whether a tray holds it.
inline constexpr int kTrayWatchMs = 1000;

// The judgement from the looks: there when this look or the one before found
// a tray, gone when both found none.
class TrayPresence {
 public:
  // What the judgement is with `tray_now` looked at this moment.
  bool Judge(bool tray_now) const { return tray_now || seen_before_; }
  // A watch look: returns the judgement and remembers the look.
  bool Look(bool tray_now) {
    const bool held = Judge(tray_now);
    seen_before_ = tray_now;
    return held;
  }
  void Forget() { seen_before_ = false; }

 private:
  bool seen_before_ = false;  // what the last watch look found
};

class TrayIcon {
 public:
  TrayIcon(const QIcon& icon, std::string_view tooltip);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void Show();
  void Remove();
  // True when the icon is shown and a tray holds it (as TrayPresence
  // judges), so a click on it can reach the program.
  bool visible() const;

  // Shown on the right button (left to the tray's own handling).
  void SetMenu(QMenu* menu);
  // Runs on the left button, for each click (also the second of a double
  // click).
  std::function<void()> left_click;
  // Runs every kTrayWatchMs while the icon is shown, with visible(). Asked
  // at every look rather than at a change, since a tray can come and go
  // between two looks.
  std::function<void(bool visible)> checked;

  void ShowBalloon(std::string_view title, std::string_view text, MessageIcon icon,
                   int milliseconds);

 private:
  void Watch();
  // One look: the icon is shown and a tray exists to hold it.
  bool TrayNow() const;

  std::unique_ptr<QSystemTrayIcon> icon_;  // null headless
  QTimer watch_;
  TrayPresence presence_;
};

}  // namespace zelmor::platform::qt
