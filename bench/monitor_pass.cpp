// Times the monitor's health pass on the calling (window) thread over a
// laid-out monitor directory: the registry is loaded and its AutoRun sites
// are started as real server processes, exactly as the monitor starts them,
// then PASSES passes run back to back and their times are printed in
// microseconds (mean, median, 90th percentile, slowest). The instances are
// stopped at the end.
// Usage: monitor_pass MONITOR_DIR PASSES
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.h"
#include "monitor/system_ports.h"

namespace {

using namespace zelmor::monitor;

// Window-side ports that show nothing: timers only remember their interval.
class IdleTimer : public Timer {
 public:
  void SetInterval(int milliseconds) override { interval_ = milliseconds; }
  int Interval() const override { return interval_; }

 private:
  int interval_ = 0;
};
class IdleTimers : public Timers {
 public:
  std::unique_ptr<Timer> Create(std::function<void()>) override {
    return std::make_unique<IdleTimer>();
  }
};
class SilentDialogs : public Dialogs {
 public:
  zelmor::platform::MessageAnswer Show(const zelmor::platform::MessageRequest& r) override {
    return r.default_answer;
  }
  std::optional<std::string> AskText(std::string_view, std::string_view,
                                     std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> ChooseFolder(std::string_view) override { return std::nullopt; }
};
class CountedBalloons : public Balloons {
 public:
  int shown = 0;
  void Show(const Balloon&) override { ++shown; }
};
class DroppedWork : public WindowThread {
 public:
  void Post(std::function<void()>) override {}
};
class NoWindows : public Windows {
 public:
  void ShowMainWindow() override {}
  void HideMainWindow() override {}
  bool MainWindowVisible() const override { return false; }
  void ShowTrayIcon() override {}
  void RemoveTrayIcon() override {}
  void CloseDialogs() override {}
  void Refresh() override {}
  void Quit() override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MONITOR_DIR PASSES\n", argv[0]);
    return 2;
  }
  int passes = std::max(1, std::atoi(argv[2]));
  SystemProcesses processes;
  SystemClock clock;
  ThreadWorkers workers;
  IdleTimers timers;
  SilentDialogs dialogs;
  CountedBalloons balloons;
  DroppedWork window_thread;
  NoWindows windows;
  Monitor monitor(MonitorPaths(argv[1]), MonitorEnvironment{},
                  {processes, clock, timers, dialogs, balloons, window_thread, workers, windows});
  monitor.Start();
  int watched = 0;
  for (const SiteRecord& site : monitor.sites()) watched += site.status != SiteStatus::kClosed;
  // Let the instances write their first heartbeat.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<double> micros;
  int balloons_before = balloons.shown;
  for (int i = 0; i < passes; ++i) {
    auto start = std::chrono::steady_clock::now();
    monitor.health().RunPass();
    auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (double m : micros) sum += m;
  std::printf(
      "sites %zu, watched %d, passes %d: mean %.0f us, median %.0f us, 90th percentile %.0f us,"
      " slowest %.0f us (%d failed recoveries reported)\n",
      monitor.sites().size(), watched, passes, sum / passes, micros[micros.size() / 2],
      micros[micros.size() * 9 / 10], micros.back(), balloons.shown - balloons_before);
  monitor.Exit();
  return 0;
}
