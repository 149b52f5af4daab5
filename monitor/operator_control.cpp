#include "monitor/operator_control.h"

#include <cstdio>

#include "monitor/monitor.h"
#include "monitor/registry_check.h"
#include "monitor/site_commands.h"
#include "monitor/texts.h"
#include "platform/files/files.h"

namespace zelmor::monitor {

namespace {

std::string TimeText(const platform::DateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return text;
}

}  // namespace

platform::MessageAnswer WatchedDialogs::Show(const platform::MessageRequest& request) {
  ++open_;
  platform::MessageAnswer answer = inner_.Show(request);
  --open_;
  return answer;
}

std::optional<std::string> WatchedDialogs::AskText(std::string_view title,
                                                   std::string_view prompt,
                                                   std::string_view initial) {
  ++open_;
  std::optional<std::string> answer = inner_.AskText(title, prompt, initial);
  --open_;
  return answer;
}

std::optional<std::string> WatchedDialogs::ChooseFolder(std::string_view prompt) {
  ++open_;
  std::optional<std::string> answer = inner_.ChooseFolder(prompt);
  --open_;
  return answer;
}

ControlAnswer OperatorControl::Run(const ControlRequest& request) {
  ControlAnswer refused;
  if (std::string problem = RequestProblem(request); !problem.empty()) {
    refused.Fail(problem, kExitUsage);
    return refused;
  }
  if (request.verb == ControlVerb::kStatus) return Status(request);
  if (!MayChange(refused)) return refused;
  switch (request.verb) {
    case ControlVerb::kAdd:
      return Add(request);
    case ControlVerb::kSet:
      return Set(request);
    case ControlVerb::kRemove:
      return Remove(request);
    case ControlVerb::kStart:
      return Start(request);
    case ControlVerb::kStop:
      return Stop(request);
    case ControlVerb::kRestart:
      return Restart(request);
    case ControlVerb::kReload:
      return Reload();
    case ControlVerb::kClean:
      return Clean(request);
    case ControlVerb::kStatus:
      break;
  }
  return Status(request);
}

bool OperatorControl::MayChange(ControlAnswer& answer) {
  if (monitor_.exited()) {
    answer.Fail("the monitor is ending");
  } else if (monitor_.edited_row() >= 0) {
    answer.Fail("the site editor is open in the monitor's window: close it first");
  } else if (monitor_.dialog_open()) {
    answer.Fail("the monitor's window waits for an answer in a message box: answer it first");
  } else {
    return true;
  }
  return false;
}

std::vector<int> OperatorControl::Rows(const ControlRequest& request, ControlAnswer& answer) {
  std::vector<int> rows;
  const SiteTable& sites = monitor_.sites();
  if (request.all) {
    for (size_t row = 0; row < sites.size(); ++row) rows.push_back(static_cast<int>(row));
    return rows;
  }
  for (const std::string& id : request.ids) {
    int row = FindSite(sites, id);
    if (row < 0) {
      answer.Fail("no site " + id);
    } else {
      rows.push_back(row);
    }
  }
  return rows;
}

SiteState OperatorControl::StateOf(const SiteRecord& site,
                                   const std::vector<platform::ProcessEntry>& processes) {
  SiteState state{.id = site.id,
                  .name = site.name,
                  .port = site.port,
                  .source = site.source,
                  .auto_run = site.auto_run};
  if (IsSafeId(site.id)) {
    std::string image = monitor_.instances().InstanceExecutable(site.id);
    for (const platform::ProcessEntry& process : processes)
      if (process.executable == image) {
        state.pid = process.pid;
        break;
      }
  }
  Clock& clock = monitor_.ports().clock;
  SiteHistory history = monitor_.histories().Of(site.id);
  switch (site.status) {
    case SiteStatus::kClosed:
      state.state = "stopped";
      break;
    case SiteStatus::kFault:
      state.state = "failed";
      break;
    case SiteStatus::kRunning: {
      // Started, and not yet beating since: the instance is still on its
      // way up (or never got there; the health watch will tell).
      auto beat = IsSafeId(site.id) ? platform::LastWriteTime(monitor_.paths().Heartbeat(site.id))
                                    : std::nullopt;
      bool beating = beat && history.started_at > 0 && beat->seconds >= history.started_at;
      state.state = beating || history.started_at == 0 ? "running" : "starting";
      if (history.started_at > 0) state.uptime = clock.Now() - history.started_at;
      break;
    }
  }
  state.restarts = history.restarts;
  if (history.last_recovery_at > 0) {
    state.last_recovery = TimeText(clock.Local(history.last_recovery_at));
    state.last_recovery_reason = history.last_recovery;
  }
  return state;
}

ControlAnswer OperatorControl::Status(const ControlRequest& request) {
  ControlAnswer answer;
  std::vector<int> rows = request.ids.empty() ? Rows({.all = true}, answer) : Rows(request, answer);
  std::vector<platform::ProcessEntry> processes = monitor_.ports().processes.Snapshot();
  for (int row : rows)
    answer.sites.push_back(StateOf(monitor_.sites()[static_cast<size_t>(row)], processes));
  return answer;
}

ControlAnswer OperatorControl::Add(const ControlRequest& request) {
  ControlAnswer answer;
  const std::string& id = request.ids.front();
  std::string refusal =
      AddSite(monitor_.paths(), monitor_.sites(), id, request.options, monitor_.log());
  if (!refusal.empty()) {
    answer.Fail("add refused: " + refusal);
    return answer;
  }
  monitor_.RegistryWritten();
  const SiteRecord& site = monitor_.sites().back();
  monitor_.ports().windows.Refresh();
  answer.Say("added " + NameAndId(site) + ": " + SettingsText(site) +
             "; start it with: zelmorctl start " + site.id);
  return answer;
}

ControlAnswer OperatorControl::Set(const ControlRequest& request) {
  ControlAnswer answer;
  std::vector<int> rows = Rows(request, answer);
  if (rows.empty()) return answer;
  size_t row = static_cast<size_t>(rows.front());
  bool was_running = monitor_.sites()[row].status != SiteStatus::kClosed;
  std::string refusal = ChangeSite(monitor_.paths(), monitor_.sites(), static_cast<int>(row),
                                   request.options, monitor_.log());
  if (!refusal.empty()) {
    answer.Fail("set refused: " + refusal);
    return answer;
  }
  monitor_.RegistryWritten();
  SiteRecord& site = monitor_.sites()[row];
  answer.Say("changed " + NameAndId(site) + ": " + SettingsText(site));
  if (was_running) {
    // It ran with the old settings: it runs on with the new ones.
    monitor_.instances().Stop(site);
    if (monitor_.StartSite(row, "restarted after the change " + std::string(kByOperator))) {
      answer.Say("restarted " + site.id);
    } else {
      answer.Fail("restart of " + site.id + " failed (see zelmorctl log " + site.id + ")");
    }
  }
  monitor_.ports().windows.Refresh();
  return answer;
}

ControlAnswer OperatorControl::Remove(const ControlRequest& request) {
  ControlAnswer answer;
  std::vector<int> rows = Rows(request, answer);
  if (rows.empty()) return answer;
  size_t row = static_cast<size_t>(rows.front());
  SiteRecord site = monitor_.sites()[row];
  monitor_.instances().Stop(site);
  if (site.status != SiteStatus::kClosed)
    monitor_.log().Write("site stopped", &site, "removed " + std::string(kByOperator));
  RemoveSite(monitor_.paths(), monitor_.sites(), static_cast<int>(row), monitor_.log());
  monitor_.RegistryWritten();
  monitor_.histories().Forget(site.id);
  monitor_.ports().windows.Refresh();
  answer.Say("removed " + NameAndId(site) + "; its instance folder " +
             monitor_.paths().InstanceFolder(site.id) + " stays");
  return answer;
}

ControlAnswer OperatorControl::Start(const ControlRequest& request) {
  ControlAnswer answer;
  for (int row : Rows(request, answer)) {
    SiteRecord& site = monitor_.sites()[static_cast<size_t>(row)];
    if (site.status == SiteStatus::kRunning) {
      answer.Say(site.id + " is already running");
    } else if (monitor_.StartSite(static_cast<size_t>(row), kByOperator)) {
      answer.Say("started " + site.id);
    } else {
      std::string why = site.status == SiteStatus::kClosed
                            ? StartRefusal(monitor_.sites(), static_cast<size_t>(row))
                            : monitor_.instances().last_failure();
      answer.Fail(site.id + " did not start: " + why);
    }
  }
  monitor_.ports().windows.Refresh();
  return answer;
}

ControlAnswer OperatorControl::Stop(const ControlRequest& request) {
  ControlAnswer answer;
  for (int row : Rows(request, answer)) {
    SiteRecord& site = monitor_.sites()[static_cast<size_t>(row)];
    monitor_.instances().Stop(site);
    if (site.status == SiteStatus::kClosed) {
      answer.Say(site.id + " was not running");
      continue;
    }
    monitor_.log().Write("site stopped", &site, kByOperator);
    site.status = SiteStatus::kClosed;
    answer.Say("stopped " + site.id);
  }
  monitor_.ports().windows.Refresh();
  return answer;
}

ControlAnswer OperatorControl::Restart(const ControlRequest& request) {
  ControlAnswer answer;
  for (int row : Rows(request, answer)) {
    SiteRecord& site = monitor_.sites()[static_cast<size_t>(row)];
    bool was_running = site.status != SiteStatus::kClosed;
    // Stopped first, so a restart that the registry refuses leaves none running.
    monitor_.instances().Stop(site);
    if (was_running) {
      if (monitor_.StartSite(static_cast<size_t>(row), "restarted " + std::string(kByOperator))) {
        answer.Say("restarted " + site.id);
        continue;
      }
    } else if (monitor_.StartSite(static_cast<size_t>(row), kByOperator)) {
      answer.Say("started " + site.id + " (it was not running)");
      continue;
    }
    std::string why = site.status == SiteStatus::kClosed
                          ? StartRefusal(monitor_.sites(), static_cast<size_t>(row))
                          : monitor_.instances().last_failure();
    answer.Fail(site.id + " did not start: " + why);
  }
  monitor_.ports().windows.Refresh();
  return answer;
}

ControlAnswer OperatorControl::Reload() {
  ControlAnswer answer;
  Monitor::ReloadReport report = monitor_.Reload(kByOperator);
  auto list = [](const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
    return text.empty() ? std::string("none") : text;
  };
  answer.Say("reloaded " + monitor_.paths().WebList() + ": added " + list(report.added) +
             "; removed " + list(report.removed) + "; changed " + list(report.changed));
  for (const std::string& failure : report.failures) answer.Fail("did not start " + failure);
  return answer;
}

ControlAnswer OperatorControl::Clean(const ControlRequest& request) {
  ControlAnswer answer;
  CacheMaintenance& cache = monitor_.cache();
  if (request.global) {
    if (cache.global_state() > 0) {
      answer.Fail(std::string(text::kGlobalCacheTitle) + ": " + std::string(text::kCacheBusyText));
      return answer;
    }
    cache.StartGlobalJob(CleanTrigger::kByOperator);
    answer.Say("cleaning the global cache " + monitor_.paths().GlobalCache() +
               "; the supervision log tells what it removed (zelmorctl log)");
    return answer;
  }
  std::vector<int> rows = Rows(request, answer);
  if (rows.empty()) return answer;
  const SiteRecord& site = monitor_.sites()[static_cast<size_t>(rows.front())];
  if (site.clean_state > 0) {
    answer.Fail(site.name + std::string(text::kLocalCacheTitleSuffix) + ": " +
                std::string(text::kCacheBusyText));
    return answer;
  }
  cache.StartLocalJob(rows.front(), CleanTrigger::kByOperator);
  answer.Say("cleaning the cache of " + site.id + " (" + monitor_.paths().LocalCache(site.id) +
             "); the supervision log tells what it removed (zelmorctl log " + site.id + ")");
  return answer;
}

}  // namespace zelmor::monitor
