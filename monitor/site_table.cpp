#include "monitor/site_table.h"

#include "common/text.h"
#include "monitor/texts.h"

namespace zelmor::monitor {

SiteRecord DefaultSite() {
  SiteRecord site;
  site.id = "WEBSRV01";
  site.name = "NoName";
  return site;
}

int FindSite(const SiteTable& sites, std::string_view id) {
  for (size_t i = 0; i < sites.size(); ++i)
    if (EqualsIgnoreCase(sites[i].id, id)) return static_cast<int>(i);
  return -1;
}

std::string_view StatusText(SiteStatus status) {
  switch (status) {
    case SiteStatus::kRunning:
      return text::kStatusRunning;
    case SiteStatus::kFault:
      return text::kStatusFault;
    case SiteStatus::kClosed:
      break;
  }
  return text::kStatusClosed;
}

std::string_view AutoRunText(bool auto_run) {
  return auto_run ? text::kAutoRunOn : text::kAutoRunOff;
}

std::string NameAndId(const SiteRecord& site) { return site.name + " (" + site.id + ")"; }

bool IsSafeId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (size_t at = 0; at < id.size();) {
    size_t length = CharacterLength(id, at);
    if (length == 1 && (id[at] == '/' || id[at] == '\\' || id[at] == '\0')) return false;
    at += length;
  }
  return true;
}

}  // namespace zelmor::monitor
