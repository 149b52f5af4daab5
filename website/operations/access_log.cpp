/*
 * Collects log text from any thread in a mutex-guarded buffer and moves it to numbered daily
 * history files. Take empties the buffer under the lock, and FlushLog writes outside that lock.
 * When a write fails, Restore puts the text back in front of newer text, drops whole lines from
 * the front beyond kPendingLogLimit and counts the dropped bytes, which the next Take reports
 * first. Access lines are cut field by field on the raw bytes and escaped afterwards. FlushLog
 * reads the Log settings on each call and, under its own lock, finds the current file by counting
 * the day folder's text files.
 */
#include "website/operations/access_log.h"

#include <algorithm>
#include <limits>

#include "common/date_time.h"
#include "common/directory_tree.h"
#include "common/find_entries.h"
#include "common/text.h"
#include "platform/files/files.h"
#include "website/core/process_state.h"
#include "website/core/setting_lookup.h"

namespace zelmor {

// ---------------------------------------------------------------- pending log

void PendingLog::Append(std::string_view text) {
  std::lock_guard<std::mutex> hold(lock_);
  text_.append(text);
}

void PendingLog::Replace(std::string text) {
  std::lock_guard<std::mutex> hold(lock_);
  text_ = std::move(text);
}

std::string PendingLog::Take() {
  std::lock_guard<std::mutex> hold(lock_);
  std::string taken;
  // The loss note goes before the text, and lost_ is reset so each loss is reported once: after
  // 4096 dropped bytes the next Take starts with the note naming 4096 bytes.
  if (lost_ > 0) {
    taken = "* [I] Log lines lost: " + std::to_string(lost_) +
            " bytes could not be written to the history;\r\n";
    lost_ = 0;
  }
  taken += text_;
  // Swapping with a fresh string frees the buffer, which clear() would keep allocated.
  std::string().swap(text_);
  return taken;
}

void PendingLog::Restore(std::string text) {
  std::lock_guard<std::mutex> hold(lock_);
  // Taken text is older than anything appended since, so it goes in front to keep the lines in
  // order.
  text += text_;
  text_.swap(text);
  if (text_.size() <= kPendingLogLimit) return;
  // Whole lines from the front, down to the limit.
  std::size_t cut = text_.size() - kPendingLogLimit;
  // The search starts two bytes before the cut so that a CR LF ending exactly at the cut is found
  // and the cut stays there. With 1024-byte lines and 4096 bytes over the limit, it finds the CR
  // LF at 4094 and drops exactly four lines. If no CR LF follows, all pending text is dropped.
  std::size_t line_end = text_.find("\r\n", cut >= 2 ? cut - 2 : 0);
  cut = line_end == std::string::npos ? text_.size() : line_end + 2;
  lost_ += cut;
  text_.erase(0, cut);
}

bool PendingLog::Empty() const {
  std::lock_guard<std::mutex> hold(lock_);
  return text_.empty();
}

PendingLog& ProcessLog() {
  // Never destroyed: a worker still finishing at process end may append.
  static PendingLog* log = new PendingLog;
  return *log;
}

void AppendLog(std::string_view text) { ProcessLog().Append(text); }

// ---------------------------------------------------------------- settings

LogSettings ReadLogSettings() {
  SettingLookupScope one_look_for_edits;
  LogSettings settings;
  // Values below 1 switch logging off; the tests show -1 off and 2 on.
  settings.WriteLog = LeadingInteger(SettingLookup("Global.ini", "Log", "WriteLog", "1")) >= 1;
  int64_t kb = LeadingInteger(SettingLookup("Global.ini", "Log", "MaxSize", "512"));
  if (kb < 0) kb = 1;
  // Clamped so that the multiplication by 1024 cannot overflow int64_t.
  constexpr int64_t kMaxKb = std::numeric_limits<int64_t>::max() / 1024;
  settings.MaxSizeBytes = std::min(kb, kMaxKb) * 1024;
  return settings;
}

// ---------------------------------------------------------------- the line

std::string CutField(std::string_view value, FieldCut cut) {
  // Only strictly shorter values stay whole. With kMethodCut {15, 10, 0}, a 14-byte method is kept
  // and a 15-byte one becomes its first 10 bytes and "####".
  if (value.size() < cut.at_least) return std::string(value);
  std::string out(value.substr(0, cut.head));
  out += "####";
  if (cut.tail > 0) out += value.substr(value.size() - cut.tail);
  return out;
}

std::string EscapeControlBytes(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    // Only bytes below 0x20 are escaped; 0x7F and bytes of double-byte text pass unchanged, while
    // CR (0x0D) becomes "\x0D".
    if (byte >= 0x20) {
      out += c;
      continue;
    }
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

std::string BuildAccessLine(const RequestState& state, int64_t response_bytes,
                            const platform::DateTime& now) {
  const RequestHead& head = state.head;
  std::string method = head.Method.empty() ? std::string("---") : head.Method;
  std::string path = head.Path.empty() ? std::string("---") : head.Path;

  // Cuts are taken on the request's own bytes; escaping comes last so that a
  // cut never splits an escape.
  method = CutField(method, kMethodCut);
  std::string url;
  // With a query, the path takes the tighter 55/25/25 cut instead of 105/50/50, so a 105-byte path
  // keeps only 25 bytes at each end.
  if (!head.Query.empty()) {
    url = CutField(path, kPathWithQueryCut) + "?" + CutField(head.Query, kQueryCut);
  } else {
    url = CutField(path, kPathCut);
  }
  std::string version = CutField(head.Version, kVersionCut);
  std::string host = CutField(state.host, kHostCut);
  std::string forwarded;
  if (!state.client.forwarded_for.empty())
    forwarded =
        " (" + EscapeControlBytes(CutField(state.client.forwarded_for, kForwardedCut)) + ")";

  // Appended piece by piece: no temporary per field.
  std::string line = "* ";
  line += TimeOfDay(now);
  line += " - ";
  line += EscapeControlBytes(state.client.address);
  line += forwarded;
  const std::string_view fields[] = {method, url, version, state.answer.status.text, host};
  for (std::string_view field : fields) {
    line += ' ';
    line += EscapeControlBytes(field);
  }
  line += ' ';
  line += std::to_string(state.client.ray);
  line += " [";
  // Processing time runs from arrival to before_send, responding time from before_send to
  // after_send: ticks 1000, 1012 and 1530 give "[12ms 518ms]".
  line += std::to_string(state.ticks.before_send - state.ticks.arrival);
  line += "ms ";
  line += std::to_string(state.ticks.after_send - state.ticks.before_send);
  line += "ms] [";
  line += std::to_string(state.spool_size);
  line += "B ";
  line += std::to_string(response_bytes);
  line += "B];\r\n";
  return line;
}

void LogAnsweredRequest(const RequestState& state, int64_t response_bytes) {
  // Settings are read per request, so a change to WriteLog applies to the next answer.
  if (!ReadLogSettings().WriteLog) return;
  AppendLog(state.handler.log_note + BuildAccessLine(state, response_bytes, platform::LocalNow()));
}

// ---------------------------------------------------------------- flush

namespace {

// One flush at a time: the numbering below counts files and must not race
// another flush.
std::mutex& FlushLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::string NumberedFile(const std::string& dir, const std::string& day, std::size_t n) {
  return dir + "/" + day + "." + std::to_string(n) + ".txt";
}

}  // namespace

bool FlushLog(PendingLog& log, std::string_view instance_folder, const platform::DateTime& now) {
  std::lock_guard<std::mutex> hold(FlushLock());
  if (log.Empty()) return false;
  LogSettings settings = ReadLogSettings();
  // Checked before Take, so with logging off the text stays pending and is written once WriteLog
  // is switched on again.
  if (!settings.WriteLog) return false;
  std::string text = log.Take();
  if (text.empty()) return false;

  // The day's folder and its file 0 with the header. What cannot be
  // written stays pending for the next flush.
  std::string day = DayText(now);
  // The day comes from the flush time, so lines appended before midnight but flushed after it go
  // to the new day's folder.
  std::string dir = std::string(instance_folder) + "/History/" + day;
  std::string first = NumberedFile(dir, day, 0);
  if (!platform::PathExists(first)) {
    EnsureDirectoryTree(dir);
    if (!platform::WriteFile(first, kLogHeader)) {
      log.Restore(std::move(text));
      return false;
    }
  }

  // The current file is the highest number; count what the folder holds.
  std::size_t count = std::max<std::size_t>(
      FindEntriesRecursive(dir, "*.txt", platform::EntryKind::kFiles).size(), 1);
  std::string current = NumberedFile(dir, day, count - 1);
  if (!platform::AppendFile(current, text)) {
    log.Restore(std::move(text));
    return false;
  }

  // Size test after the append: a file may pass the limit by one flush.
  if (platform::FileSize(current) >= settings.MaxSizeBytes)
    platform::WriteFile(NumberedFile(dir, day, count), kLogHeader);
  return true;
}

bool FlushLog() { return FlushLog(ProcessLog(), Process().InstanceFolder, platform::LocalNow()); }

}  // namespace zelmor
