#include "ctl/ctl.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/text.h"
#include "ctl/command_line.h"
#include "ctl/config_check.h"
#include "ctl/log_view.h"
#include "ctl/status_view.h"
#include "monitor/control_protocol.h"
#include "monitor/instances.h"
#include "monitor/registry.h"
#include "monitor/site_commands.h"
#include "monitor/supervision_log.h"
#include "monitor/system_ports.h"
#include "platform/files/files.h"
#include "platform/files/real_path.h"
#include "platform/net/local_socket.h"
#include "platform/system/account.h"
#include "platform/system/instance_lock.h"
#include "platform/system/process_table.h"
#include "platform/system/system_info.h"
#include "platform/text/text_codec.h"

#ifndef ZELMOR_VERSION
#define ZELMOR_VERSION "unknown"
#endif

namespace zelmor::ctl {

namespace {

using monitor::ControlAnswer;
using monitor::ControlRequest;
using monitor::ControlVerb;
using monitor::MonitorPaths;

// A monitor holds the lock but its socket does not answer yet: it is
// starting (the socket comes after the sites of the start-up), or zelmorctl
// holds the lock for an edit. Looked at this often, this long.
constexpr int kMonitorWaitMs = 20000;
constexpr int kMonitorRetryMs = 100;

void Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void Err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }
void Say(std::string_view line) { Out(std::string(line) + "\n"); }
void Complain(std::string_view line) { Err("zelmorctl: " + std::string(line) + "\n"); }

std::string Utf8(std::string_view program_text) { return platform::Gb18030ToUtf8(program_text); }
std::string Program(std::string_view utf8) { return platform::Utf8ToGb18030(utf8); }

// The path made absolute against the working directory and written
// plainly ("a/./b/../c" is "a/c"), without a trailing "/". UTF-8 in and out.
std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::filesystem::path absolute(path);
  if (absolute.is_relative())
    absolute = std::filesystem::path(Utf8(platform::RealPath(".").value_or("/"))) / absolute;
  std::string text = absolute.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// /var/lib/zelmor when installed (the package's marker beside the programs
// names it), otherwise the folder of this program. Program text.
std::string DefaultDirectory() {
  std::string executable = platform::ExecutablePath();
  std::string folder = executable.substr(0, executable.rfind('/'));
  if (auto service = monitor::ServiceDirectoryNamedIn(folder + "/../lib/zelmor")) return *service;
  return folder;
}

// The timers of the supervision log, which zelmorctl never waits for.
class IdleTimers : public monitor::Timers {
 public:
  std::unique_ptr<monitor::Timer> Create(std::function<void()>) override {
    return std::make_unique<Idle>();
  }

 private:
  class Idle : public monitor::Timer {
   public:
    void SetInterval(int milliseconds) override { interval_ = milliseconds; }
    int Interval() const override { return interval_; }

