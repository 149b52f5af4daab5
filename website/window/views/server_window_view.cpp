/*
 * Ties the ServerWindow controller to its Qt main window and to desktop ports: message boxes over
 * the main window, opening folders with the desktop, the local clock and the local IPv4 addresses.
 * The controller is built first, then the main window over it. Client-list changes may come from
 * any thread: PostClientsChanged coalesces them into one queued refresh on the GUI thread.
 */
#include "website/window/views/server_window_view.h"

#include <QMetaObject>

#include "platform/qt/qt_message_box.h"
#include "platform/system/clock.h"
#include "platform/system/process.h"
#include "platform/system/system_info.h"

namespace zelmor::window::views {

namespace {

// The message-box port captures the owning pointer by reference and reads it at call time, because
// the controller is constructed before main_window_ exists.
ServerWindowPorts DesktopPorts(std::unique_ptr<ServerMainWindow>& owner) {
  return ServerWindowPorts{[&owner](const platform::MessageRequest& request) {
                             return platform::qt::ShowMessageBox(owner.get(), request);
                           },
                           [](const std::string& folder) { platform::OpenWithDesktop(folder); },
                           [] { return platform::LocalNow(); },
                           [] { return platform::LocalIPv4Addresses(); }};
}

}  // namespace

ServerWindowView::ServerWindowView(const ServerWindowStart& start, ServerWindowHost& host)
    : controller_(start, host, DesktopPorts(main_window_)),
      main_window_(std::make_unique<ServerMainWindow>(controller_)) {}

ServerWindowView::~ServerWindowView() {
  // Stops a running cache clearing before the controller and window are destroyed.
  if (controller_.clearing()) controller_.clearing()->Stop();
}

void ServerWindowView::PostClientsChanged() {
  // exchange returns the old flag, so only the first change of a burst posts; later ones find it
  // already set.
  if (clients_pending_.exchange(true)) return;
  // Queued on the main window: dropped if it has gone before it runs.
  QMetaObject::invokeMethod(
      main_window_.get(),
      [this] {
        // The flag is cleared before refreshing, so a change that arrives during the refresh posts
        // a new one instead of being lost.
        clients_pending_.store(false);
        controller_.RefreshClients();
        main_window_->Refresh();
      },
      Qt::QueuedConnection);
}

}  // namespace zelmor::window::views
