/*
 * Widget-free logic of the server window. It pulls client lines and queued request entries from
 * host_, keeps the request rows, and runs the background countdown. Questions, the current time,
 * local addresses and opening folders go through ports_. Open and GoToBackground (while visible)
 * start a fresh countdown; when it reaches 0, the window hides, history goes off and the rows are
 * cleared. ClearRequestCache and ClearingClosed switch the cache-clearing action off and on around
 * the life of one CacheClearing.
 */
#include "website/window/server_window.h"

#include <algorithm>

#include "common/date_time.h"
#include "website/operations/request_list.h"
#include "website/window/texts.h"

namespace zelmor::window {

ServerWindow::ServerWindow(const ServerWindowStart& start, ServerWindowHost& host,
                           ServerWindowPorts ports)
    : host_(host),
      ports_(std::move(ports)),
      caption_(start.caption),
      instance_folder_(start.instance_folder) {}

void ServerWindow::Open() {
  RefreshAddress();
  RefreshClients();
  countdown_.emplace(host_.ListeningPort());
  host_.SetHistoryOn(history_on_);
  visible_ = true;
  host_.SetWindowVisible(true);
}

void ServerWindow::Hide() {
  visible_ = false;
  host_.SetWindowVisible(false);
}

// ---------------------------------------------------------------- timers

void ServerWindow::RefreshAddress() {
  std::vector<std::string> addresses = ports_.local_addresses();
  // Only the first local address is kept; an empty list leaves no address.
  address_ = addresses.empty() ? std::string() : addresses.front();
}

void ServerWindow::RefreshClients() { client_lines_ = host_.ClientLines(); }

void ServerWindow::DrainRequestList() {
  std::vector<std::string> entries = host_.TakeRequestEntries();
  // The entries are taken from the host even while hidden, so they are dropped rather than piling
  // up for later.
  if (!visible_ || entries.empty()) return;
  // One time for the whole drain: the rows are added within the same moment.
  std::string added = TimeOfDay(ports_.now());
  std::vector<RequestRow> rows;
  rows.reserve(entries.size());
  for (const std::string& entry : entries) {
    std::vector<std::string> fields = SplitRequestListEntry(entry);
    if (fields.empty()) continue;
    RequestRow row;
    row.cells[0] = added;
    // Cells 1 to 6 take fields 0 to 5: extra fields are dropped, and missing ones leave empty
    // cells.
    for (std::size_t c = 1; c < kRequestColumnCount && c <= fields.size(); ++c)
      row.cells[c] = std::move(fields[c - 1]);
    rows.push_back(std::move(row));
  }
  rows_.InsertOnTop(std::move(rows));
}

// ---------------------------------------------------------------- menus

void ServerWindow::DisconnectSelected(int line) {
  // `line` indexes the client lines from the last RefreshClients, not a fresh list.
  if (line < 0 || static_cast<std::size_t>(line) >= client_lines_.size()) return;
  host_.Disconnect(client_lines_[static_cast<std::size_t>(line)]);
}

void ServerWindow::DisconnectAll() {
  if (client_lines_.empty()) return;
  platform::MessageAnswer answer = ports_.ask({.title = std::string(text::kDisconnectAllTitle),
                                               .text = std::string(text::kDisconnectAllQuestion),
                                               .icon = platform::MessageIcon::kQuestion,
                                               .buttons = platform::MessageButtons::kYesNo,
                                               .default_answer = platform::MessageAnswer::kYes});
  if (answer != platform::MessageAnswer::kYes) return;
  // Disconnects every line of the last refresh, from the last to the first.
  for (auto line = client_lines_.rbegin(); line != client_lines_.rend(); ++line)
    host_.Disconnect(*line);
}

void ServerWindow::ToggleHistory() {
  history_on_ = !history_on_;
  host_.SetHistoryOn(history_on_);
}

void ServerWindow::DeleteSelectedRows(std::vector<int> selected) {
  // Sorting and removing duplicates keeps one index from being removed twice, which would remove
  // the row after it. Negative indexes are skipped.
  std::sort(selected.begin(), selected.end());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  // From the last to the first, so the indexes still to come stay valid.
  for (auto row = selected.rbegin(); row != selected.rend(); ++row)
    if (*row >= 0) rows_.Remove(static_cast<std::size_t>(*row));
}

void ServerWindow::DeleteAllRows() { rows_.Clear(); }

void ServerWindow::GoToBackground() {
  // While hidden, the countdown is left as it is.
  if (visible_) countdown_.emplace(host_.ListeningPort());
}

void ServerWindow::ClearRequestCache() {
  // While a clearing exists, the action is off, so a second request is ignored.
  if (!clear_cache_enabled_) return;
  platform::MessageAnswer answer = ports_.ask({.title = "",
                                               .text = std::string(text::kClearCacheWarning),
                                               .icon = platform::MessageIcon::kWarning,
                                               .buttons = platform::MessageButtons::kOkCancel,
                                               .default_answer = platform::MessageAnswer::kOk});
  if (answer != platform::MessageAnswer::kOk) return;
  clear_cache_enabled_ = false;
  clearing_ = std::make_shared<CacheClearing>(instance_folder_ + "/Customers");
}

void ServerWindow::ClearingClosed() {
  // Stop comes before reset because a worker on its own thread holds its own shared_ptr and would
  // otherwise go on deleting.
  if (clearing_) clearing_->Stop();
  clearing_.reset();
  clear_cache_enabled_ = true;
}

void ServerWindow::OpenRow(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return;
  // Cell 1, the channel column, names the row's subfolder under Customers.
  ports_.open_folder(instance_folder_ + "/Customers/" +
                     rows_[static_cast<std::size_t>(row)].cells[1]);
}

// ---------------------------------------------------------------- countdown

void ServerWindow::CountdownTick() {
  // Without a countdown nothing happens; it acts only on the tick that reports 0.
  if (!countdown_ || !countdown_->Tick()) return;
  countdown_.reset();
  Hide();
  history_on_ = false;
  host_.SetHistoryOn(false);
  rows_.Clear();
}

void ServerWindow::CountdownHide() {
  countdown_.reset();
  Hide();
}

void ServerWindow::CountdownCancel() { countdown_.reset(); }

void ServerWindow::Close() {
  // Resetting first keeps a running countdown from acting after the window is closed.
  countdown_.reset();
  Hide();
  host_.CloseRequested();
}

}  // namespace zelmor::window