   private:
    int interval_ = 0;
  };
};

int Show(const ControlAnswer& answer, bool json) {
  for (const monitor::ControlMessage& message : answer.messages) {
    if (message.warning) {
      Complain(Utf8(message.text));
    } else {
      Say(Utf8(message.text));
    }
  }
  if (!answer.sites.empty() || json)
    Out(json ? StatusJson(answer.sites) : StatusTable(answer.sites));
  return answer.exit_code;
}

// status without a monitor: the registry, each site running when a process
// runs its instance image.
ControlAnswer OfflineStatus(const MonitorPaths& paths, const ControlRequest& request) {
  monitor::SystemProcesses processes;
  monitor::SystemClock clock;
  IdleTimers timers;
  monitor::InstanceControl instances(paths, processes, clock, timers);
  monitor::SiteTable sites = monitor::LoadSites(paths);
  std::vector<platform::ProcessEntry> running = platform::SnapshotProcesses();
  ControlAnswer answer;
  for (const monitor::SiteRecord& site : sites) {
    bool named = request.ids.empty();
    for (const std::string& id : request.ids) named = named || EqualsIgnoreCase(id, site.id);
    if (!named) continue;
    monitor::SiteState state{.id = site.id,
                             .name = site.name,
                             .port = site.port,
                             .source = site.source,
                             .auto_run = site.auto_run,
                             .state = "stopped"};
    if (monitor::IsSafeId(site.id)) {
      std::string image = instances.InstanceExecutable(site.id);
      for (const platform::ProcessEntry& process : running)
        if (process.executable == image) {
          state.pid = process.pid;
          state.state = "running";
        }
    }
    answer.sites.push_back(std::move(state));
  }
  for (const std::string& id : request.ids)
    if (monitor::FindSite(sites, id) < 0) answer.Fail("no site " + id);
  answer.Fail("no monitor runs in " + paths.directory() +
                  ": the sites are those of the registry, running where a process of theirs "
                  "was found",
              monitor::kExitNoMonitor);
  return answer;
}

// add, set and remove on the files, while this process holds the lock.
ControlAnswer OfflineEdit(const MonitorPaths& paths, const ControlRequest& request) {
  monitor::SystemClock clock;
  IdleTimers timers;
  monitor::SupervisionLog log(paths, clock, timers);
  log.to_standard_error = false;
  monitor::SiteTable sites = monitor::LoadSites(paths);
  ControlAnswer answer;
  const std::string& id = request.ids.front();
  int row = monitor::FindSite(sites, id);
  if (request.verb != ControlVerb::kAdd && row < 0) {
    answer.Fail("no site " + id);
    return answer;
  }
  std::string refusal;
  switch (request.verb) {
    case ControlVerb::kAdd:
      refusal = monitor::AddSite(paths, sites, id, request.options, log);
      if (refusal.empty())
        answer.Say("added " + monitor::NameAndId(sites.back()) + ": " +
                   monitor::SettingsText(sites.back()) +
                   (sites.back().auto_run ? "; it starts with the monitor"
                                          : "; start it with: zelmorctl start " + id));
      break;
    case ControlVerb::kSet:
      refusal = monitor::ChangeSite(paths, sites, row, request.options, log);
      if (refusal.empty())
        answer.Say("changed " + monitor::NameAndId(sites[static_cast<size_t>(row)]) + ": " +
                   monitor::SettingsText(sites[static_cast<size_t>(row)]));
      break;
    default: {
      monitor::SiteRecord removed = sites[static_cast<size_t>(row)];
      refusal = monitor::RemoveSite(paths, sites, row, log);
      if (refusal.empty())
        answer.Say("removed " + monitor::NameAndId(removed) + "; its instance folder " +
                   paths.InstanceFolder(removed.id) + " stays");
      break;
    }
  }
  if (!refusal.empty())
    answer.Fail(std::string(monitor::VerbName(request.verb)) + " refused: " + refusal);
  return answer;
}

ControlAnswer Offline(const MonitorPaths& paths, const ControlRequest& request) {
  switch (request.verb) {
    case ControlVerb::kStatus:
      return OfflineStatus(paths, request);
    case ControlVerb::kAdd:
    case ControlVerb::kSet:
    case ControlVerb::kRemove:
      return OfflineEdit(paths, request);
    default: {
      ControlAnswer answer;
      answer.Fail("no monitor runs in " + paths.directory() + ": " +
                      std::string(monitor::VerbName(request.verb)) +
                      " needs one (systemctl start zelmor)",
                  monitor::kExitNoMonitor);
      return answer;
    }
  }
}

// Through the running monitor, or on the files when none runs.
int Control(const MonitorPaths& paths, const ControlRequest& request, bool json) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMonitorWaitMs);
  for (;;) {
    std::string error;
    auto lock = platform::InstanceLock::Acquire(paths.InstanceLockFile(), &error);
    if (lock) return Show(Offline(paths, request), json);
    // An account that may not write the lock file may still ask a monitor
    // that runs (and be told whether it may).
    if (!error.empty() && platform::InstanceLockHolder(paths.InstanceLockFile()) <= 0) {
      Complain("cannot use " + Utf8(paths.InstanceLockFile()) + ": " + error);
      return monitor::kExitFailed;
    }
    platform::LocalAnswer exchange =
        platform::ExchangeLocal(paths.ControlSocket(), monitor::EncodeRequest(request),
                                monitor::kMaxControlAnswer, monitor::kControlClientTimeoutMs);
    using Outcome = platform::LocalAnswer::Outcome;
    switch (exchange.outcome) {
      case Outcome::kAnswered:
        if (auto answer = monitor::DecodeAnswer(exchange.answer)) return Show(*answer, json);
        Complain("the monitor's answer was cut off; see zelmorctl status and zelmorctl log");
        return monitor::kExitFailed;
      case Outcome::kNotAllowed:
        Complain("only " +
                 platform::AccountName(platform::OwnerOf(paths.directory()).value_or(-1)) +
                 " and root may control the monitor of " + Utf8(paths.directory()) + " (" +
                 exchange.error + ")");
        return monitor::kExitNotAllowed;
      case Outcome::kNoServer:
        if (std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kMonitorRetryMs));
          continue;
        }
        Complain("process " +
                 std::to_string(platform::InstanceLockHolder(paths.InstanceLockFile())) +
                 " holds " + Utf8(paths.InstanceLockFile()) + " but nothing answers on " +
                 Utf8(paths.ControlSocket()));
        return monitor::kExitFailed;
      case Outcome::kTooLong:
        Complain("the monitor's answer is longer than zelmorctl takes");
        return monitor::kExitFailed;
      case Outcome::kCutOff:
        Complain("the monitor did not answer in time; see zelmorctl status and zelmorctl log");
        return monitor::kExitFailed;
      case Outcome::kFailed:
        Complain("cannot reach the monitor: " + exchange.error);
        return monitor::kExitFailed;
    }
  }
}

