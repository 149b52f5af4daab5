#include "monitor/monitor.h"

#include "monitor/registry.h"
#include "monitor/texts.h"
#include "platform/instance_lock.h"

namespace zelmor::monitor {

Monitor::Monitor(MonitorPaths paths, MonitorEnvironment environment, MonitorPorts ports)
    : paths_(std::move(paths)),
      environment_(std::move(environment)),
      ports_(ports),
      log_(paths_, ports.clock, ports.timers),
      instances_(paths_, ports.processes, ports.clock, ports.timers),
      health_(paths_, sites_, instances_,
              {ports.processes, ports.clock, ports.timers, ports.balloons, ports.dialogs,
               ports.probe, ports.workers, ports.window_thread}),
      cache_(paths_, sites_,
             {ports.clock, ports.timers, ports.workers, ports.window_thread, ports.balloons,
              ports.disks}),
      panel_(paths_, environment_, sites_, edited_row_, instances_, ports.dialogs, ports.windows),
      editor_(paths_, sites_, edited_row_, ports.dialogs),
      cache_window_(paths_, sites_, cache_, ports.dialogs) {
  panel_.log = &log_;
  health_.log = &log_;
  cache_.cleaned = [this](const CleaningReport& report) {
    std::string what = std::string(CleanTriggerText(report.trigger)) + ", " +
                       std::to_string(report.stats.files) + " files and " +
                       std::to_string(report.stats.folders) + " folders removed, " +
                       std::to_string(report.stats.bytes) + " bytes freed";
    log_.Write(report.site ? "cleaning" : "cleaning global",
               report.site ? &*report.site : nullptr, what);
  };
  cache_.disk_low = [this](int free_percent, int min_percent) {
    log_.Write("disk guard", nullptr,
               std::to_string(free_percent) + "% free, below " + std::to_string(min_percent) +
                   "%, cleaning at once");
  };
  health_.after_pass = [this] {
    cache_.GuardDisk();
    panel_.RefreshAddressDisplay();
  };
  health_.status_changed = [this](int) { ports_.windows.Refresh(); };
  editor_.sites_changed = [this] { ports_.windows.Refresh(); };
  cache_.job_ended = [this] {
    cache_window_.JobEnded();
    ports_.windows.Refresh();
  };
}

Monitor::~Monitor() = default;

void Monitor::HoldInstanceLock(std::unique_ptr<platform::InstanceLock> lock) {
  lock_ = std::move(lock);
}

void Monitor::Start() {
  started_ = true;
  log_.Start();
  log_.Write("monitor started", nullptr, "in " + paths_.directory());
  ports_.windows.ShowTrayIcon();
  edited_row_ = -1;
  panel_.Load();

  sites_ = LoadSites(paths_);
  if (panel_.auto_run_srv()) {
    for (SiteRecord& site : sites_) {
      if (!site.auto_run) continue;
      bool started = instances_.Launch(site, false);
      log_.Launched(site, started, "at start-up", instances_.last_failure());
      site.status = started ? SiteStatus::kRunning : SiteStatus::kFault;
    }
  }
  bool registry_was_empty = sites_.empty();
  if (registry_was_empty) sites_.push_back(DefaultSite());
  ports_.windows.Refresh();

  // The window gets its state once, at the end of the blocking start-up
  // work and before the operator can act on it: shown, or put away when the
  // monitor starts in the tray. Showing it first and hiding it again could
  // leave a window manager mapping it after the hide.
  bool in_tray = panel_.ApplyAutorunAtStart(registry_was_empty);
  health_.Start(ReadCheckInterval(paths_));
  panel_.StepAddressDisplay();
  if (in_tray) {
    panel_.PutAway();
  } else {
    ports_.windows.ShowMainWindow();
  }
  cache_.StartSchedules();
}

void Monitor::AskExit() {
  platform::MessageAnswer answer =
      ports_.dialogs.Show({.title = std::string(text::kExitTitle),
                           .text = std::string(text::kExitQuestion),
                           .icon = platform::MessageIcon::kWarning,
                           .buttons = platform::MessageButtons::kYesNo,
                           .default_answer = platform::MessageAnswer::kYes});
  if (answer == platform::MessageAnswer::kYes) Exit("by the operator");
}

void Monitor::AskRestart() {
  platform::MessageAnswer answer =
      ports_.dialogs.Show({.title = std::string(text::kRestartTitle),
                           .text = std::string(text::kRestartQuestion),
                           .icon = platform::MessageIcon::kWarning,
                           .buttons = platform::MessageButtons::kYesNo,
                           .default_answer = platform::MessageAnswer::kYes});
  if (answer != platform::MessageAnswer::kYes) return;
  restart_ = true;
  Exit("to restart, by the operator");
}

void Monitor::Exit(std::string_view why) {
  if (exited_) return;
  exited_ = true;
  log_.Write("monitor exiting", nullptr, why);
  health_.Stop();
  instances_.StopAll(sites_);
  for (const SiteRecord& site : sites_)
    if (site.status != SiteStatus::kClosed) log_.Write("site stopped", &site, "at exit");
  ports_.windows.RemoveTrayIcon();
  // An exit before the registry was read (a signal at once after start)
  // must not write an empty one over it.
  if (started_) SaveSiteRegistry(paths_, sites_);
  cache_.StopAllJobs();
  ports_.windows.CloseDialogs();
  editor_.Cancel();
  instances_.FinishStops();
  // The next monitor must find the directory free.
  lock_.reset();
  if (restart_) ports_.processes.Start({environment_.executable}, paths_.directory());
  ports_.windows.Quit();
}

}  // namespace zelmor::monitor
