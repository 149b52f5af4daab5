// What status tells about each site beyond its record: when the monitor
// last started it, how many times it brought it back, and the last of those
// recoveries with its cause. Kept from the supervision log's lines as they
// are written ("site started", "recovery", "site stopped"), so every path
// that starts or recovers a site is counted the same. By site id, without
// regard to case. Window thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "monitor/site_table.h"

namespace zelmor::monitor {

struct SiteHistory {
  int64_t started_at = 0;  // Unix seconds of the last start; 0 while stopped
  int restarts = 0;        // recoveries since the monitor started
  int64_t last_recovery_at = 0;  // 0: none
  std::string last_recovery;     // its cause ("process gone", ...)
};

class SiteHistories {
 public:
  // Takes note of a supervision log line about `site` written at `now`.
  void Note(std::string_view event, const SiteRecord& site, std::string_view reason, int64_t now);
  // The site's history; an empty one for a site with none.
  SiteHistory Of(std::string_view id) const;
  // A site that left the registry: its history goes.
  void Forget(std::string_view id);

 private:
  std::string Key(std::string_view id) const;
  std::map<std::string, SiteHistory> by_id_;
};

}  // namespace zelmor::monitor
