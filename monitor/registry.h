// The monitor's three settings files in the monitor directory: the site
// registry WebList.ini, the options Websys.ini and the record of automatic
// operations SysLog.ini. Every value is read and written one at a time
// through the INI profile routines (nothing is cached here); flags are
// written "1" or "0" and read as the leading integer, on above 0. Window
// thread, or any thread for the single reads and writes.
#pragma once

#include <cstdint>
#include <string_view>

#include "monitor/monitor_paths.h"
#include "monitor/site_table.h"

namespace zelmor::monitor {

// Sections and keys.
inline constexpr std::string_view kListSection = "List";
inline constexpr std::string_view kRunKey = "Run";
inline constexpr std::string_view kGeneralSection = "General";
inline constexpr std::string_view kAutoRunSysKey = "AutoRunSys";
inline constexpr std::string_view kAutoRunSrvKey = "AutoRunSrv";
inline constexpr std::string_view kCheckIntervalKey = "CheckInterval";
inline constexpr std::string_view kProbeFailuresKey = "ProbeFailures";
inline constexpr std::string_view kMonitorLogDaysKey = "MonitorLogDays";
inline constexpr std::string_view kCacheSection = "Cache";
inline constexpr std::string_view kAutoGlobalCleaningKey = "AutoGlobalCleaning";
inline constexpr std::string_view kDefaultLocalCleaningKey = "DefaultLocalCleaning";
inline constexpr std::string_view kAutoCleaningKey = "AutoCleaning";
inline constexpr std::string_view kClearAfterStartedKey = "ClearAfterStarted";
inline constexpr std::string_view kAfterStartedValueKey = "AfterStartedValue";
inline constexpr std::string_view kClearAfterIntervalKey = "ClearAfterInterval";
inline constexpr std::string_view kAfterIntervalValueKey = "AfterIntervalValue";
inline constexpr std::string_view kClearAtTimeKey = "ClearAtTime";
inline constexpr std::string_view kAtTimeValue1Key = "AtTimeValue1";
inline constexpr std::string_view kAtTimeValue2Key = "AtTimeValue2";
inline constexpr std::string_view kLastAutoOperationKey = "LastAutoOperation";
inline constexpr std::string_view kMinFreeDiskPercentKey = "MinFreeDiskPercent";

// Seconds between health passes: the default, and the range outside which
// a stored value is replaced by the default.
inline constexpr int kDefaultCheckInterval = 5;
inline constexpr int kMinCheckInterval = 1;
inline constexpr int kMaxCheckInterval = 3600;

// The value's leading integer (0 without one), `fallback` when missing.
int64_t ReadNumber(std::string_view file, std::string_view section, std::string_view key,
                   std::string_view fallback);
bool ReadFlag(std::string_view file, std::string_view section, std::string_view key,
              std::string_view fallback);
void WriteNumber(std::string_view file, std::string_view section, std::string_view key,
                 int64_t value);
void WriteFlag(std::string_view file, std::string_view section, std::string_view key, bool on);

// The sites listed in Run of section List, in order, each read from its
// section: Name ("NoName"), Port (0), Source (""), AutoRun (on unless "0"
// or missing), and AutoCleaning (default DefaultLocalCleaning of
// Websys.ini, itself "1"), which gives a clean state of 0 when above 0 and
// -2 otherwise. A trailing comma adds no site; an empty piece and a second
// mention of an id (without regard to case) are skipped, as one id names
// one section, one folder and one process. Every status is Closed.
SiteTable LoadSites(const MonitorPaths& paths);

// Writes Name (quoted), Port, Source (quoted) and AutoRun of every site in
// its section, then Run as the quoted list of ids each followed by a comma,
// in one atomic replace of WebList.ini. Sections of deleted sites stay.
void SaveSiteRegistry(const MonitorPaths& paths, const SiteTable& sites);

// CheckInterval of Websys.ini; outside 1..3600 (or missing) gives 5.
int ReadCheckInterval(const MonitorPaths& paths);

}  // namespace zelmor::monitor
