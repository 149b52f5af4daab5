#include "ctl/log_view.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "common/text.h"
#include "platform/files/files.h"

namespace zelmor::ctl {

namespace {

// "YYYY-MM-DD hh:mm:ss " before the event.
constexpr size_t kTimeLength = 20;

// YYYY-MM-DD.txt
bool IsDayFile(std::string_view name) {
  if (name.size() != 14 || !name.ends_with(".txt")) return false;
  for (size_t i = 0; i < 10; ++i)
    if ((i == 4 || i == 7) ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  return true;
}

std::vector<std::string> DayFiles(const monitor::MonitorPaths& paths) {
  std::vector<std::string> files;
  for (const std::string& name :
       platform::ListDirectory(paths.MonitorLog(), "*.txt", platform::EntryKind::kFiles))
    if (IsDayFile(name)) files.push_back(paths.MonitorLog() + "/" + name);
  return files;  // sorted by name: by day
}

bool Wanted(std::string_view line, const std::optional<std::string>& id) {
  return !id || LineIsAbout(line, *id);
}

}  // namespace

bool LineIsAbout(std::string_view line, std::string_view id) {
  if (line.size() <= kTimeLength || id.empty()) return false;
  std::string_view rest = line.substr(kTimeLength);
  // The event is words of lower-case letters; the site's id follows it and
  // its name in brackets: the first " (" ends the id.
  size_t bracket = rest.find(" (");
  if (bracket == std::string_view::npos || bracket < id.size() + 1) return false;
  std::string_view before = rest.substr(0, bracket);
  if (before.find(": ") != std::string_view::npos) return false;  // a bracket of the reason
  return before[before.size() - id.size() - 1] == ' ' &&
         EqualsIgnoreCase(before.substr(before.size() - id.size()), id);
}

std::vector<std::string> LastLogLines(const monitor::MonitorPaths& paths,
                                      const std::optional<std::string>& id, int count) {
  std::deque<std::string> lines;
  std::vector<std::string> files = DayFiles(paths);
  for (auto file = files.rbegin(); file != files.rend() && static_cast<int>(lines.size()) < count;
       ++file) {
    std::string text = platform::ReadFile(*file).value_or("");
    std::vector<std::string> day;
    for (std::string& line : Split(text, "\n", true))
      if (Wanted(line, id)) day.push_back(std::move(line));
    for (auto line = day.rbegin(); line != day.rend() && static_cast<int>(lines.size()) < count;
         ++line)
      lines.push_front(std::move(*line));
  }
  return {lines.begin(), lines.end()};
}

void FollowLog(const monitor::MonitorPaths& paths, const std::optional<std::string>& id,
               const std::function<void(std::string_view line)>& show,
               const std::function<bool()>& keep_going) {
  std::vector<std::string> files = DayFiles(paths);
  std::string file = files.empty() ? std::string() : files.back();
  int64_t offset = file.empty() ? 0 : std::max<int64_t>(platform::FileSize(file), 0);
  std::string partial;  // a line whose LF has not been written yet
  while (keep_going()) {
    // What the current day file got since; then, when a later day began,
    // the rest of this one and on to that.
    for (;;) {
      if (!file.empty()) {
        int64_t size = platform::FileSize(file);
        if (size > offset) {
          partial += platform::ReadFileRange(file, offset, size - offset);
          offset = size;
          size_t end;
          while ((end = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, end);
            partial.erase(0, end + 1);
            if (Wanted(line, id)) show(line);
          }
        }
      }
      files = DayFiles(paths);
      if (files.empty() || files.back() <= file) break;
      auto next = std::upper_bound(files.begin(), files.end(), file);
      file = *next;
      offset = 0;
      partial.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kFollowPollMs));
  }
}

}  // namespace zelmor::ctl
