// The server monitor: keeps every registered site running as its own copy of
// the server program. One monitor runs per monitor directory (the folder of
// this executable); a second one asks the first to show its window and ends.
// Without a display it runs headless on Qt's offscreen platform and
// supervises all the same.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <string>

#include "monitor/monitor.h"
#include "monitor/system_ports.h"
#include "monitor/views/main_window.h"
#include "monitor/views/qt_ports.h"
#include "platform/clock.h"
#include "platform/desktop_folders.h"
#include "platform/instance_lock.h"
#include "platform/process_signals.h"
#include "platform/qt/qt_application.h"
#include "platform/qt/signal_notifier.h"
#include "platform/system_info.h"

int main(int argc, char** argv) {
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

  platform::qt::PrepareDisplay();
  QApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);
  platform::qt::ApplyWindowFont(application);
  platform::qt::QuietHeadlessNotes();

  monitor::views::MainWindow window;
  monitor::SystemProcesses processes;
  monitor::SystemClock clock;
  monitor::ThreadWorkers workers;
  monitor::SystemHttpProbe probe;
  monitor::SystemDisks disks;
  monitor::views::QtTimers timers;
  monitor::views::QtWindowThread window_thread;
  monitor::views::QtDialogs dialogs(&window);
  monitor::views::QtBalloons balloons(window.tray());
  monitor::MonitorEnvironment environment{
      executable, {platform::SystemAutostartFolder(), platform::UserAutostartFolder()}, [] {
        return platform::LocalIPv4Addresses();
      }};
  monitor::Monitor monitor(
      paths, environment,
      {processes, clock, timers, dialogs, balloons, window_thread, workers, window, probe, disks});
  monitor.HoldInstanceLock(std::move(lock));
  window.Attach(monitor);

  platform::qt::SignalNotifier signal_notifier([&](platform::ProcessSignal signal) {
    switch (signal) {
      case platform::ProcessSignal::kTerminate:
        monitor.Exit("on a signal to end");
        break;
      case platform::ProcessSignal::kShowRequest:
        monitor.panel().ShowPanel();
        break;
      case platform::ProcessSignal::kChildEnded:
        processes.Reap();
        break;
    }
  });
  QTimer::singleShot(0, [&monitor] { monitor.Start(); });
  return application.exec();
}
