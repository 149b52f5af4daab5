// The registered sites: one record per site, in the order of the registry,
// which is also the order of the rows of the main window's site list (record
// i is row i). Texts are program text (GB18030). Plain values; the table
// belongs to the window thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelmor::monitor {

enum class SiteStatus { kClosed, kRunning, kFault };

// Values of a cache cleaning state (a site's and the global one): a
// positive value is the number of the job that runs.
inline constexpr int kCleanNeverRun = 0;
inline constexpr int kCleanFinished = -1;
inline constexpr int kCleanExcluded = -2;  // automatic runs leave this cache alone

struct SiteRecord {
  std::string id{};  // names the INI section, Pool/<id> and the image Web_<id>
  std::string name{};
  int port = 0;  // 0: registered, not served
  std::string source{};
  bool auto_run = false;
  int clean_state = kCleanNeverRun;
  SiteStatus status = SiteStatus::kClosed;
  // The port cell of the site's row: the editor's field text after a create
  // or save ("080"); empty shows the port in decimal.
  std::string port_text{};
  // Health passes in a row whose HTTP probe got no answer.
  int unanswered_probes = 0;
};

using SiteTable = std::vector<SiteRecord>;

// The default site: WEBSRV01, NoName, port 0, no path, manual start.
SiteRecord DefaultSite();

// Index of the site whose id equals `id` without regard to ASCII case; -1.
int FindSite(const SiteTable& sites, std::string_view id);

// "运行", "故障" or "关闭".
std::string_view StatusText(SiteStatus status);
// "自动" or "手动".
std::string_view AutoRunText(bool auto_run);
// The name, " (", the id and ")": how messages name a site.
std::string NameAndId(const SiteRecord& site);

// True when the id can name a folder and a file inside Pool: not empty, not
// "." or "..", and without "/", a backslash character or NUL. A GB18030
// character whose second byte is 0x5C is not a backslash.
bool IsSafeId(std::string_view id);

}  // namespace zelmor::monitor
