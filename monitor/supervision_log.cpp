#include "monitor/supervision_log.h"

#include <cstdio>

#include "common/directory_tree.h"
#include "monitor/registry.h"
#include "platform/files/files.h"
#include "platform/system/standard_error.h"
#include "platform/text/text_codec.h"

namespace zelmor::monitor {

namespace {

constexpr int kSecondsPerDay = 86400;
// The midnight timer fires this long after midnight, so the new day has
// surely begun on the clock it reads.
constexpr int kAfterMidnightMs = 1000;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DayNumber(int year, int month, int day) {
  int y = year - (month <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + doe - 719468;
}

std::string DayText(const platform::DateTime& t) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
  return text;
}

// The day of a file named YYYY-MM-DD.txt; -1 for any other name.
int64_t DayOfFile(std::string_view name) {
  int year = 0, month = 0, day = 0;
  char tail = 0;
  if (name.size() != 14 || !name.ends_with(".txt")) return -1;
  std::string text(name.substr(0, 10));
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3) return -1;
  if (month < 1 || month > 12 || day < 1 || day > 31) return -1;
  return DayNumber(year, month, day);
}

}  // namespace

SupervisionLog::SupervisionLog(const MonitorPaths& paths, Clock& clock, Timers& timers)
    : paths_(paths), clock_(clock) {
  midnight_ = timers.Create([this] {
    RemoveOldDays();
    SetMidnightTimer();
  });
}

void SupervisionLog::Start() {
  RemoveOldDays();
  SetMidnightTimer();
}

void SupervisionLog::SetMidnightTimer() {
  platform::DateTime now = clock_.LocalNow();
  int seconds_into_day = now.hour * 3600 + now.minute * 60 + now.second;
  midnight_->SetInterval((kSecondsPerDay - seconds_into_day) * 1000 + kAfterMidnightMs);
}

void SupervisionLog::Write(std::string_view event, const SiteRecord* site,
                           std::string_view reason) {
  platform::DateTime now = clock_.LocalNow();
  char time[32];
  std::snprintf(time, sizeof time, " %02d:%02d:%02d ", now.hour, now.minute, now.second);
  std::string line = DayText(now) + time;
  line.append(event);
  if (site != nullptr) {
    line.append(" ").append(platform::Gb18030ToUtf8(site->id));
    line.append(" (").append(platform::Gb18030ToUtf8(site->name)).append(")");
  }
  if (!reason.empty()) line.append(": ").append(platform::Gb18030ToUtf8(reason));
  line += '\n';
  if (to_standard_error) platform::WriteStandardError(line);
  const std::string file = paths_.MonitorLog() + "/" + DayText(now) + ".txt";
  if (!platform::AppendFile(file, line)) {
    EnsureDirectoryTree(paths_.MonitorLog());
    platform::AppendFile(file, line);
  }
  if (written) written(event, site, reason);
}

void SupervisionLog::Launched(const SiteRecord& site, bool started, std::string_view how,
                              std::string_view failure) {
  if (started) {
    Write("site started", &site, how);
  } else {
    Write("start failed", &site, std::string(how) + ", " + std::string(failure));
  }
}

void SupervisionLog::RemoveOldDays() {
  int64_t keep = ReadNumber(paths_.Websys(), kGeneralSection, kMonitorLogDaysKey,
                            std::to_string(kDefaultMonitorLogDays));
  if (keep <= 0) return;
  platform::DateTime now = clock_.LocalNow();
  int64_t today = DayNumber(now.year, now.month, now.day);
  for (const std::string& name :
       platform::ListDirectory(paths_.MonitorLog(), "*.txt", platform::EntryKind::kFiles)) {
    int64_t day = DayOfFile(name);
    if (day >= 0 && today - day >= keep) platform::DeleteFile(paths_.MonitorLog() + "/" + name);
  }
}

}  // namespace zelmor::monitor
