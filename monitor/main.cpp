// The server monitor: keeps every registered site running as its own copy of
// the server program. One monitor runs per monitor directory (the folder of
// this executable); a second one asks the first to show its window and ends.
#include <cstdio>
#include <string>

#include "monitor/headless_ports.h"
#include "monitor/monitor.h"
#include "monitor/system_ports.h"
#include "platform/clock.h"
#include "platform/desktop_folders.h"
#include "platform/event_loop.h"
#include "platform/instance_lock.h"
#include "platform/process_signals.h"
#include "platform/system_info.h"

int main() {
  using namespace zelmor;
  platform::ReloadTimeZone();  // once, before any thread converts a time
  std::string executable = platform::ExecutablePath();
  monitor::MonitorPaths paths(executable.substr(0, executable.rfind('/')));

  auto lock = platform::InstanceLock::Acquire(paths.InstanceLockFile());
  if (!lock) {
    int holder = platform::InstanceLockHolder(paths.InstanceLockFile());
    platform::SendShowRequest(holder);
    std::fprintf(stderr, "monitor: already running in %s (process %d)\n", paths.directory().c_str(),
                 holder);
    return 0;
  }

  platform::EventLoop loop;
  monitor::SystemProcesses processes;
  monitor::SystemClock clock;
  monitor::ThreadWorkers workers;
  monitor::LoopTimers timers(loop);
  monitor::LoopWindowThread window_thread(loop);
  monitor::StderrDialogs dialogs;
  monitor::StderrBalloons balloons;
  monitor::HeadlessWindows windows(loop);
  monitor::MonitorEnvironment environment{
      executable, {platform::SystemAutostartFolder(), platform::UserAutostartFolder()}, [] {
        return platform::LocalIPv4Addresses();
      }};
  monitor::Monitor monitor(
      paths, environment,
      {processes, clock, timers, dialogs, balloons, window_thread, workers, windows});
  monitor.HoldInstanceLock(std::move(lock));
  loop.OnTerminate([&monitor] { monitor.Exit(); });
  loop.Post([&monitor] { monitor.Start(); });
  loop.Run();
  return 0;
}
