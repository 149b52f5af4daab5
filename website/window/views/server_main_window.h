// The server window "Website - <site> (Port N)": the local address box,
// the connected-clients list and the request list in their group boxes,
// the menus "&S.服务器", "&H.历史记录", "&W.窗口" and "&S.设置", and the
// countdown and cache-clearing windows it opens. A thin view over the
// ServerWindow controller: it runs the window's timers (the request list's
// drain every second, the address every 5 seconds, the countdown every
// second), forwards every action and shows the controller's state after
// it. Closing it asks the server for the closing sequence. GUI thread only.
#pragma once

#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPointer>
#include <QTreeView>
#include <memory>
#include <vector>

#include "platform/qt/window_timer.h"
#include "website/window/server_window.h"
#include "website/window/views/clearing_dialog.h"
#include "website/window/views/countdown_dialog.h"
#include "website/window/views/request_rows_model.h"

namespace zelmor::window::views {

// The client area of the main window, below its menu bar.
inline constexpr int kMainClientWidth = 800;
inline constexpr int kMainClientHeight = 296;

class ServerMainWindow : public QMainWindow {
 public:
  explicit ServerMainWindow(ServerWindow& window);
  ~ServerMainWindow() override;

  // Start-up by hand: the countdown window opens and this window shows.
  void Open();
  // Shows the controller's state: visibility, texts, the client list, the
  // menu states and the countdown and clearing windows.
  void Refresh();

  QLineEdit* address_box() { return address_box_; }
  QListWidget* client_list() { return client_list_; }
  QTreeView* request_list() { return request_list_; }
  QAction* history_item() { return history_on_; }
  QAction* clear_cache_item() { return clear_cache_; }
  QAction* disconnect_selected_item() { return disconnect_selected_; }
  QAction* disconnect_all_item() { return disconnect_all_; }
  QAction* delete_selected_item() { return delete_selected_; }
  QAction* delete_all_item() { return delete_all_; }
  QAction* background_item() { return background_; }
  CountdownDialog* countdown_dialog() { return countdown_dialog_; }
  ClearingDialog* clearing_dialog() { return clearing_dialog_; }
  platform::qt::WindowTimer& drain_timer() { return drain_timer_; }

  // The timers' ticks, as they run them.
  void DrainTick();
  void CountdownTick();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateMenus();
  void CreateControls();
  void ConnectControls();
  void RefreshClients();
  void RefreshCountdown();
  void RefreshClearing();
  std::vector<int> SelectedRows() const;
  int SelectedClientLine() const;
  // Runs a controller action, then shows the new state.
  template <typename Action>
  void Do(Action action) {
    action();
    Refresh();
  }

  ServerWindow& window_;
  std::unique_ptr<RequestRowsModel> model_;
  QAction* disconnect_selected_ = nullptr;
  QAction* disconnect_all_ = nullptr;
  QAction* history_on_ = nullptr;
  QAction* delete_selected_ = nullptr;
  QAction* delete_all_ = nullptr;
  QAction* background_ = nullptr;
  QAction* clear_cache_ = nullptr;
  QLineEdit* address_box_ = nullptr;
  QListWidget* client_list_ = nullptr;
  QTreeView* request_list_ = nullptr;
  QPointer<CountdownDialog> countdown_dialog_;
  QPointer<ClearingDialog> clearing_dialog_;
  platform::qt::WindowTimer drain_timer_;
  platform::qt::WindowTimer address_timer_;
  platform::qt::WindowTimer countdown_timer_;
  bool closing_ = false;
};

}  // namespace zelmor::window::views
