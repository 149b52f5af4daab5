// The server monitor: keeps every registered site running as its own copy of
// the server program. One monitor runs per monitor directory (the folder of
// this executable); a second one asks the first to show its window and ends.
// Without a display it runs headless on Qt's offscreen platform and
// supervises all the same. Its arguments are read before anything is
// written: --help and --version answer and end, anything else is refused.
#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "monitor/control_protocol.h"
#include "monitor/monitor.h"
#include "monitor/system_ports.h"
#include "monitor/views/main_window.h"
#include "monitor/views/qt_ports.h"
#include "platform/qt/qt_application.h"
#include "platform/qt/signal_notifier.h"
#include "platform/system/clock.h"
#include "platform/system/desktop_folders.h"
#include "platform/system/instance_lock.h"
#include "platform/system/process_signals.h"
#include "platform/system/process_table.h"
#include "platform/system/system_info.h"
#include "platform/system/version_record.h"
#include "platform/text/text_codec.h"

namespace {

using namespace zelmor;

constexpr char kUsage[] =
    "Usage: monitor [--help | --version]\n"
    "\n"
    "Keeps every site of the registry WebList.ini running, each as its own copy\n"
    "of the web server, and brings back the ones that hang or vanish. The monitor\n"
    "directory is the folder of this program: it holds the registry, the options,\n"
    "the instance folders Pool/ and the supervision log MonitorLog/. One monitor\n"
    "runs per directory; a second one asks the first to show its window and ends.\n"
    "Without a display it runs headless (QT_QPA_PLATFORM=offscreen).\n"
    "\n"
    "SIGTERM or SIGINT stops every site, saves the registry and ends; SIGHUP reads\n"
    "WebList.ini again, as zelmorctl reload does. zelmorctl controls a running\n"
    "monitor from the command line.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

// zelmorctl holds the lock for the moment an edit without a monitor takes;
// a monitor started then waits that long for it, looking this often.
constexpr int kLockWaitMs = 3000;
constexpr int kLockRetryMs = 50;

// True when process `pid` runs this very program (another monitor of the
// same directory), not zelmorctl at its edit.
bool RunsThisProgram(int pid, const std::string& executable) {
  for (const platform::ProcessEntry& process : platform::SnapshotProcesses())
    if (process.pid == pid) return process.executable == executable;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelmor;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      platform::VersionRecord record = platform::ReadVersionRecord(platform::ExecutablePath());
      std::printf("monitor (%s) %s\n", platform::Gb18030ToUtf8(record.product_name).c_str(),
                  record.file_version.c_str());
      return 0;
    }
    std::fprintf(stderr, "monitor: unknown argument %s\n\n%s", argv[i], kUsage);
    return monitor::kExitUsage;
  }

  platform::ReloadTimeZone();  // once, before any thread converts a time
  std::string executable = platform::ExecutablePath();
  monitor::MonitorPaths paths(executable.substr(0, executable.rfind('/')));

  // The installed programs' folder is read-only to the service and is no
  // server directory: the service's monitor runs elsewhere.
  if (auto service = monitor::ServiceDirectoryNamedIn(paths.directory())) {
    std::fprintf(stderr,
                 "monitor: %s holds the installed programs, not a server directory. The "
                 "service zelmor runs the monitor of %s (systemctl status zelmor; zelmorctl "
                 "status); to run one by hand, run %s/monitor as its owner.\n",
                 platform::Gb18030ToUtf8(paths.directory()).c_str(),
                 platform::Gb18030ToUtf8(*service).c_str(),
                 platform::Gb18030ToUtf8(*service).c_str());
    return 1;
  }

  std::string lock_error;
  std::unique_ptr<platform::InstanceLock> lock;
  int holder = -1;
  bool holder_is_monitor = false;
  for (int waited = 0;; waited += kLockRetryMs) {
    lock = platform::InstanceLock::Acquire(paths.InstanceLockFile(), &lock_error);
    if (lock || !lock_error.empty()) break;
    holder = platform::InstanceLockHolder(paths.InstanceLockFile());
    holder_is_monitor = holder > 0 && RunsThisProgram(holder, executable);
    if (holder_is_monitor || waited >= kLockWaitMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
  }
  if (!lock) {
    std::string lock_file = platform::Gb18030ToUtf8(paths.InstanceLockFile());
    if (!lock_error.empty()) {
      std::fprintf(stderr, "monitor: cannot take the lock %s: %s\n", lock_file.c_str(),
                   lock_error.c_str());
      return 1;
    }
    if (!holder_is_monitor) {
      std::fprintf(stderr, "monitor: the lock %s is held by %s; try again once it is free\n",
                   lock_file.c_str(),
                   holder > 0 ? ("process " + std::to_string(holder)).c_str() : "another process");
      return 1;
    }
    platform::SendShowRequest(holder);
    std::fprintf(stderr, "monitor: already running in %s (process %d)\n",
                 platform::Gb18030ToUtf8(paths.directory()).c_str(), holder);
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
      case platform::ProcessSignal::kReload:
        monitor.Reload("on a signal (SIGHUP)");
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
