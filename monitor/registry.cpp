/*
 * Reads and writes the monitor's settings files one value at a time through the INI profile
 * routines. Numbers and flags go through ReadNumber, so a missing value is parsed from its text
 * fallback exactly as a stored one would be. LoadSites builds the site table from the Run list and
 * each id's own section. SaveSiteRegistry writes the same keys back as one batch of edits.
 * ReadCheckInterval keeps the health-pass interval inside its allowed range.
 */
#include "monitor/registry.h"

#include <limits>
#include <string>

#include "common/text.h"
#include "platform/formats/ini_document.h"
#include "platform/formats/ini_profile.h"

namespace zelmor::monitor {

namespace {

// Wraps the value in double quotes as it stands, without escaping anything inside it.
std::string Quoted(std::string_view value) {
  std::string quoted = "\"";
  quoted.append(value);
  quoted += '"';
  return quoted;
}

// Saturates instead of truncating, so a stored port such as 99999999999 becomes INT_MAX and still
// reads as out of range rather than wrapping to some other number.
int ClampToInt(int64_t value) {
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

}  // namespace

// The fallback also goes through LeadingInteger, so a fallback "5" and a stored "5" give the same
// number; text without a leading integer gives 0.
int64_t ReadNumber(std::string_view file, std::string_view section, std::string_view key,
                   std::string_view fallback) {
  return LeadingInteger(platform::ReadProfileString(file, section, key, fallback));
}

bool ReadFlag(std::string_view file, std::string_view section, std::string_view key,
              std::string_view fallback) {
  // Only a number above 0 is on: "1" and "2" are on, while "0", "-1" and "yes" are off.
  return ReadNumber(file, section, key, fallback) > 0;
}

void WriteNumber(std::string_view file, std::string_view section, std::string_view key,
                 int64_t value) {
  platform::WriteProfileString(file, section, key, std::to_string(value));
}

void WriteFlag(std::string_view file, std::string_view section, std::string_view key, bool on) {
  platform::WriteProfileString(file, section, key, on ? "1" : "0");
}

SiteTable LoadSites(const MonitorPaths& paths) {
  const std::string list = paths.WebList();
  SiteTable sites;
  std::string run = platform::ReadProfileString(list, kListSection, kRunKey, "");
  // Ids are taken in list order. An empty piece, or an id that FindSite already finds in the
  // table, is skipped, so the first mention wins.
  for (std::string& id : Split(run, ",", true)) {
    if (id.empty() || FindSite(sites, id) >= 0) continue;
    SiteRecord site;
    site.name = platform::ReadProfileString(list, id, "Name", "NoName");
    site.port = ClampToInt(ReadNumber(list, id, "Port", "0"));
    site.source = platform::ReadProfileString(list, id, "Source", "");
    // AutoRun is compared as text, not read through ReadFlag: only "0" or a missing key is off, so
    // "00" or "-1" counts as on.
    site.auto_run = platform::ReadProfileString(list, id, "AutoRun", "0") != "0";
    // Read again for each site, since it only serves as the fallback of that site's own
    // AutoCleaning key.
    std::string default_cleaning =
        platform::ReadProfileString(paths.Websys(), kCacheSection, kDefaultLocalCleaningKey, "1");
    site.clean_state = ReadNumber(list, id, kAutoCleaningKey, default_cleaning) > 0
                           ? kCleanNeverRun
                           : kCleanExcluded;
    // The id is moved only after the last read that uses it as a section name.
    site.id = std::move(id);
    sites.push_back(std::move(site));
  }
  return sites;
}

void SaveSiteRegistry(const MonitorPaths& paths, const SiteTable& sites) {
  std::vector<platform::ProfileEdit> edits;
  std::string run;
  for (const SiteRecord& site : sites) {
    edits.push_back({site.id, "Name", Quoted(site.name)});
    edits.push_back({site.id, "Port", std::to_string(site.port)});
    edits.push_back({site.id, "Source", Quoted(site.source)});
    edits.push_back({site.id, "AutoRun", site.auto_run ? "1" : "0"});
    // Every id is followed by a comma, so ids a and b give Run "a,b,".
    run += site.id;
    run += ',';
  }
  edits.push_back({std::string(kListSection), std::string(kRunKey), Quoted(run)});
  // A hand-written id that no section line can hold is still listed in Run,
  // so the rest of the registry is saved.
  std::erase_if(edits, [](const platform::ProfileEdit& edit) {
    return !platform::IsWritableIniEntry(edit.section, edit.key, edit.value);
  });
  // All the kept edits go to the file in one call, so the sections and the Run list are written
  // together.
  platform::WriteProfileStrings(paths.WebList(), edits);
}

int ReadCheckInterval(const MonitorPaths& paths) {
  int64_t seconds = ReadNumber(paths.Websys(), kGeneralSection, kCheckIntervalKey, "5");
  // A value such as "30s" reads as 30; "0", "7200" or text without digits gives the default 5.
  if (seconds < kMinCheckInterval || seconds > kMaxCheckInterval) return kDefaultCheckInterval;
  return static_cast<int>(seconds);
}

}  // namespace zelmor::monitor
