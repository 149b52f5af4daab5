#include "monitor/site_editor.h"

#include "common/directory_tree.h"
#include "common/text.h"
#include "monitor/registry.h"
#include "monitor/texts.h"
#include "platform/files/files.h"

namespace zelmor::monitor {

namespace {

constexpr int kHiddenAttribute = 2;

// What a new site's instance folder gets from the monitor directory when
// it is there: its host rules and its handler registries.
constexpr std::string_view kSiteTemplates[] = {"HostControl.ini", "RunDll.xml", "ApiDll.xml"};

}  // namespace

bool IsCleanText(std::string_view text, bool strict) {
  std::string_view forbidden = strict ? std::string_view("\r\n\t\",[]") : "\r\n\t\"";
  return text.find_first_of(forbidden) == std::string_view::npos;
}

SiteEditor::SiteEditor(const MonitorPaths& paths, SiteTable& sites, int& edited_row,
                       Dialogs& dialogs)
    : paths_(paths), sites_(sites), edited_row_(edited_row), dialogs_(dialogs) {}

bool SiteEditor::Open() {
  if (edited_row_ < 0 || edited_row_ >= static_cast<int>(sites_.size())) {
    Close();
    return false;
  }
  const SiteRecord& site = sites_[static_cast<size_t>(edited_row_)];
  caption_ = std::string(text::kEditorCaptionPrefix) + NameAndId(site);
  fields = {site.id, site.name, std::to_string(site.port), site.auto_run, site.source};
  old_path_ = site.source;
  focus_ = EditorField::kNone;
  closed_ = false;
  return true;
}

bool SiteEditor::Refuse(std::string_view title, std::string text, EditorField focus) {
  dialogs_.Show({.title = std::string(title),
                 .text = std::move(text),
                 .icon = platform::MessageIcon::kInformation});
  focus_ = focus;
  return false;
}

bool SiteEditor::Validate() {
  if (fields.port.empty()) fields.port.push_back('0');
  if (fields.id.empty())
    return Refuse(text::kIdEmptyTitle, std::string(text::kIdEmptyText), EditorField::kId);
  int64_t port = LeadingInteger(fields.port);
  if (port < 0 || port > kMaxPort)
    return Refuse(text::kPortInvalidTitle, std::string(text::kPortInvalidText), EditorField::kPort);
  if (port == 0 && fields.auto_run)
    return Refuse(text::kPortZeroAutoRunTitle, std::string(text::kPortZeroAutoRunText),
                  EditorField::kAutoRun);
  // An id also names a folder and a file: no path separators, no "." or "..".
  if (!IsCleanText(fields.id, true) || !IsSafeId(fields.id))
    return Refuse(text::kUncleanTitle, std::string(text::kUncleanText), EditorField::kId);
  if (!IsCleanText(fields.name, false))
    return Refuse(text::kUncleanTitle, std::string(text::kUncleanText), EditorField::kName);
  if (!IsCleanText(fields.source, false))
    return Refuse(text::kUncleanTitle, std::string(text::kUncleanText), EditorField::kSource);
  return true;
}

// One id names one section, one folder and one process: an id that another
// site has (without regard to case) is refused.
bool SiteEditor::RefuseTakenId(int except_row) {
  for (size_t row = 0; row < sites_.size(); ++row) {
    if (static_cast<int>(row) == except_row || !EqualsIgnoreCase(sites_[row].id, fields.id))
      continue;
    return !Refuse(text::kIdTakenTitle,
                   std::string(text::kIdTakenPrefix) + NameAndId(sites_[row]) +
                       std::string(text::kIdTakenSuffix),
                   EditorField::kId);
  }
  return false;
}

// Only one process can listen on a port: a second site on a port another
// site has would run, beat and never serve. Port 0 (not served) may repeat.
bool SiteEditor::RefuseTakenPort(int except_row) {
  int port = static_cast<int>(LeadingInteger(fields.port));
  if (port == 0) return false;
  for (size_t row = 0; row < sites_.size(); ++row) {
    if (static_cast<int>(row) == except_row || sites_[row].port != port) continue;
    return !Refuse(text::kPortInvalidTitle,
                   std::string(text::kPortTakenPrefix) + std::to_string(port) +
                       std::string(text::kPortTakenMiddle) + NameAndId(sites_[row]) +
                       std::string(text::kPortTakenSuffix),
                   EditorField::kPort);
  }
  return false;
}

void SiteEditor::Create() {
  if (!Validate() || RefuseTakenId(-1) || RefuseTakenPort(-1)) return;
  EnsureDirectoryTree(paths_.InstanceFolder(fields.id));
  for (std::string_view name : kSiteTemplates) {
    std::string from = paths_.File(name);
    if (platform::PathExists(from))
      platform::CopyFile(from, paths_.InstanceFolder(fields.id) + "/" + std::string(name), true);
  }
  EnsureDirectoryTree(fields.source);
  sites_.push_back({.id = fields.id,
                    .name = fields.name,
                    .port = static_cast<int>(LeadingInteger(fields.port)),
                    .source = fields.source,
                    .auto_run = fields.auto_run,
                    .clean_state = kCleanExcluded,
                    .status = SiteStatus::kClosed,
                    .port_text = fields.port});
  SaveSiteRegistry(paths_, sites_);
  if (sites_changed) sites_changed();
  PutWelcomePage(fields.source);
  if (!fields.source.empty()) OfferLibsCopy(fields.source + "/libs");
  Close();
}

void SiteEditor::Save() {
  if (!Validate() || RefuseTakenId(edited_row_) || RefuseTakenPort(edited_row_)) return;
  EnsureDirectoryTree(fields.source);
  SiteRecord& site = sites_[static_cast<size_t>(edited_row_)];
  site.id = fields.id;
  site.name = fields.name;
  site.port = static_cast<int>(LeadingInteger(fields.port));
  site.source = fields.source;
  site.auto_run = fields.auto_run;
  site.status = SiteStatus::kClosed;
  site.port_text = fields.port;
  SaveSiteRegistry(paths_, sites_);
  if (sites_changed) sites_changed();
  if (fields.source != old_path_ && !fields.source.empty()) {
    if (old_path_.empty()) PutWelcomePage(fields.source);
    OfferLibsCopy(fields.source + "/libs");
  }
  Close();
}

void SiteEditor::Delete() {
  const SiteRecord& site = sites_[static_cast<size_t>(edited_row_)];
  platform::MessageAnswer answer =
      dialogs_.Show({.title = std::string(text::kDeleteTitle),
                     .text = std::string(text::kDeletePrefix) + NameAndId(site) +
                             std::string(text::kDeleteSuffix),
                     .icon = platform::MessageIcon::kQuestion,
                     .buttons = platform::MessageButtons::kOkCancel,
                     .default_answer = platform::MessageAnswer::kCancel});
  if (answer != platform::MessageAnswer::kOk) return;
  sites_.erase(sites_.begin() + edited_row_);
  if (sites_.empty()) sites_.push_back(DefaultSite());
  SaveSiteRegistry(paths_, sites_);
  if (sites_changed) sites_changed();
  Close();
}

void SiteEditor::Cancel() { Close(); }

void SiteEditor::Browse() {
  auto folder = dialogs_.ChooseFolder(text::kBrowsePrompt);
  if (!folder) return;
  // One trailing separator goes; the root stays the root.
  if (folder->size() > 1 && folder->back() == '/') folder->pop_back();
  fields.source = *folder;
}

// A folder without an index page gets the welcome page as its index.html.
// Without a folder there is nowhere to put it.
void SiteEditor::PutWelcomePage(const std::string& folder) {
  if (folder.empty() || platform::PathExists(folder + "/index.html")) return;
  platform::CopyFile(paths_.WelcomePage(), folder + "/index.html", true);
}

void SiteEditor::OfferLibsCopy(const std::string& target) {
  const std::string source = paths_.LibsFolder();
  std::vector<std::string> files =
      platform::ListDirectory(source, "*", platform::EntryKind::kFiles);
  if (files.empty()) return;
  platform::MessageAnswer copy = dialogs_.Show({.title = std::string(text::kLibsQuestionTitle),
                                                .text = std::string(text::kLibsQuestion),
                                                .icon = platform::MessageIcon::kQuestion,
                                                .buttons = platform::MessageButtons::kYesNo,
                                                .default_answer = platform::MessageAnswer::kYes});
  if (copy != platform::MessageAnswer::kYes) return;
  std::string list = std::string(text::kLibsListFrom) + source + std::string(text::kLibsListTo) +
                     target + std::string(text::kLibsListEnd);
  for (const std::string& file : files) list += "\r\n" + file;
  platform::MessageAnswer confirm = dialogs_.Show({.title = std::string(text::kLibsListTitle),
                                                   .text = list,
                                                   .buttons = platform::MessageButtons::kOkCancel});
  if (confirm != platform::MessageAnswer::kOk) return;
  if (!platform::PathExists(target) && platform::CreateDirectory(target))
    platform::SetAttributes(target, platform::GetAttributes(target).value_or(0) | kHiddenAttribute);
  for (const std::string& file : files)
    platform::CopyFile(source + "/" + file, target + "/" + file, true);
}

void SiteEditor::Close() {
  closed_ = true;
  edited_row_ = -1;
}

}  // namespace zelmor::monitor
