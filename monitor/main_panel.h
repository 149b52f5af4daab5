// The main window's controller: the start and stop buttons over the selected
// rows, the opening rules of the site editor, the two start-up boxes, the
// local address display that steps through the addresses once per health
// pass while the window is visible, and the version line. Rows are the
// sites in table order; selections are lists of rows in ascending order.
// Window thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "monitor/autorun.h"
#include "monitor/instances.h"
#include "monitor/monitor_paths.h"
#include "monitor/ports.h"
#include "monitor/site_table.h"
#include "monitor/supervision_log.h"
#include "monitor/windows_port.h"

namespace zelmor::monitor {

// What the monitor learns about its surroundings once, at start.
struct MonitorEnvironment {
  std::string executable;  // the monitor's own full path
  AutostartFolders autostart;
  std::function<std::vector<std::string>()> local_addresses;
};

// The six cells of a site's row.
struct SiteRow {
  std::string id, status, name, port, source, auto_run;
  bool operator==(const SiteRow&) const = default;
};
SiteRow RowOf(const SiteRecord& site);

class MainPanel {
 public:
  MainPanel(const MonitorPaths& paths, const MonitorEnvironment& environment, SiteTable& sites,
            int& edited_row, InstanceControl& instances, Dialogs& dialogs, Windows& windows);

  // Start-up: the two boxes from Websys.ini, the first local address, the
  // version line.
  void Load();

  bool auto_run_sys() const { return auto_run_sys_; }
  bool auto_run_srv() const { return auto_run_srv_; }
  const std::string& address_text() const { return address_text_; }
  const std::string& address_label() const { return address_label_; }
  const std::string& version_line() const { return version_line_; }

  // "&D.启动": starts the selected sites that are not running; a single
  // selected running site gets a message instead.
  void StartSelected(const std::vector<int>& rows);
  // "&S.停止": stops the selected sites; each becomes "关闭".
  void StopSelected(const std::vector<int>& rows);
  // "&G.修改基本参数" or a double click: true when the editor is to open on
  // the edited row (a running site is stopped first, if the user agrees).
  bool BeginEdit(const std::vector<int>& rows);

  void SetAutoRunSys(bool on);
  void SetAutoRunSrv(bool on);
  // Start-up: registers the monitor to start with the system, or removes
  // that. True when the monitor is to start in the tray (AutoRunSys on and
  // sites registered).
  bool ApplyAutorunAtStart(bool registry_was_empty);

  // The close box, and the start in the tray: the window is hidden only
  // when the tray icon can bring it back, and minimised otherwise.
  void PutAway();
  // The tray icon was looked at (every second). A window hidden while no
  // tray holds the icon (the tray went away) is shown minimised, so it can
  // always be found again.
  void TrayChecked(bool icon_visible);

  // Steps to the next local address while the main window is visible.
  void RefreshAddressDisplay();
  // Steps to the next local address, shown or not (start-up).
  void StepAddressDisplay();
  // The message that lists the addresses of the last refresh.
  void ShowLocalAddresses();
  // "&V.显示面板" and a click on the tray icon.
  void ShowPanel();

  // Where starts and stops by the operator are recorded (none in tests
  // that do not look).
  SupervisionLog* log = nullptr;

 private:
  const MonitorPaths& paths_;
  const MonitorEnvironment& environment_;
  SiteTable& sites_;
  int& edited_row_;
  InstanceControl& instances_;
  Dialogs& dialogs_;
  Windows& windows_;

  bool auto_run_sys_ = false;
  bool auto_run_srv_ = false;
  std::vector<std::string> addresses_;
  int address_index_ = 0;  // 1-based; 0 before the first step
  std::string address_text_;
  std::string address_label_ = "IP 0 / 0";
  std::string version_line_;
};

}  // namespace zelmor::monitor
