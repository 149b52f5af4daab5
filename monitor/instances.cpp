#include "monitor/instances.h"

#include <algorithm>

#include "common/directory_tree.h"
#include "common/probe_token.h"
#include "platform/files/files.h"
#include "platform/files/real_path.h"

namespace zelmor::monitor {

namespace {

// FinishStops looks this often whether the stopped processes have ended.
constexpr int kExitPollMs = 20;

}  // namespace

InstanceControl::InstanceControl(const MonitorPaths& paths, Processes& processes, Clock& clock,
                                 Timers& timers)
    : paths_(paths), processes_(processes), clock_(clock), timers_(timers) {}

InstanceControl::~InstanceControl() = default;

std::vector<std::string> InstanceControl::CommandLine(const SiteRecord& site, bool manual) const {
  return {paths_.InstanceImage(site.id), std::to_string(site.port), site.source, paths_.directory(),
          manual ? "1" : "0"};
}

std::string InstanceControl::InstanceExecutable(std::string_view id) const {
  auto folder = platform::RealPath(paths_.InstanceFolder(id));
  if (!folder) return paths_.InstanceImage(id);
  std::string image = *folder + "/Web_";
  image.append(id);
  return image;
}

bool InstanceControl::Launch(const SiteRecord& site, bool manual) {
  last_failure_.clear();
  if (site.port == 0) return Fail("port 0");
  if (site.source.empty()) return Fail("empty folder");
  if (!IsSafeId(site.id)) return Fail("the id cannot name a folder");
  Stop(site);
  EnsureDirectoryTree(paths_.InstanceFolder(site.id));
  if (!ReplaceImage(site)) return false;
  std::vector<std::string> argv = CommandLine(site, manual);
  const std::string folder = paths_.InstanceFolder(site.id);
  // The probe's token, in place before the instance reads it. Without a
  // new one (no random bytes, a full disk) the site still starts: the old
  // token, read by both sides, still tells the probe apart.
  WriteProbeToken(folder);
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    if (processes_.Start(argv, folder) > 0) return true;
    if (attempt < kStartAttempts) clock_.Sleep(kStartRetryMs);
  }
  return Fail("the start failed " + std::to_string(kStartAttempts) + " times");
}

bool InstanceControl::Fail(std::string reason) {
  last_failure_ = std::move(reason);
  return false;
}

bool InstanceControl::ReplaceImage(const SiteRecord& site) {
  const std::string image = paths_.InstanceImage(site.id);
  const std::string fresh = paths_.InstanceFolder(site.id) + "/.Web_" + site.id + ".new";
  bool copied = platform::CopyFile(paths_.WebsiteProgram(), fresh, true);
  if (copied && platform::ReplaceFile(fresh, image)) return true;
  Fail("the copy of the server program failed: " + platform::LastErrorText());
  platform::DeleteFile(fresh);
  return false;
}

void InstanceControl::Stop(const SiteRecord& site) {
  TerminateInstances(processes_.Snapshot(), SiteTable{site});
}

void InstanceControl::StopAll(const SiteTable& sites) {
  TerminateInstances(processes_.Snapshot(), sites);
}

void InstanceControl::TerminateInstances(const std::vector<platform::ProcessEntry>& snapshot,
                                         const SiteTable& sites) {
  std::vector<std::string> executables;
  for (const SiteRecord& site : sites)
    if (IsSafeId(site.id)) executables.push_back(InstanceExecutable(site.id));
  std::sort(executables.begin(), executables.end());

  auto batch = std::make_unique<StopBatch>();
  for (const platform::ProcessEntry& process : snapshot) {
    if (!std::binary_search(executables.begin(), executables.end(), process.executable)) continue;
    processes_.Terminate(process);
    batch->processes.push_back(process);
  }
  if (batch->processes.empty()) return;

  // Batches whose follow-up has run are dropped here, not from their own tick.
  std::erase_if(batches_, [](const auto& done) { return done->processes.empty(); });
  StopBatch* pending = batch.get();
  batch->timer = timers_.Create([this, pending] { KillSurvivors(*pending); });
  batch->timer->SetInterval(kStopGraceMs);
  batches_.push_back(std::move(batch));
}

void InstanceControl::KillSurvivors(StopBatch& batch) {
  batch.timer->SetInterval(0);
  processes_.Reap();
  for (const platform::ProcessEntry& process : batch.processes)
    if (processes_.IsRunning(process)) processes_.Kill(process);
  batch.processes.clear();
  processes_.Reap();
}

void InstanceControl::FinishStops() {
  for (int waited = 0; waited < kStopGraceMs; waited += kExitPollMs) {
    processes_.Reap();
    bool any = false;
    for (const auto& batch : batches_)
      for (const platform::ProcessEntry& process : batch->processes)
        any = any || processes_.IsRunning(process);
    if (!any) break;
    clock_.Sleep(kExitPollMs);
  }
  for (auto& batch : batches_)
    if (!batch->processes.empty()) KillSurvivors(*batch);
}

}  // namespace zelmor::monitor
