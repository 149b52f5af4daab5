// The monitor as a whole, without its windows: the site table and the
// controllers over it, the start-up sequence that reads the registry and
// starts the sites, the reload that reads it again (zelmorctl reload,
// SIGHUP), the control socket that takes zelmorctl's requests, and the exit
// sequence that stops the sites and saves the registry. The views call into
// it and implement its Windows port. Window thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/cache_maintenance.h"
#include "monitor/cache_window.h"
#include "monitor/health_watch.h"
#include "monitor/instances.h"
#include "monitor/main_panel.h"
#include "monitor/monitor_paths.h"
#include "monitor/operator_control.h"
#include "monitor/ports.h"
#include "monitor/site_editor.h"
#include "monitor/site_history.h"
#include "monitor/site_table.h"
#include "monitor/supervision_log.h"
#include "monitor/windows_port.h"

namespace zelmor::platform {
class InstanceLock;
}

namespace zelmor::monitor {

class ControlServer;

struct MonitorPorts {
  Processes& processes;
  Clock& clock;
  Timers& timers;
  Dialogs& dialogs;
  Balloons& balloons;
  WindowThread& window_thread;
  Workers& workers;
  Windows& windows;
  HttpProbe& probe;
  Disks& disks;
};

class Monitor {
 public:
  Monitor(MonitorPaths paths, MonitorEnvironment environment, MonitorPorts ports);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Held until the exit sequence, which lets go of it before a restart
  // starts the next monitor.
  void HoldInstanceLock(std::unique_ptr<platform::InstanceLock> lock);

  // Start-up: tray icon, options, the registry (starting the sites marked
  // AutoRun when AutoRunSrv is on, unless the registry speaks against one),
  // the default site when the registry is empty, the main window, the
  // health watch, start with the system, the cleaning schedules and the
  // control socket.
  void Start();

  // Starts the site at `row` by itself (manual flag 0) unless the registry
  // speaks against it (registry_check.h); logs the outcome with `how`
  // ("at start-up", "by the operator"...) and sets its status: Running,
  // Fault, or Closed when it was refused. True when it started.
  bool StartSite(size_t row, std::string_view how);

  // What a reload did: the ids added, removed and changed (a changed site
  // that ran is started again), and the sites it could not start, each with
  // why.
  struct ReloadReport {
    std::vector<std::string> added, removed, changed;
    std::vector<std::string> failures;
    std::string refused;  // why nothing was read, when the window waits for an answer
  };
  // Reads WebList.ini again and makes the table follow it: added sites are
  // started as at start-up, removed ones stopped, changed ones (port or
  // folder) that ran started again; the rest run on untouched. `how` ends
  // every log line ("by the operator", "on a signal (SIGHUP)"). While the
  // site editor or a message box is open nothing is read (their rows would
  // move under them); the log says so.
  ReloadReport Reload(std::string_view how);

  // The registry was just written by the monitor: the exit sequence may
  // write it again.
  void RegistryWritten();

  // "&X.关闭服务器系统" and "&R.重启服务器系统": ask, and on Yes run the exit
  // sequence (and start a new monitor).
  void AskExit();
  void AskRestart();

  // The exit sequence: every instance stopped, the tray icon removed, the
  // registry saved, running cache jobs stopped, the dialogs closed, the
  // stopped instances given a second to end (then killed), and with the
  // restart flag a new monitor started. Runs once; `why` goes to the log.
  void Exit(std::string_view why = "on request");
  bool exited() const { return exited_; }

  const MonitorPaths& paths() const { return paths_; }
  SiteTable& sites() { return sites_; }
  int edited_row() const { return edited_row_; }
  bool restart_requested() const { return restart_; }
  InstanceControl& instances() { return instances_; }
  HealthWatch& health() { return health_; }
  CacheMaintenance& cache() { return cache_; }
  MainPanel& panel() { return panel_; }
  // The controllers of the two dialogs; the views open them (Open()) when
  // their window opens.
  SiteEditor& editor() { return editor_; }
  CacheWindow& cache_window() { return cache_window_; }
  SupervisionLog& log() { return log_; }
  const SiteHistories& histories() const { return histories_; }
  SiteHistories& histories() { return histories_; }
  OperatorControl& control() { return control_; }
  // True while a message box of the monitor is open.
  bool dialog_open() const { return dialogs_.open(); }
  const MonitorPorts& ports() const { return ports_; }
  // The control socket serves (it could be made at start).
  bool control_serving() const { return control_server_ != nullptr; }

 private:
  void NotePortTexts(const SiteTable& sites, std::string_view how);
  void StartControlSocket();

  MonitorPaths paths_;
  MonitorEnvironment environment_;
  WatchedDialogs dialogs_;
  MonitorPorts ports_;
  SiteTable sites_;
  int edited_row_ = -1;
  bool restart_ = false;
  bool started_ = false;
  bool exited_ = false;
  std::unique_ptr<platform::InstanceLock> lock_;
  // WebList.ini as the monitor last read or wrote it (nullopt: no file):
  // at exit it is written only while it still is so, so an edit made by
  // hand meanwhile is kept for the next start (or a reload).
  std::optional<std::string> registry_seen_;
  SiteHistories histories_;
  SupervisionLog log_;
  InstanceControl instances_;
  HealthWatch health_;
  CacheMaintenance cache_;
  MainPanel panel_;
  SiteEditor editor_;
  CacheWindow cache_window_;
  OperatorControl control_;
  std::unique_ptr<ControlServer> control_server_;
};

}  // namespace zelmor::monitor
