#include "monitor/monitor.h"

#include "monitor/control_server.h"
#include "monitor/registry.h"
#include "monitor/registry_check.h"
#include "monitor/texts.h"
#include "platform/files/files.h"
#include "platform/formats/ini_profile.h"
#include "platform/system/instance_lock.h"

namespace zelmor::monitor {

namespace {

MonitorPorts Watched(const MonitorPorts& ports, Dialogs& dialogs) {
  return {ports.processes, ports.clock,   ports.timers,  dialogs,     ports.balloons,
          ports.window_thread, ports.workers, ports.windows, ports.probe, ports.disks};
}

std::string Joined(std::string_view first, std::string_view second) {
  return std::string(first) + ", " + std::string(second);
}

}  // namespace

Monitor::Monitor(MonitorPaths paths, MonitorEnvironment environment, MonitorPorts ports)
    : paths_(std::move(paths)),
      environment_(std::move(environment)),
      dialogs_(ports.dialogs),
      ports_(Watched(ports, dialogs_)),
      log_(paths_, ports.clock, ports.timers),
      instances_(paths_, ports.processes, ports.clock, ports.timers),
      health_(paths_, sites_, instances_,
              {ports.processes, ports.clock, ports.timers, ports.balloons, dialogs_, ports.probe,
               ports.workers, ports.window_thread}),
      cache_(paths_, sites_,
             {ports.clock, ports.timers, ports.workers, ports.window_thread, ports.balloons,
              ports.disks}),
      panel_(paths_, environment_, sites_, edited_row_, instances_, dialogs_, ports.windows),
      editor_(paths_, sites_, edited_row_, dialogs_),
      cache_window_(paths_, sites_, cache_, dialogs_),
      control_(*this) {
  panel_.log = &log_;
  health_.log = &log_;
  log_.written = [this](std::string_view event, const SiteRecord* site, std::string_view reason) {
    if (site != nullptr) histories_.Note(event, *site, reason, ports_.clock.Now());
  };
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
  editor_.sites_changed = [this] {
    RegistryWritten();
    ports_.windows.Refresh();
  };
  cache_.job_ended = [this] {
    cache_window_.JobEnded();
    ports_.windows.Refresh();
  };
}

Monitor::~Monitor() {
  if (control_server_) control_server_->Stop();
}

void Monitor::HoldInstanceLock(std::unique_ptr<platform::InstanceLock> lock) {
  lock_ = std::move(lock);
}

void Monitor::RegistryWritten() { registry_seen_ = platform::ReadFile(paths_.WebList()); }

// A port text that is more than a number is read by its leading digits, as
// every number of the settings files is; the log says what it became.
void Monitor::NotePortTexts(const SiteTable& sites, std::string_view how) {
  for (const SiteRecord& site : sites) {
    std::string note =
        PortTextNote(platform::ReadProfileString(paths_.WebList(), site.id, "Port", "0"));
    if (!note.empty()) log_.Write("registry", &site, Joined(note, how));
  }
}

bool Monitor::StartSite(size_t row, std::string_view how) {
  SiteRecord& site = sites_[row];
  if (std::string refusal = StartRefusal(sites_, row); !refusal.empty()) {
    log_.Write("start refused", &site, Joined(how, refusal));
    site.status = SiteStatus::kClosed;
    return false;
  }
  bool started = instances_.Launch(site, false);
  log_.Launched(site, started, how, instances_.last_failure());
  site.status = started ? SiteStatus::kRunning : SiteStatus::kFault;
  return started;
}

void Monitor::Start() {
  started_ = true;
  log_.Start();
  log_.Write("monitor started", nullptr, "in " + paths_.directory());
  ports_.windows.ShowTrayIcon();
  edited_row_ = -1;
  panel_.Load();

  sites_ = LoadSites(paths_);
  RegistryWritten();
  NotePortTexts(sites_, "at start-up");
  if (panel_.auto_run_srv()) {
    for (size_t row = 0; row < sites_.size(); ++row)
      if (sites_[row].auto_run) StartSite(row, "at start-up");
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
  StartControlSocket();
}

void Monitor::StartControlSocket() {
  control_server_ = std::make_unique<ControlServer>(
      ports_.window_thread, [this](const ControlRequest& request) { return control_.Run(request); });
  std::string error;
  if (!control_server_->Start(paths_.ControlSocket(), &error)) {
    log_.Write("control socket", nullptr,
               "not available (" + error + "): zelmorctl cannot reach this monitor");
    control_server_.reset();
  }
}

Monitor::ReloadReport Monitor::Reload(std::string_view how) {
  ReloadReport report;
  // Before the start there is nothing to follow the file; after the exit
  // nothing may change.
  if (!started_ || exited_) return report;
  if (edited_row_ >= 0 || dialogs_.open()) {
    report.refused = edited_row_ >= 0 ? "the site editor is open in the monitor's window"
                                      : "the monitor's window waits for an answer in a box";
    log_.Write("registry not reloaded", nullptr, Joined(how, report.refused));
    return report;
  }
  SiteTable fresh = LoadSites(paths_);
  RegistryWritten();
  NotePortTexts(fresh, how);
  if (fresh.empty()) fresh.push_back(DefaultSite());

  // Gone from the file: stopped, forgotten.
  for (const SiteRecord& site : sites_) {
    if (FindSite(fresh, site.id) >= 0) continue;
    report.removed.push_back(site.id);
    instances_.Stop(site);
    if (site.status != SiteStatus::kClosed)
      log_.Write("site stopped", &site, Joined("removed", how));
    histories_.Forget(site.id);
  }

  // The rest keep what the monitor knows of them; what is new or changed
  // is started once the table is the file's.
  enum class Next { kNothing, kStartNew, kRestart };
  std::vector<Next> next(fresh.size(), Next::kNothing);
  for (size_t row = 0; row < fresh.size(); ++row) {
    SiteRecord& site = fresh[row];
    int old_row = FindSite(sites_, site.id);
    if (old_row < 0) {
      report.added.push_back(site.id);
      if (panel_.auto_run_srv() && site.auto_run) next[row] = Next::kStartNew;
      continue;
    }
    const SiteRecord& old = sites_[static_cast<size_t>(old_row)];
    bool changed = old.port != site.port || old.source != site.source;
    if (changed || old.name != site.name || old.auto_run != site.auto_run)
      report.changed.push_back(site.id);
    site.status = old.status;
    site.clean_state = old.clean_state;
    site.unanswered_probes = changed ? 0 : old.unanswered_probes;
    if (!changed) site.port_text = old.port_text;
    if (changed && old.status != SiteStatus::kClosed) next[row] = Next::kRestart;
  }
  sites_ = std::move(fresh);

  for (size_t row = 0; row < sites_.size(); ++row) {
    if (next[row] == Next::kNothing) continue;
    std::string reason = Joined(next[row] == Next::kStartNew ? "added" : "changed", how);
    if (next[row] == Next::kRestart) instances_.Stop(sites_[row]);
    if (!StartSite(row, reason)) {
      const SiteRecord& site = sites_[row];
      report.failures.push_back(site.id + ": " + (site.status == SiteStatus::kClosed
                                                      ? StartRefusal(sites_, row)
                                                      : instances_.last_failure()));
    }
  }
  log_.Write("registry reloaded", nullptr,
             std::string(how) + ", " + std::to_string(report.added.size()) + " added, " +
                 std::to_string(report.removed.size()) + " removed, " +
                 std::to_string(report.changed.size()) + " changed");
  ports_.windows.Refresh();
  return report;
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
  // No command runs from here on; one waiting is told the monitor ends.
  if (control_server_) control_server_->Stop();
  health_.Stop();
  instances_.StopAll(sites_);
  for (const SiteRecord& site : sites_)
    if (site.status != SiteStatus::kClosed) log_.Write("site stopped", &site, "at exit");
  ports_.windows.RemoveTrayIcon();
  // An exit before the registry was read (a signal at once after start)
  // must not write an empty one over it; nor may the exit write over an
  // edit made by hand since the monitor read the file.
  if (started_) {
    if (platform::ReadFile(paths_.WebList()) == registry_seen_) {
      SaveSiteRegistry(paths_, sites_);
    } else {
      log_.Write("registry kept", nullptr,
                 "WebList.ini was changed since the monitor read it; the next start (or "
                 "zelmorctl reload) reads it");
    }
  }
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
