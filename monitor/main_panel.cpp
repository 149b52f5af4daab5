#include "monitor/main_panel.h"

#include "monitor/registry.h"
#include "monitor/texts.h"
#include "platform/system/version_record.h"

namespace zelmor::monitor {

namespace {

std::string VersionText(const platform::VersionRecord& record) {
  return record.product_name + " (Version " + record.file_version + ")";
}

}  // namespace

SiteRow RowOf(const SiteRecord& site) {
  return SiteRow{site.id,
                 std::string(StatusText(site.status)),
                 site.name,
                 site.port_text.empty() ? std::to_string(site.port) : site.port_text,
                 site.source,
                 std::string(AutoRunText(site.auto_run))};
}

MainPanel::MainPanel(const MonitorPaths& paths, const MonitorEnvironment& environment,
                     SiteTable& sites, int& edited_row, InstanceControl& instances,
                     Dialogs& dialogs, Windows& windows)
    : paths_(paths),
      environment_(environment),
      sites_(sites),
      edited_row_(edited_row),
      instances_(instances),
      dialogs_(dialogs),
      windows_(windows) {}

void MainPanel::Load() {
  auto_run_sys_ = ReadFlag(paths_.Websys(), kGeneralSection, kAutoRunSysKey, "0");
  auto_run_srv_ = ReadFlag(paths_.Websys(), kGeneralSection, kAutoRunSrvKey, "0");
  if (environment_.local_addresses) addresses_ = environment_.local_addresses();
  address_text_ = addresses_.empty() ? std::string() : addresses_.front();
  version_line_ = VersionText(platform::ReadVersionRecord(environment_.executable)) + " | " +
                  VersionText(platform::ReadVersionRecord(paths_.WebsiteProgram()));
}

void MainPanel::StartSelected(const std::vector<int>& rows) {
  for (int row : rows) {
    SiteRecord& site = sites_[static_cast<size_t>(row)];
    if (site.status != SiteStatus::kRunning) {
      bool started = instances_.Launch(site, true);
      if (log) log->Launched(site, started, "by the operator", instances_.last_failure());
      site.status = started ? SiteStatus::kRunning : SiteStatus::kFault;
      windows_.Refresh();
    } else if (rows.size() == 1) {
      dialogs_.Show({.title = std::string(text::kAlreadyRunningTitle),
                     .text = NameAndId(site) + std::string(text::kAlreadyRunningText),
                     .icon = platform::MessageIcon::kInformation});
    }
  }
}

void MainPanel::StopSelected(const std::vector<int>& rows) {
  for (int row : rows) {
    SiteRecord& site = sites_[static_cast<size_t>(row)];
    instances_.Stop(site);
    if (log && site.status != SiteStatus::kClosed)
      log->Write("site stopped", &site, "by the operator");
    site.status = SiteStatus::kClosed;
  }
  windows_.Refresh();
}

bool MainPanel::BeginEdit(const std::vector<int>& rows) {
  if (rows.size() > 1) {
    dialogs_.Show({.title = std::string(text::kOneAtATimeTitle),
                   .text = std::string(text::kOneAtATimeText),
                   .icon = platform::MessageIcon::kInformation});
    return false;
  }
  if (rows.empty()) return false;
  int row = rows.front();
  SiteRecord& site = sites_[static_cast<size_t>(row)];
  if (site.status == SiteStatus::kRunning) {
    platform::MessageAnswer answer =
        dialogs_.Show({.title = std::string(text::kAlreadyRunningTitle),
                       .text = NameAndId(site) + std::string(text::kStopToEditText),
                       .icon = platform::MessageIcon::kInformation,
                       .buttons = platform::MessageButtons::kYesNo,
                       .default_answer = platform::MessageAnswer::kNo});
    if (answer != platform::MessageAnswer::kYes) return false;
    StopSelected({row});
  }
  edited_row_ = row;
  return true;
}

void MainPanel::SetAutoRunSys(bool on) {
  auto_run_sys_ = on;
  WriteFlag(paths_.Websys(), kGeneralSection, kAutoRunSysKey, on);
  ApplyAutorun(on, environment_.executable, environment_.autostart);
}

void MainPanel::SetAutoRunSrv(bool on) {
  auto_run_srv_ = on;
  WriteFlag(paths_.Websys(), kGeneralSection, kAutoRunSrvKey, on);
}

bool MainPanel::ApplyAutorunAtStart(bool registry_was_empty) {
  bool register_entry = auto_run_sys_ && !registry_was_empty;
  ApplyAutorun(register_entry, environment_.executable, environment_.autostart);
  return register_entry;
}

void MainPanel::PutAway() {
  if (windows_.TrayIconVisible()) {
    windows_.HideMainWindow();
  } else {
    windows_.MinimizeMainWindow();
  }
}

void MainPanel::TrayChecked(bool icon_visible) {
  if (!icon_visible && !windows_.MainWindowVisible()) windows_.MinimizeMainWindow();
}

void MainPanel::RefreshAddressDisplay() {
  if (windows_.MainWindowVisible()) StepAddressDisplay();
}

void MainPanel::StepAddressDisplay() {
  addresses_ =
      environment_.local_addresses ? environment_.local_addresses() : std::vector<std::string>();
  int count = static_cast<int>(addresses_.size());
  if (count == 0) {
    address_text_.clear();
    address_label_ = "IP 0 / 0";
  } else {
    address_index_ = address_index_ >= count ? 1 : address_index_ + 1;
    address_text_ = addresses_[static_cast<size_t>(address_index_ - 1)];
    address_label_ = "IP " + std::to_string(address_index_) + " / " + std::to_string(count);
  }
  windows_.Refresh();
}

void MainPanel::ShowLocalAddresses() {
  std::string text(text::kAddressesHead);
  for (const std::string& address : addresses_) text += address + "\r\n";
  text += text::kAddressesTail;
  dialogs_.Show({.title = std::string(text::kAddressesTitle), .text = text});
}

void MainPanel::ShowPanel() {
  windows_.ShowMainWindow();
  RefreshAddressDisplay();
}

}  // namespace zelmor::monitor
