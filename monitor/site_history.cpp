#include "monitor/site_history.h"

#include "common/text.h"

namespace zelmor::monitor {

std::string SiteHistories::Key(std::string_view id) const { return ToLowerAscii(id); }

void SiteHistories::Note(std::string_view event, const SiteRecord& site, std::string_view reason,
                         int64_t now) {
  SiteHistory& history = by_id_[Key(site.id)];
  if (event == "site started") {
    history.started_at = now;
  } else if (event == "site stopped" || event == "start failed") {
    history.started_at = 0;
  } else if (event == "recovery") {
    ++history.restarts;
    history.last_recovery_at = now;
    history.last_recovery = std::string(reason);
    history.started_at = 0;
  }
}

SiteHistory SiteHistories::Of(std::string_view id) const {
  auto it = by_id_.find(Key(id));
  return it == by_id_.end() ? SiteHistory{} : it->second;
}

void SiteHistories::Forget(std::string_view id) { by_id_.erase(Key(id)); }

}  // namespace zelmor::monitor
