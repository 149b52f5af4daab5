/*
 * Formats the cache-clearing window's labels with integer rounding and drives the clearing worker.
 * Run searches both lists, deletes the files and then the folders, and after every change hands
 * its ClearingState to `show`, checking first that the clearing has not been stopped. Stop and
 * each delete take stop_lock_, so no delete begins once Stop has returned. running_ is an atomic
 * that any thread may read; it is cleared by Stop or at the end of a full run.
 */
#include "website/window/cache_clearing.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "common/find_entries.h"
#include "platform/files/files.h"
#include "website/window/texts.h"

namespace zelmor::window {

// Rounds up when the remainder is at least half the denominator. For 2560 / 1024 the quotient is 2
// and the rest is 512, and 512 >= 1024 - 512 adds 1, giving 3.
int64_t RoundedQuotient(int64_t numerator, int64_t denominator) {
  int64_t quotient = numerator / denominator;
  int64_t rest = numerator % denominator;
  return quotient + (rest >= denominator - rest ? 1 : 0);
}

std::string CountsText(int64_t done, int64_t total) {
  // Multiplying before dividing keeps the percentage exact up to the rounding: 6 of 9 is 600 / 9,
  // rounded to 67. A total of 0 gives 0 rather than a division by zero.
  int64_t percent = total > 0 ? RoundedQuotient(done * 100, total) : 0;
  return std::to_string(done) + " / " + std::to_string(total) + " (" + std::to_string(percent) +
         " %)";
}

std::string FreedText(int64_t bytes) {
  // 1600 bytes is 1600 / 1024, quotient 1 and rest 576; 576 >= 448, so "2 KB".
  return std::to_string(RoundedQuotient(bytes, 1024)) + " KB";
}

std::string FreedTotalText(int64_t bytes) {
  return FreedText(bytes) + " (" + std::to_string(bytes) + " B)";
}

int ProgressPosition(int64_t done, int64_t total) {
  // 6 of 9 gives 60000 / 9, rounded to 6667; 9 of 9 gives exactly kClearingRange.
  if (total <= 0) return 0;
  return static_cast<int>(RoundedQuotient(done * kClearingRange, total));
}

ClearingState OpeningClearingState() {
  ClearingState state;
  state.phase = text::kClearingStarting;
  state.freed = FreedText(0);
  state.button = text::kCancelButton;
  return state;
}

CacheClearing::CacheClearing(std::string customers) : customers_(std::move(customers)) {}

// running_ is set before the thread exists, so running() is already true when Start returns. The
// lambda owns the shared_ptr, which keeps the object alive until Run ends; the thread is detached
// and never joined.
void CacheClearing::Start(std::shared_ptr<CacheClearing> clearing, Show show) {
  clearing->running_.store(true);
  std::thread([clearing = std::move(clearing), show = std::move(show)] {
    clearing->Run(show);
  }).detach();
}

void CacheClearing::Stop() {
  std::lock_guard<std::mutex> hold(stop_lock_);
  stopped_ = true;
  // stopped_ is never reset, so any later Run on the same object ends at its first show.
  running_.store(false);
}

bool CacheClearing::Stopped() {
  std::lock_guard<std::mutex> hold(stop_lock_);
  return stopped_;
}

// Holding stop_lock_ while `step` runs makes Stop wait for a delete under way, and no step starts
// once stopped_ is set. Returns false without running `step` when stopped.
bool CacheClearing::UnlessStopped(const std::function<void()>& step) {
  std::lock_guard<std::mutex> hold(stop_lock_);
  if (stopped_) return false;
  step();
  return true;
}

void CacheClearing::Run(const Show& show) {
  // A Run begun after Stop leaves running_ false.
  running_.store(!Stopped());
  ClearingState state = OpeningClearingState();
  // Every change is shown unless the clearing has been stopped.
  auto shown = [&] {
    if (Stopped()) return false;
    show(state);
    return true;
  };

  // Both lists are complete before the first delete, so the total and the
  // percentages hold for the whole run.
  state.counts = text::kClearingSearching;
  if (!shown()) return;
  std::vector<std::string> files =
      FindEntriesRecursive(customers_, "", platform::EntryKind::kFiles);
  std::vector<std::string> folders =
      FindEntriesRecursive(customers_, "", platform::EntryKind::kDirectories);
  const int64_t total = static_cast<int64_t>(files.size() + folders.size());
  state.phase = text::kClearingDeleting;
  state.counts = CountsText(0, total);
  if (!shown()) return;

  // Files, one by one; only those deleted count towards the freed bytes.
  int64_t done = 0;
  int64_t freed = 0;
  for (const std::string& file : files) {
    state.path = file;
    if (!shown()) return;
    // The size is read before the delete, since nothing is left to measure afterwards; a negative
    // size counts as 0.
    int64_t size = std::max<int64_t>(platform::FileSize(file), 0);
    bool deleted = false;
    if (!UnlessStopped([&] { deleted = platform::DeleteFile(file); })) return;
    if (deleted) {
      freed += size;
      state.freed = FreedText(freed);
    }
    ++done;
    state.counts = CountsText(done, total);
    state.position = ProgressPosition(done, total);
    if (!shown()) return;
  }
  // Shown even when there were no files, so the total in bytes always appears.
  state.freed = FreedTotalText(freed);
  if (!shown()) return;

  // Folders, parents first: a child that went with its parent simply fails.
  for (const std::string& folder : folders) {
    state.path = folder;
    if (!shown()) return;
    // The result of the removal is not checked: the folder counts as done either way.
    if (!UnlessStopped([&] { platform::RemoveDirectoryTree(folder); })) return;
    ++done;
    state.counts = CountsText(done, total);
    state.position = ProgressPosition(done, total);
    if (!shown()) return;
  }

  state.path.clear();
  state.phase = text::kClearingDone;
  state.button = text::kCloseButton;
  state.done = true;
  // Cleared before the last show, so the window sees running() false together with the done state.
  running_.store(false);
  shown();
}

}  // namespace zelmor::window
