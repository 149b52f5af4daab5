// What the monitor's controllers ask of its windows and tray icon. The Qt
// views implement it; tests record the calls. Window thread only.
#pragma once

namespace zelmor::monitor {

class Windows {
 public:
  virtual ~Windows() = default;
  // Shows the main window, restored from minimised or maximised, in front
  // and active.
  virtual void ShowMainWindow() = 0;
  virtual void HideMainWindow() = 0;
  // Minimises the main window (showing it minimised if it was hidden), so it
  // stays within reach of the taskbar.
  virtual void MinimizeMainWindow() = 0;
  // True when the main window is shown (minimised counts as shown).
  virtual bool MainWindowVisible() const = 0;
  virtual void ShowTrayIcon() = 0;
  virtual void RemoveTrayIcon() = 0;
  // True when the tray icon is shown in a tray that exists now: only then
  // can a click on it bring a hidden window back.
  virtual bool TrayIconVisible() const = 0;
  // Closes the site editor and the cache window if one is open.
  virtual void CloseDialogs() = 0;
  // The state behind the windows changed; show it again.
  virtual void Refresh() = 0;
  // The exit sequence has run: end the program.
  virtual void Quit() = 0;
};

}  // namespace zelmor::monitor
