#include "monitor/health_watch.h"

#include <algorithm>

#include "common/text.h"
#include "monitor/registry.h"
#include "monitor/texts.h"
#include "platform/files.h"

namespace zelmor::monitor {

HealthWatch::HealthWatch(const MonitorPaths& paths, SiteTable& sites, InstanceControl& instances,
                         Ports ports)
    : paths_(paths), sites_(sites), instances_(instances), ports_(ports) {
  timer_ = ports_.timers.Create([this] { RunPass(); });
}

void HealthWatch::Start(int seconds) {
  check_interval_ = seconds;
  timer_->SetInterval(seconds * 1000);
}

bool HealthWatch::IsHealthy(const SiteRecord& site, const std::vector<std::string>& running) {
  // A missing heartbeat alone proves nothing; the process test decides.
  if (auto written = platform::LastWriteTime(paths_.Heartbeat(site.id))) {
    int64_t age = ports_.clock.Now() - written->seconds;
    if (age > kStaleHeartbeatSeconds) return false;
  }
  return std::binary_search(running.begin(), running.end(), instances_.InstanceExecutable(site.id));
}

void HealthWatch::RunPass() {
  timer_->SetInterval(0);
  ports_.processes.Reap();
  std::vector<std::string> running;
  for (platform::ProcessEntry& process : ports_.processes.Snapshot())
    running.push_back(std::move(process.executable));
  std::sort(running.begin(), running.end());

  for (size_t row = 0; row < sites_.size(); ++row) {
    SiteRecord& site = sites_[row];
    if (site.status == SiteStatus::kClosed || IsHealthy(site, running)) continue;
    bool restarted = instances_.Launch(site, false);
    Balloon balloon;
    balloon.title = restarted ? text::kRecoveredTitle : text::kFailedTitle;
    balloon.text = std::string(text::kBalloonServer) + NameAndId(site) +
                   std::string(restarted ? text::kRecoveredText : text::kFailedText);
    balloon.icon =
        restarted ? platform::MessageIcon::kInformation : platform::MessageIcon::kWarning;
    balloon.milliseconds = restarted ? kRecoveredBalloonMs : kFailedBalloonMs;
    site.status = restarted ? SiteStatus::kRunning : SiteStatus::kFault;
    ports_.balloons.Show(balloon);
    if (status_changed) status_changed(static_cast<int>(row));
  }

  if (after_pass) after_pass();
  timer_->SetInterval(check_interval_ * 1000);
}

void HealthWatch::AskInterval() {
  std::string current = std::to_string(check_interval_);
  auto answer = ports_.dialogs.AskText(text::kIntervalTitle,
                                       std::string(text::kIntervalPrompt) + current, current);
  if (!answer) return;
  int64_t seconds = LeadingInteger(*answer);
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
