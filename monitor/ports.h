// The monitor's seams to the world. Controllers use only these interfaces
// (and the settings files through the INI profile routines), so tests drive
// them with a fake process table, a fake clock and timers, and scripted
// answers to message boxes, without a display and without waiting. The
// real implementations are in system_ports.h (processes, clock, workers) and
// in the Qt views (timers, dialogs, balloons, the window thread).
//
// Threads: every port is called on the window thread, except
// WindowThread::Post and Workers, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/disk_space.h"
#include "platform/net/http_probe.h"
#include "platform/system/clock.h"
#include "platform/system/message_request.h"
#include "platform/system/process_table.h"

namespace zelmor::monitor {

class Processes {
 public:
  virtual ~Processes() = default;
  // Every process of the machine, named by its full executable path.
  virtual std::vector<platform::ProcessEntry> Snapshot() = 0;
  // Starts a program in its own session; the process id or -1.
  virtual int Start(const std::vector<std::string>& argv, const std::string& working_directory) = 0;
  virtual void Terminate(const platform::ProcessEntry& process) = 0;  // asks it to end
  virtual void Kill(const platform::ProcessEntry& process) = 0;       // ends it at once
  virtual bool IsRunning(const platform::ProcessEntry& process) = 0;
  // Collects ended children so none stays a zombie.
  virtual void Reap() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t Now() = 0;  // Unix seconds
  // Unix time in nanoseconds, for ages that must not be rounded.
  virtual int64_t NowNanoseconds() = 0;
  virtual platform::DateTime Local(int64_t unix_seconds) = 0;
  // Blocks the calling (window) thread.
  virtual void Sleep(int milliseconds) = 0;
  platform::DateTime LocalNow() { return Local(Now()); }
};

// A window timer: an interval of 0 stops it; setting any interval (even the
// same one) starts its countdown anew. Ticks run on the window thread.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void SetInterval(int milliseconds) = 0;
  virtual int Interval() const = 0;
  bool Running() const { return Interval() > 0; }
};

class Timers {
 public:
  virtual ~Timers() = default;
  virtual std::unique_ptr<Timer> Create(std::function<void()> tick) = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A modal message box; its answer (the default one when it cannot be shown).
  virtual platform::MessageAnswer Show(const platform::MessageRequest& request) = 0;
  // A text input box; nullopt when cancelled.
  virtual std::optional<std::string> AskText(std::string_view title, std::string_view prompt,
                                             std::string_view initial) = 0;
  // A folder selection dialog; nullopt when cancelled.
  virtual std::optional<std::string> ChooseFolder(std::string_view prompt) = 0;
};

struct Balloon {
  std::string title;
  std::string text;
  platform::MessageIcon icon = platform::MessageIcon::kInformation;
  int milliseconds = 0;
  bool operator==(const Balloon&) const = default;
};

class Balloons {
 public:
  virtual ~Balloons() = default;
  virtual void Show(const Balloon& balloon) = 0;
};

// Hands work to the window thread. Post may be called from any thread; the
// work runs later, in order, on the window thread (or never, once the
// program is ending).
class WindowThread {
 public:
  virtual ~WindowThread() = default;
  virtual void Post(std::function<void()> work) = 0;
};

// Runs cache jobs, one thread each.
class Workers {
 public:
  virtual ~Workers() = default;
  virtual void Run(std::function<void()> work) = 0;
  // Waits a moment for running work to end; what still runs is left to end
  // with the process.
  virtual void Shutdown() = 0;
};

// Asks the sites whether they answer HTTP: for each port, whether a HEAD
// request to the target's address (with the site's probe token) got a status line back
// within `timeout_ms`. Blocks at most about `timeout_ms`, however many
// ports; called on a worker thread.
class HttpProbe {
 public:
  virtual ~HttpProbe() = default;
  virtual std::vector<bool> Probe(const std::vector<platform::ProbeTarget>& targets,
                                  int timeout_ms) = 0;
};

// How full the file system of a folder is; nullopt when it cannot be asked.
class Disks {
 public:
  virtual ~Disks() = default;
  virtual std::optional<platform::DiskSpace> Query(std::string_view path) = 0;
};

}  // namespace zelmor::monitor
