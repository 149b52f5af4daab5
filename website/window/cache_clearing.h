// Clearing the request cache: the worker that deletes every file under the
// instance's Customers folder and then every folder under it, while the
// server goes on serving, and the state of the window "清空请求缓存" that
// shows its progress and cancels it.
//
// Threads: Run is the worker and runs on a thread of its own (Start), or
// on the caller's thread in tests; it reports every change to `show` on
// that thread. Stop and the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zelmor::window {

// The progress bar runs from 0 to this.
inline constexpr int kClearingRange = 10000;

// round(numerator / denominator), halves away from zero; both at least 0,
// the denominator above 0.
int64_t RoundedQuotient(int64_t numerator, int64_t denominator);
// Label 2: "k / total (p %)", p the rounded percentage (0 when total is 0).
std::string CountsText(int64_t done, int64_t total);
// Label 4 during the file phase: the freed bytes as rounded KB, "2 KB".
std::string FreedText(int64_t bytes);
// Label 4 after the file phase: "2 KB (1600 B)".
std::string FreedTotalText(int64_t bytes);
// The progress position after `done` of `total` entries.
int ProgressPosition(int64_t done, int64_t total);

// What the cache-clearing window shows.
struct ClearingState {
  std::string phase;   // label 1
  std::string counts;  // label 2
  std::string path;    // label 3: the entry being deleted
  std::string freed;   // label 4
  int position = 0;    // progress bar
  std::string button;  // "&C.取消" while running, "关闭" when done
  bool done = false;
  bool operator==(const ClearingState&) const = default;
};

// The window as it opens: "缓存清空即将开始 ..", "0 KB", "&C.取消".
ClearingState OpeningClearingState();

class CacheClearing {
 public:
  using Show = std::function<void(const ClearingState&)>;

  // Clears `customers`, the Customers folder of the instance.
  explicit CacheClearing(std::string customers);

  // ClearRequestCache: searches the files and the folders (breadth-first),
  // deletes the files one by one counting the bytes of those deleted, then
  // removes the folders with whatever is still in them. Files and folders
  // that cannot be deleted are left without a word. Ends early, showing
  // nothing more, once stopped.
  void Run(const Show& show);
  // Runs `clearing` on a thread of its own, which keeps it alive until the
  // run ends.
  static void Start(std::shared_ptr<CacheClearing> clearing, Show show);

  // Cancel: no entry is deleted once this has returned (a delete under way
  // finishes first) and the run ends at its next step.
  void Stop();
  // The worker has started and has neither ended nor been stopped.
  bool running() const { return running_.load(); }

 private:
  // Runs `step` unless stopped, excluding Stop for its duration.
  bool UnlessStopped(const std::function<void()>& step);
  bool Stopped();

  const std::string customers_;
  std::mutex stop_lock_;
  bool stopped_ = false;  // guarded by stop_lock_
  std::atomic<bool> running_{false};
};

}  // namespace zelmor::window
