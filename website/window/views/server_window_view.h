// The server window over Qt: the ServerWindow controller with its desktop
// ports (message boxes over the main window, xdg-open, the local clock and
// addresses) and its main window. The QApplication must exist first and
// outlive it. GUI thread only, except PostClientsChanged.
#pragma once

#include <atomic>
#include <memory>

#include "website/operations/window_plugin.h"
#include "website/window/server_window.h"
#include "website/window/views/server_main_window.h"

namespace zelmor::window::views {

class ServerWindowView {
 public:
  ServerWindowView(const ServerWindowStart& start, ServerWindowHost& host);
  // Stops a cache clearing that still runs: the process is ending.
  ~ServerWindowView();

  // Start-up by hand: the countdown window and the main window show.
  void Open() { main_window_->Open(); }
  // Any thread: the client list changed; the window shows it soon, once for
  // a burst of changes.
  void PostClientsChanged();

  ServerWindow& controller() { return controller_; }
  ServerMainWindow& main_window() { return *main_window_; }

 private:
  ServerWindow controller_;
  std::unique_ptr<ServerMainWindow> main_window_;
  std::atomic<bool> clients_pending_{false};
};

}  // namespace zelmor::window::views
