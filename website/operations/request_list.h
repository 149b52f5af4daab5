// The queue of the server window's request list: one short entry per
// answered request not yet shown, in the order the requests were answered.
// The window takes the whole queue about once a second and shows it.
//
// An entry is the six fields of list columns 1 to 6 (Ray, IP, method, path,
// status, total milliseconds) as program text, joined by the byte 0xFF.
//
// Thread-safety: Queue may be called from any thread; it reads the two
// window flags without a lock and holds the request-list lock only to
// append. The flags are set by the window thread, Take by the window
// thread, Close by whoever runs the closing sequence. The process queue is
// never destroyed, so a request finishing at process end can still use it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "website/core/request_state.h"

namespace zelmor {

// Separates the fields of an entry. No GB18030 text contains this byte.
inline constexpr char kRequestFieldSeparator = '\xFF';

// The entry of an answered request: the Ray, the client's address followed
// by " (" forwarded ")" when the request carried X-Forwarded-For, the
// method and the path without its query ("---" when the head gave none),
// the status text and the milliseconds from the arrival to the end of
// sending. A 0xFF byte inside a field (a raw method or forwarded value)
// becomes "?", so it cannot shift the columns.
std::string BuildRequestListEntry(const RequestState& state);

// The fields of an entry, split at every 0xFF byte (one field for an entry
// without any; none for an empty entry).
std::vector<std::string> SplitRequestListEntry(std::string_view entry);

class RequestListQueue {
 public:
  // Window thread: the window is shown (hidden), the history item is
  // checked (unchecked). Entries are queued only while both are true.
  void SetWindowVisible(bool visible) { window_visible_.store(visible); }
  void SetHistoryOn(bool on) { history_on_.store(on); }
  bool WindowVisible() const { return window_visible_.load(); }
  bool HistoryOn() const { return history_on_.load(); }

  // QueueRequestRow: appends the entry of an answered request when the
  // window is visible and the history is on; nothing otherwise.
  void Queue(const RequestState& state);
  // Every queued entry, oldest first; the queue is then empty. Nothing once
  // the queue is closed.
  std::vector<std::string> Take();
  // The window is going away: nothing is queued or taken any more.
  void Close();

 private:
  std::atomic<bool> window_visible_{false};
  std::atomic<bool> history_on_{true};
  std::mutex lock_;                   // the request-list lock
  std::vector<std::string> entries_;  // guarded by lock_
  bool closed_ = false;               // guarded by lock_
};

// The request-list queue of this process.
RequestListQueue& ProcessRequestList();

}  // namespace zelmor
