// Launching and stopping the instances: each site is served by its own copy
// of the server program, Pool/<id>/Web_<id>, started with five arguments
// (image path, port, source, monitor directory, manual flag) in its own
// session with the instance folder as its working directory, and a fresh
// token of the health watch's probe beside it (common/probe_token.h). A process is
// the site's instance when it runs exactly that file of this monitor
// directory: a program elsewhere, or of another monitor directory, that
// happens to have the same name is never touched.
//
// Stopping asks the process to end and, if it is still there about a second
// later (a hung instance ignores the request), kills it; the second step runs
// on a timer, so the window thread never waits for it. Window thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "monitor/monitor_paths.h"
#include "monitor/ports.h"
#include "monitor/site_table.h"

namespace zelmor::monitor {

// How long a stopped instance may take to end before it is killed.
inline constexpr int kStopGraceMs = 1000;
// Start attempts per launch and the pause between two of them.
inline constexpr int kStartAttempts = 3;
inline constexpr int kStartRetryMs = 200;

class InstanceControl {
 public:
  InstanceControl(const MonitorPaths& paths, Processes& processes, Clock& clock, Timers& timers);
  ~InstanceControl();
  InstanceControl(const InstanceControl&) = delete;
  InstanceControl& operator=(const InstanceControl&) = delete;

  // The argument vector of the site's instance.
  std::vector<std::string> CommandLine(const SiteRecord& site, bool manual) const;

  // (Re)starts the site's instance: stops a running one, puts a fresh copy
  // of the server program in place (copy to a temporary name, then rename
  // over the image, which works while the old copy still runs), writes a
  // new probe token and starts it, up to three times 200 ms apart. False at
  // once for port 0, an empty source or an id that cannot name a folder;
  // false when the copy fails or no attempt starts.
  bool Launch(const SiteRecord& site, bool manual);
  // Why the last Launch returned false ("port 0", "copy failed: <system
  // text>", ...); empty after one that started its process.
  const std::string& last_failure() const { return last_failure_; }

  // Stops every instance of the site (normally one).
  void Stop(const SiteRecord& site);
  // Stops the instances of all sites from one snapshot.
  void StopAll(const SiteTable& sites);

  // The path the system gives the site's instance: the image path with the
  // instance folder's symbolic links resolved.
  std::string InstanceExecutable(std::string_view id) const;

  // For the exit: waits up to about a second for every stopped process to
  // end and kills those that have not.
  void FinishStops();

 private:
  struct StopBatch {
    std::unique_ptr<Timer> timer;
    std::vector<platform::ProcessEntry> processes;
  };

  void TerminateInstances(const std::vector<platform::ProcessEntry>& snapshot,
                          const SiteTable& sites);
  bool ReplaceImage(const SiteRecord& site);
  bool Fail(std::string reason);
  void KillSurvivors(StopBatch& batch);

  const MonitorPaths& paths_;
  Processes& processes_;
  Clock& clock_;
  Timers& timers_;
  std::vector<std::unique_ptr<StopBatch>> batches_;
  std::string last_failure_;
};

}  // namespace zelmor::monitor
