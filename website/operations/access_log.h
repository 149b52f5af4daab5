// The access log: one line per answered request, plus the information lines
// of start-up and self-restart, gathered in memory (the pending log) and
// written by a flush every few seconds to the day's history file
// History/<day>/<day>.<n>.txt of the instance folder.
//
// Thread-safety: PendingLog may be used from any thread. Its lock (LogLock)
// is held only to append or to take the text, never across a disk write, so
// a request worker never waits on the disk for logging. The process log
// lives until the process ends, so a late worker can still append.
// FlushLog writes to the disk on the thread that calls it (the server's
// disk thread, never the control thread); concurrent calls are serialised.
// Text that could not be written stays pending for the next flush.
// The line builder and the field helpers are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/system/clock.h"
#include "website/core/request_state.h"

namespace zelmor {

// The two header lines every history file begins with.
inline constexpr std::string_view kLogHeader =
    "// === ZELMOR LOG INFO ===;\r\n"
    "// * Time - IP (Forwarded) Method URL Version Status Host Ray "
    "[ProcessingTime RespondingTime] [RequestSize ResponseSize];\r\n";

// Pending lines reach the history file at most this long after they were
// appended (while logging is on).
inline constexpr int kLogFlushIntervalMs = 5000;

// Text kept pending while history files cannot be written; beyond it the
// oldest lines are dropped, and the next text written says how much.
inline constexpr std::size_t kPendingLogLimit = 16 << 20;

class PendingLog {
 public:
  void Append(std::string_view text);
  // Replaces the whole pending text (start-up).
  void Replace(std::string text);
  // Returns the pending text and empties it.
  std::string Take();
  // Puts text taken by Take() that could not be written back in front of
  // what was appended since, keeping at most kPendingLogLimit bytes.
  void Restore(std::string text);
  bool Empty() const;

 private:
  mutable std::mutex lock_;  // LogLock
  std::string text_;         // guarded by lock_
  std::size_t lost_ = 0;     // bytes dropped over the limit; guarded by lock_
};

// The pending log of this process.
PendingLog& ProcessLog();

// Appends `text` to the pending log of this process.
void AppendLog(std::string_view text);

// The Log section of Global.ini, read through the settings lookup at every
// use. MaxSize is in KB: a negative value counts as 1, anything that is not
// a number as 0.
struct LogSettings {
  bool WriteLog = true;
  int64_t MaxSizeBytes = 512 * 1024;
};
LogSettings ReadLogSettings();

// How a field is cut when it is too long for the log line: a value of
// `at_least` bytes or more keeps its first `head` bytes, then "####", then
// its last `tail` bytes (none when `tail` is 0).
struct FieldCut {
  std::size_t at_least;
  std::size_t head;
  std::size_t tail;
};

inline constexpr FieldCut kMethodCut{15, 10, 0};
inline constexpr FieldCut kPathCut{105, 50, 50};          // the request has no query
inline constexpr FieldCut kPathWithQueryCut{55, 25, 25};  // the request has a query
inline constexpr FieldCut kQueryCut{55, 25, 25};
inline constexpr FieldCut kVersionCut{25, 10, 10};
inline constexpr FieldCut kHostCut{45, 20, 20};
inline constexpr FieldCut kForwardedCut{81, 40, 40};

// `value` cut by `cut` (unchanged when shorter than `cut.at_least`).
std::string CutField(std::string_view value, FieldCut cut);

// `value` with every byte below 0x20 written as "\xHH" (two upper-case hex
// digits), so no request text can end a log line or start a forged one.
std::string EscapeControlBytes(std::string_view value);

// The access line of an answered request, ended by ";" CR LF. `now` gives
// the time of day; `response_bytes` counts the head and the body when sent.
std::string BuildAccessLine(const RequestState& state, int64_t response_bytes,
                            const platform::DateTime& now);

// Appends the access line of an answered request to the process log, after
// the information lines of its handler answer, unless WriteLog is off.
void LogAnsweredRequest(const RequestState& state, int64_t response_bytes);

// Writes the pending text of `log` to the current history file of the day
// of `now` under `instance_folder`, starting the day's file 0 and the next
// numbered file as needed. Returns true when the text was written; false
// when nothing was pending, WriteLog is off or the write failed (the text
// then stays pending).
bool FlushLog(PendingLog& log, std::string_view instance_folder, const platform::DateTime& now);

// The same for the process log, the instance folder and the local time now.
bool FlushLog();

}  // namespace zelmor
