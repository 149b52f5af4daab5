// The server window "Website - <site> (Port N)" of an instance started by
// hand: the local address box, the connected-clients list, the request list
// with its once-a-second drain, the four menus, the background-countdown
// window and the cache-clearing window it opens. This is the window's logic
// in plain C++; the Qt view shows its state, runs its timers (drain every
// second, address every 5 seconds, countdown every second) and forwards the
// user's actions here. Window thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/message_request.h"
#include "website/operations/window_plugin.h"
#include "website/window/cache_clearing.h"
#include "website/window/countdown.h"
#include "website/window/request_rows.h"

namespace zelmor::window {

// The request list is drained this often.
inline constexpr int kDrainIntervalMs = 1000;
// The local address box is refreshed this often (with the heartbeat).
inline constexpr int kAddressIntervalMs = 5000;

// What the window asks of the desktop.
struct ServerWindowPorts {
  // A modal message box over the main window; its answer.
  std::function<platform::MessageAnswer(const platform::MessageRequest&)> ask;
  // Opens a folder in the desktop's file manager.
  std::function<void(const std::string& folder)> open_folder;
  // The local time now.
  std::function<platform::DateTime()> now;
  // The machine's local IPv4 addresses, loopback last.
  std::function<std::vector<std::string>()> local_addresses;
};

class ServerWindow {
 public:
  ServerWindow(const ServerWindowStart& start, ServerWindowHost& host, ServerWindowPorts ports);

  // Start-up of an instance started by hand: the countdown window opens and
  // the main window becomes visible with the history on.
  void Open();

  const std::string& caption() const { return caption_; }
  bool visible() const { return visible_; }
  const std::string& address() const { return address_; }
  const std::vector<std::string>& client_lines() const { return client_lines_; }
  RequestRows& rows() { return rows_; }
  const RequestRows& rows() const { return rows_; }
  bool history_on() const { return history_on_; }
  bool clear_cache_enabled() const { return clear_cache_enabled_; }
  // The background-countdown window; null while it is closed.
  const Countdown* countdown() const { return countdown_ ? &*countdown_ : nullptr; }
  // The clearing of the cache-clearing window; null while it is closed.
  const std::shared_ptr<CacheClearing>& clearing() const { return clearing_; }
  const std::string& instance_folder() const { return instance_folder_; }

  // Timers and the server's news.
  void RefreshAddress();
  void RefreshClients();
  // Every entry queued since the last drain goes on top of the list, the
  // oldest topmost; the entries are dropped while the window is hidden.
  void DrainRequestList();

  // "&S.服务器": the line is the selected line of the clients list, -1 for none.
  void DisconnectSelected(int line);
  void DisconnectAll();
  // "&H.历史记录": `selected` are the selected rows of the request list.
  void ToggleHistory();
  void DeleteSelectedRows(std::vector<int> selected);
  void DeleteAllRows();
  // "&W.窗口": "&H.转入后台运行" opens the countdown window (again at 10).
  void GoToBackground();
  // "&S.设置": "&D.清空请求缓存" asks, then opens the cache-clearing window
  // (the view starts its worker) with the menu item disabled.
  void ClearRequestCache();
  // The cache-clearing window closed, by its button or otherwise.
  void ClearingClosed();
  // A double click on the request list; `row` is the selected row, -1 for none.
  void OpenRow(int row);

  // The countdown window's timer and buttons.
  void CountdownTick();
  void CountdownHide();
  void CountdownCancel();

  // The operator closed the main window: the server runs the closing
  // sequence and the process ends.
  void Close();

 private:
  void Hide();

  ServerWindowHost& host_;
  ServerWindowPorts ports_;
  const std::string caption_;
  const std::string instance_folder_;
  bool visible_ = false;
  bool history_on_ = true;
  bool clear_cache_enabled_ = true;
  std::string address_;
  std::vector<std::string> client_lines_;
  RequestRows rows_;
  std::optional<Countdown> countdown_;
  std::shared_ptr<CacheClearing> clearing_;
};

}  // namespace zelmor::window
