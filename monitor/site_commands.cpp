#include "monitor/site_commands.h"

#include <algorithm>

#include "monitor/site_editor.h"
#include "platform/files/files.h"

namespace zelmor::monitor {

namespace {

// The editor's boxes, answered as a command answers them: a refusal is kept
// to be told, the delete question is confirmed (the command asked for it),
// the libs question is declined.
class CommandDialogs : public Dialogs {
 public:
  std::string refusal;

  platform::MessageAnswer Show(const platform::MessageRequest& request) override {
    switch (request.buttons) {
      case platform::MessageButtons::kOkCancel:
        return platform::MessageAnswer::kOk;
      case platform::MessageButtons::kYesNo:
        return platform::MessageAnswer::kNo;
      default:
        refusal = request.title + ": " + request.text;
        return platform::MessageAnswer::kOk;
    }
  }
  std::optional<std::string> AskText(std::string_view, std::string_view,
                                     std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> ChooseFolder(std::string_view) override { return std::nullopt; }
};

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the editor's fields would not have let in, and a folder that is not
// there, among the values the command gives; "" when none.
std::string FieldRefusal(const std::optional<std::string>& id, const SiteOptions& options) {
  if (id && id->size() > static_cast<size_t>(kMaxIdLength))
    return "the id is longer than " + std::to_string(kMaxIdLength) + " bytes";
  if (options.name && options.name->size() > static_cast<size_t>(kMaxNameLength))
    return "the name is longer than " + std::to_string(kMaxNameLength) + " bytes";
  if (options.port &&
      (!AllDigits(*options.port) || options.port->size() > static_cast<size_t>(kMaxPortLength)))
    return "the port is a number of at most " + std::to_string(kMaxPortLength) +
           " digits, not \"" + *options.port + "\"";
  if (options.source && !options.source->empty() && !platform::IsDirectory(*options.source))
    return "the folder " + *options.source + " does not exist";
  return "";
}

void Apply(const SiteOptions& options, SiteFields& fields) {
  if (options.name) fields.name = *options.name;
  if (options.port) fields.port = *options.port;
  if (options.source) fields.source = *options.source;
  if (options.auto_run) fields.auto_run = *options.auto_run;
}

// The editor's outcome: "" when it closed (done), its message otherwise.
std::string Outcome(const SiteEditor& editor, const CommandDialogs& dialogs) {
  if (editor.closed()) return "";
  return dialogs.refusal.empty() ? std::string("refused") : dialogs.refusal;
}

}  // namespace

std::string AddSite(const MonitorPaths& paths, SiteTable& sites, std::string_view id,
                    const SiteOptions& options, SupervisionLog& log) {
  if (std::string refusal = FieldRefusal(std::string(id), options); !refusal.empty())
    return refusal;
  SiteFields fields{std::string(id), DefaultSite().name, "0", false, ""};
  Apply(options, fields);
  int edited_row = -1;
  CommandDialogs dialogs;
  SiteEditor editor(paths, sites, edited_row, dialogs);
  editor.fields = fields;
  editor.Create();
  std::string outcome = Outcome(editor, dialogs);
  if (outcome.empty())
    log.Write("site added", &sites.back(),
              std::string(kByOperator) + ", " + SettingsText(sites.back()));
  return outcome;
}

std::string ChangeSite(const MonitorPaths& paths, SiteTable& sites, int row,
                       const SiteOptions& options, SupervisionLog& log) {
  int edited_row = row;
  CommandDialogs dialogs;
  SiteEditor editor(paths, sites, edited_row, dialogs);
  if (!editor.Open()) return "no such site";
  if (std::string refusal = FieldRefusal(std::nullopt, options); !refusal.empty()) return refusal;
  Apply(options, editor.fields);
  editor.Save();
  std::string outcome = Outcome(editor, dialogs);
  if (outcome.empty()) {
    const SiteRecord& site = sites[static_cast<size_t>(row)];
    log.Write("site changed", &site, std::string(kByOperator) + ", " + SettingsText(site));
  }
  return outcome;
}

std::string RemoveSite(const MonitorPaths& paths, SiteTable& sites, int row,
                       SupervisionLog& log) {
  int edited_row = row;
  CommandDialogs dialogs;
  SiteEditor editor(paths, sites, edited_row, dialogs);
  if (!editor.Open()) return "no such site";
  SiteRecord removed = sites[static_cast<size_t>(row)];
  editor.Delete();
  std::string outcome = Outcome(editor, dialogs);
  if (outcome.empty()) log.Write("site removed", &removed, kByOperator);
  return outcome;
}

std::string SettingsText(const SiteRecord& site) {
  return "port " + std::to_string(site.port) + ", folder " +
         (site.source.empty() ? std::string("(none)") : site.source) + ", autorun " +
         (site.auto_run ? "on" : "off");
}

}  // namespace zelmor::monitor
