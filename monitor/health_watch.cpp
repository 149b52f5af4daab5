#include "monitor/health_watch.h"

#include <algorithm>
#include <mutex>

#include "common/probe_token.h"
#include "common/text.h"
#include "monitor/registry.h"
#include "monitor/site_address.h"
#include "monitor/texts.h"
#include "platform/files/files.h"

namespace zelmor::monitor {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

// ProbeFailures of Websys.ini; 0 (off) for a negative value.
int ReadProbeFailures(const MonitorPaths& paths) {
  int64_t passes = ReadNumber(paths.Websys(), kGeneralSection, kProbeFailuresKey,
                              std::to_string(kDefaultProbeFailures));
  return static_cast<int>(std::clamp<int64_t>(passes, 0, 1000000));
}

}  // namespace

std::string TroubleText(const Trouble& trouble) {
  switch (trouble.kind) {
    case Trouble::Kind::kProcessGone:
      return "process gone";
    case Trouble::Kind::kStaleHeartbeat:
      return "heartbeat " + std::to_string(trouble.amount) + " s old";
    case Trouble::Kind::kUnanswered:
      return std::to_string(trouble.amount) + " probes unanswered";
    case Trouble::Kind::kNone:
      break;
  }
  return "";
}

struct HealthWatch::Shared {
  std::mutex mutex;
  bool closed = false;  // guarded by mutex; written on the window thread only
};

HealthWatch::HealthWatch(const MonitorPaths& paths, SiteTable& sites, InstanceControl& instances,
                         Ports ports)
    : paths_(paths),
      sites_(sites),
      instances_(instances),
      ports_(ports),
      shared_(std::make_shared<Shared>()) {
  timer_ = ports_.timers.Create([this] { RunPass(); });
}

HealthWatch::~HealthWatch() { Stop(); }

void HealthWatch::Start(int seconds) {
  check_interval_ = seconds;
  if (!stopped_ && !probing_) timer_->SetInterval(seconds * 1000);
}

void HealthWatch::Stop() {
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closed = true;
  }
  timer_->SetInterval(0);
}

Trouble HealthWatch::Examine(const SiteRecord& site, const std::vector<std::string>& running) {
  // A missing heartbeat alone proves nothing; the process test decides. The
  // age is the difference of the exact times with its fraction dropped: a
  // heartbeat 60.9 s old is 60 s old, and not yet stale.
  if (auto written = platform::LastWriteTime(paths_.Heartbeat(site.id))) {
    int64_t age = (ports_.clock.NowNanoseconds() -
                   (written->seconds * kNanosecondsPerSecond + written->nanoseconds)) /
                  kNanosecondsPerSecond;
    if (age > kStaleHeartbeatSeconds) return {Trouble::Kind::kStaleHeartbeat, age};
  }
  if (!std::binary_search(running.begin(), running.end(), instances_.InstanceExecutable(site.id)))
    return {Trouble::Kind::kProcessGone, 0};
  return {};
}

void HealthWatch::Recover(size_t row, const Trouble& trouble) {
  SiteRecord& site = sites_[row];
  site.unanswered_probes = 0;
  if (log) log->Write("recovery", &site, TroubleText(trouble));
  bool restarted = instances_.Launch(site, false);
  if (log) log->Launched(site, restarted, "by recovery", instances_.last_failure());
  Balloon balloon;
  balloon.title = restarted ? text::kRecoveredTitle : text::kFailedTitle;
  balloon.text = std::string(text::kBalloonServer) + NameAndId(site) +
                 std::string(restarted ? text::kRecoveredText : text::kFailedText);
  balloon.icon = restarted ? platform::MessageIcon::kInformation : platform::MessageIcon::kWarning;
  balloon.milliseconds = restarted ? kRecoveredBalloonMs : kFailedBalloonMs;
  site.status = restarted ? SiteStatus::kRunning : SiteStatus::kFault;
  ports_.balloons.Show(balloon);
  if (status_changed) status_changed(static_cast<int>(row));
}

