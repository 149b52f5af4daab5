// The monitor as a whole, without its windows: the site table and the
// controllers over it, the start-up sequence that reads the registry and
// starts the sites, and the exit sequence that stops them and saves the
// registry. The views call into it and implement its Windows port.
// Window thread only.
#pragma once

#include <memory>

#include "monitor/cache_maintenance.h"
#include "monitor/cache_window.h"
#include "monitor/health_watch.h"
#include "monitor/instances.h"
#include "monitor/main_panel.h"
#include "monitor/monitor_paths.h"
#include "monitor/ports.h"
#include "monitor/site_editor.h"
#include "monitor/site_table.h"
#include "monitor/supervision_log.h"
#include "monitor/windows_port.h"

namespace zelmor::platform {
class InstanceLock;
}

namespace zelmor::monitor {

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
  // AutoRun when AutoRunSrv is on), the default site when the registry is
  // empty, the main window, the health watch, start with the system and the
  // cleaning schedules.
  void Start();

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

 private:
  MonitorPaths paths_;
  MonitorEnvironment environment_;
  MonitorPorts ports_;
  SiteTable sites_;
  int edited_row_ = -1;
  bool restart_ = false;
  bool started_ = false;
  bool exited_ = false;
  std::unique_ptr<platform::InstanceLock> lock_;
  SupervisionLog log_;
  InstanceControl instances_;
  HealthWatch health_;
  CacheMaintenance cache_;
  MainPanel panel_;
  SiteEditor editor_;
  CacheWindow cache_window_;
};

}  // namespace zelmor::monitor
