// The site editor "服务器参数修改": the fields of one site (the edited row),
// and what create, save, delete, cancel and browse do with them: the
// validation with its messages and the field that gets the focus, the new
// site's instance folder with its HostControl.ini, the welcome page and the
// offer to copy the listing page's support files. The view copies its fields
// in before an action and shows the state after it; it closes when closed()
// turns true. Window thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "monitor/monitor_paths.h"
#include "monitor/ports.h"
#include "monitor/site_table.h"

namespace zelmor::monitor {

enum class EditorField { kNone, kId, kName, kPort, kAutoRun, kSource };

// The editor's field limits: id and name in program-text bytes (a Chinese
// character takes two), the port in digits.
inline constexpr int kMaxIdLength = 8;
inline constexpr int kMaxNameLength = 32;
inline constexpr int kMaxPortLength = 5;
inline constexpr int kMaxPort = 32767;

// False when the text holds CR, LF, TAB or a double quote; with `strict`
// also a comma, "[" or "]" (they would break WebList.ini).
bool IsCleanText(std::string_view text, bool strict);

struct SiteFields {
  std::string id;
  std::string name;
  std::string port;
  bool auto_run = false;
  std::string source;
  bool operator==(const SiteFields&) const = default;
};

class SiteEditor {
 public:
  SiteEditor(const MonitorPaths& paths, SiteTable& sites, int& edited_row, Dialogs& dialogs);

  // Loads the edited row; false (and closed) when no row is being edited.
  bool Open();

  SiteFields fields;  // what the view shows and edits
  const std::string& caption() const { return caption_; }
  EditorField focus() const { return focus_; }
  bool closed() const { return closed_; }

  void Create();  // "&N.创建为新服务器"
  void Save();    // "&S.保存"
  void Delete();  // "&D.删除此服务器"
  void Cancel();  // "&C.取消"
  void Browse();  // "浏览"

  // Runs after the site table changed (a site added, changed or deleted).
  std::function<void()> sites_changed;

 private:
  bool Refuse(std::string_view title, std::string text, EditorField focus);
  bool Validate();
  bool RefuseTakenId(int except_row);
  bool RefuseTakenPort(int except_row);
  void OfferLibsCopy(const std::string& target);
  void PutWelcomePage(const std::string& folder);
  void Close();

  const MonitorPaths& paths_;
  SiteTable& sites_;
  int& edited_row_;
  Dialogs& dialogs_;
  std::string caption_;
  std::string old_path_;
  EditorField focus_ = EditorField::kNone;
  bool closed_ = false;
};

}  // namespace zelmor::monitor