int Log(const MonitorPaths& paths, const Invocation& invocation) {
  for (const std::string& line : LastLogLines(paths, invocation.log_id, invocation.log_lines))
    Say(line);
  if (!invocation.follow) return monitor::kExitOk;
  std::fflush(stdout);
  FollowLog(
      paths, invocation.log_id,
      [](std::string_view line) {
        Say(line);
        std::fflush(stdout);
      },
      [] { return true; });
  return monitor::kExitOk;
}

int Check(const MonitorPaths& paths) {
  CheckReport report = CheckDirectory(paths);
  for (const std::string& problem : report.problems) Say(problem);
  if (report.problems.empty()) {
    Err("zelmorctl: no problems in " + Utf8(paths.directory()) + " (" +
        std::to_string(report.sites) + (report.sites == 1 ? " site" : " sites") + " checked)\n");
    return monitor::kExitOk;
  }
  Err("zelmorctl: " + std::to_string(report.problems.size()) + " problem" +
      (report.problems.size() == 1 ? "" : "s") + " in " + Utf8(paths.directory()) + "\n");
  return monitor::kExitFailed;
}

// The request's texts as the monitor keeps them: program text, the folder
// absolute (the monitor runs elsewhere).
ControlRequest ForTheMonitor(ControlRequest request) {
  for (std::string& id : request.ids) id = Program(id);
  monitor::SiteOptions& o = request.options;
  if (o.name) o.name = Program(*o.name);
  if (o.port) o.port = Program(*o.port);
  if (o.source) o.source = Program(AbsolutePath(*o.source));
  return request;
}

}  // namespace

int RunZelmorctl(const std::vector<std::string>& arguments) {
  Invocation invocation = ParseCommandLine(arguments);
  switch (invocation.kind) {
    case Invocation::Kind::kHelp:
      Out(UsageText());
      return monitor::kExitOk;
    case Invocation::Kind::kVersion:
      Out("zelmorctl " ZELMOR_VERSION "\n");
      return monitor::kExitOk;
    case Invocation::Kind::kUsageError:
      Err("zelmorctl: " + invocation.error + "\n\n");
      Err(UsageText());
      return monitor::kExitUsage;
    case Invocation::Kind::kRun:
      break;
  }

  MonitorPaths paths(invocation.dir ? Program(AbsolutePath(*invocation.dir)) : DefaultDirectory());
  if (!platform::PathExists(paths.File("monitor"))) {
    Complain(Utf8(paths.directory()) +
             " is not a monitor directory: it holds no monitor program (--dir names one)");
    return monitor::kExitFailed;
  }
  // Root works as the owner of the directory: what it makes stays the
  // service's, and what it checks is what the service can reach.
  std::optional<int> owner = platform::OwnerOf(paths.directory());
  if (platform::EffectiveAccount() == 0 && owner && *owner != 0) {
    std::string error;
    if (!platform::BecomeAccount(*owner, &error)) {
      Complain("cannot become " + platform::AccountName(*owner) + ", the owner of " +
               Utf8(paths.directory()) + ": " + error);
      return monitor::kExitFailed;
    }
  }

  if (invocation.command == "log") return Log(paths, invocation);
  if (invocation.command == "check") return Check(paths);
  return Control(paths, ForTheMonitor(invocation.request), invocation.json);
}

}  // namespace zelmor::ctl