void HealthWatch::RunPass() {
  timer_->SetInterval(0);
  if (stopped_ || probing_) return;
  ports_.processes.Reap();
  std::vector<std::string> running;
  for (platform::ProcessEntry& process : ports_.processes.Snapshot())
    running.push_back(std::move(process.executable));
  std::sort(running.begin(), running.end());

  const int probe_failures = ReadProbeFailures(paths_);
  std::vector<ProbeTarget> targets;
  for (size_t row = 0; row < sites_.size(); ++row) {
    SiteRecord& site = sites_[row];
    if (site.status == SiteStatus::kClosed) {
      site.unanswered_probes = 0;
      continue;
    }
    Trouble trouble = Examine(site, running);
    if (trouble.kind != Trouble::Kind::kNone) {
      Recover(row, trouble);
    } else if (probe_failures > 0 && site.port > 0) {
      targets.push_back({site.id, site.port});
    }
  }
  if (targets.empty()) {
    EndPass();
    return;
  }

  // The probes go out on a worker; the window thread is free until they
  // report, which they do within the probe timeout. Each carries the token
  // its site was launched with, so the site does not count it as traffic.
  probing_ = true;
  std::vector<platform::ProbeTarget> ports;
  for (const ProbeTarget& target : targets)
    ports.push_back({target.port, ReadProbeToken(paths_.InstanceFolder(target.id)),
                     SiteProbeAddress(paths_, target.id)});
  ports_.workers.Run([this, shared = shared_, ports = std::move(ports),
                      targets = std::move(targets), probe_failures, &probe = ports_.probe,
                      &window_thread = ports_.window_thread] {
    std::vector<bool> answered = probe.Probe(ports, kProbeTimeoutMs);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->closed) return;
    window_thread.Post([this, shared, targets, answered = std::move(answered), probe_failures] {
      if (!shared->closed) CountAnswers(targets, answered, probe_failures);
    });
  });
}

// The site a probe went to may have been stopped, changed or deleted while
// it was out: only a site that is still watched on the same port is judged.
void HealthWatch::CountAnswers(const std::vector<ProbeTarget>& targets,
                               const std::vector<bool>& answered, int limit) {
  probing_ = false;
  for (size_t i = 0; i < targets.size() && i < answered.size(); ++i) {
    int row = FindSite(sites_, targets[i].id);
    if (row < 0) continue;
    SiteRecord& site = sites_[static_cast<size_t>(row)];
    if (site.status == SiteStatus::kClosed || site.port != targets[i].port) continue;
    if (answered[i]) {
      site.unanswered_probes = 0;
    } else if (++site.unanswered_probes >= limit) {
      Recover(static_cast<size_t>(row), {Trouble::Kind::kUnanswered, site.unanswered_probes});
    }
  }
  EndPass();
}

void HealthWatch::EndPass() {
  if (after_pass) after_pass();
  if (!stopped_) timer_->SetInterval(check_interval_ * 1000);
}

void HealthWatch::AskInterval() {
  std::string current = std::to_string(check_interval_);
  auto answer = ports_.dialogs.AskText(text::kIntervalTitle,
                                       std::string(text::kIntervalPrompt) + current, current);
  if (!answer) return;
  // The leading decimal digits only: a blank or a sign before them reads as
  // no number at all.
  int64_t seconds = LeadingDigits(*answer);
  if (seconds < kMinCheckInterval || seconds > kMaxCheckInterval) {
    ports_.dialogs.Show({.title = std::string(text::kIntervalTitle),
                         .text = std::string(text::kIntervalInvalid),
                         .icon = platform::MessageIcon::kError});
    return;
  }
  Start(static_cast<int>(seconds));
  WriteNumber(paths_.Websys(), kGeneralSection, kCheckIntervalKey, seconds);
}

}  // namespace zelmor::monitor
