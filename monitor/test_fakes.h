// Test doubles of the monitor's ports: a process table the test owns, a
// clock and timers that move only when the test says so, scripted answers
// to message boxes, recorded balloons and windows, work posted to the window
// thread run when the test asks, and workers that hold their work until the
// test releases it. Test-only; one set per test.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/ports.h"
#include "monitor/windows_port.h"

namespace zelmor::monitor::testing {

class FakeProcesses : public Processes {
 public:
  struct Started {
    std::vector<std::string> argv;
    std::string working_directory;
  };

  std::vector<platform::ProcessEntry> table;  // what runs, any order
  std::vector<Started> started;
  std::vector<int> terminated;
  std::vector<int> killed;
  int failures_left = 0;  // the next starts that fail
  bool obey_terminate = true;
  int reaps = 0;
  int snapshots = 0;

  // Adds a running process and returns its id.
  int Add(const std::string& executable) {
    int pid = next_pid_++;
    table.push_back({pid, static_cast<uint64_t>(pid) * 10, executable});
    return pid;
  }
  bool Runs(const std::string& executable) const {
    return std::any_of(table.begin(), table.end(),
                       [&](const auto& p) { return p.executable == executable; });
  }

  std::vector<platform::ProcessEntry> Snapshot() override {
    ++snapshots;
    return table;
  }
  int Start(const std::vector<std::string>& argv, const std::string& working_directory) override {
    if (failures_left > 0) {
      --failures_left;
      return -1;
    }
    started.push_back({argv, working_directory});
    return Add(argv.empty() ? std::string() : argv[0]);
  }
  void Terminate(const platform::ProcessEntry& process) override {
    terminated.push_back(process.pid);
    if (obey_terminate) Remove(process);
  }
  void Kill(const platform::ProcessEntry& process) override {
    killed.push_back(process.pid);
    Remove(process);
  }
  bool IsRunning(const platform::ProcessEntry& process) override {
    return std::any_of(table.begin(), table.end(), [&](const auto& p) {
      return p.pid == process.pid && p.start_time == process.start_time;
    });
  }
  void Reap() override { ++reaps; }

 private:
  void Remove(const platform::ProcessEntry& process) {
    std::erase_if(table, [&](const auto& p) { return p.pid == process.pid; });
  }
  int next_pid_ = 1000;
};

// Local time is UTC, so tests do not depend on the machine's zone.
class FakeClock : public Clock {
 public:
  int64_t now = 1709788140;  // 2024-03-07 05:09:00 local
  int64_t now_fraction_ns = 0;  // added to `now` by NowNanoseconds
  int slept_ms = 0;

  int64_t Now() override { return now; }
  int64_t NowNanoseconds() override { return now * 1000000000 + now_fraction_ns; }
  platform::DateTime Local(int64_t unix_seconds) override {
    return platform::UtcFromUnix(unix_seconds);
  }
  void Sleep(int milliseconds) override {
    slept_ms += milliseconds;
    now += milliseconds / 1000;
  }
  void SetLocal(int year, int month, int day, int hour, int minute, int second) {
    // Days from civil (proleptic Gregorian), for UTC.
    int y = year - (month <= 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
    now = days * 86400 + hour * 3600 + minute * 60 + second;
  }
};

// Timers on a fake millisecond clock; Advance runs the ticks that fall due,
// in time order.
class FakeTimers : public Timers {
 public:
  class FakeTimer : public Timer {
   public:
    FakeTimer(FakeTimers& owner, std::function<void()> tick)
        : owner_(owner), tick_(std::move(tick)) {
      owner_.timers_.push_back(this);
    }
    ~FakeTimer() override { std::erase(owner_.timers_, this); }
    void SetInterval(int milliseconds) override {
      interval_ = milliseconds;
      due_ = owner_.now_ms_ + milliseconds;
    }
    int Interval() const override { return interval_; }

   private:
    friend class FakeTimers;
    FakeTimers& owner_;
    std::function<void()> tick_;
    int interval_ = 0;
    int64_t due_ = 0;
  };

  std::unique_ptr<Timer> Create(std::function<void()> tick) override {
    return std::make_unique<FakeTimer>(*this, std::move(tick));
  }

  // Moves the clock on by `milliseconds`, running each tick at its time.
  void Advance(int64_t milliseconds) {
    int64_t end = now_ms_ + milliseconds;
    for (;;) {
      FakeTimer* next = nullptr;
      for (FakeTimer* timer : timers_)
        if (timer->interval_ > 0 && timer->due_ <= end && (!next || timer->due_ < next->due_))
          next = timer;
      if (next == nullptr) break;
      now_ms_ = next->due_;
      next->due_ = now_ms_ + next->interval_;
      next->tick_();
    }
    now_ms_ = end;
  }
  int64_t now_ms() const { return now_ms_; }
  size_t count() const { return timers_.size(); }

 private:
  std::vector<FakeTimer*> timers_;
  int64_t now_ms_ = 0;
};

// Answers boxes from a script; without a scripted answer, the box's default.
class ScriptedDialogs : public Dialogs {
 public:
  std::vector<platform::MessageRequest> shown;
  std::deque<platform::MessageAnswer> answers;
  std::deque<std::optional<std::string>> texts;
  std::deque<std::optional<std::string>> folders;
  std::vector<std::string> prompts;
  // Runs while a box is shown, as work posted to the window thread runs in
  // a box's own event loop.
  std::function<void()> while_shown;

  platform::MessageAnswer Show(const platform::MessageRequest& request) override {
    shown.push_back(request);
    if (while_shown) while_shown();
    if (answers.empty()) return request.default_answer;
    platform::MessageAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::optional<std::string> AskText(std::string_view title, std::string_view prompt,
                                     std::string_view initial) override {
    prompts.push_back(std::string(title) + "|" + std::string(prompt) + "|" + std::string(initial));
    return Pop(texts);
  }
  std::optional<std::string> ChooseFolder(std::string_view prompt) override {
    prompts.push_back(std::string(prompt));
    return Pop(folders);
  }

 private:
  static std::optional<std::string> Pop(std::deque<std::optional<std::string>>& queue) {
    if (queue.empty()) return std::nullopt;
    auto value = queue.front();
    queue.pop_front();
    return value;
  }
};

class RecordedBalloons : public Balloons {
 public:
  std::vector<Balloon> shown;
  void Show(const Balloon& balloon) override { shown.push_back(balloon); }
};

// Work posted from any thread, run on the test's thread when asked.
class QueuedWindowThread : public WindowThread {
 public:
  void Post(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(work));
    posted_.notify_all();
  }
  // How much work waits.
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  // Runs what is queued; returns how many ran.
  int RunPending() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work.swap(queue_);
    }
    for (auto& item : work) item();
    return static_cast<int>(work.size());
  }
  // Waits up to ten seconds until `count` pieces of work have run.
  bool RunUntil(int count) {
    int ran = 0;
    for (int i = 0; i < 1000 && ran < count; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        posted_.wait_for(lock, std::chrono::milliseconds(10), [this] { return !queue_.empty(); });
      }
      ran += RunPending();
    }
    return ran >= count;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

// Holds the work until the test runs it, on the test's thread.
class HeldWorkers : public Workers {
 public:
  std::vector<std::function<void()>> held;
  int shutdowns = 0;
  void Run(std::function<void()> work) override { held.push_back(std::move(work)); }
  void Shutdown() override { ++shutdowns; }
  void RunAll() {
    auto work = std::move(held);
    held.clear();
    for (auto& item : work) item();
  }
};

// Answers probes from a table of ports that answer; records what was asked:
// the ports, the tokens sent along and the addresses asked.
class ScriptedProbe : public HttpProbe {
 public:
  std::vector<int> answering;
  std::vector<std::vector<int>> asked;
  std::vector<std::vector<std::string>> tokens;
  std::vector<std::vector<platform::IpAddress>> addresses;
  int timeout_ms = 0;
  std::vector<bool> Probe(const std::vector<platform::ProbeTarget>& targets, int timeout) override {
    std::vector<int> ports;
    std::vector<std::string> sent;
    std::vector<platform::IpAddress> to;
    std::vector<bool> answered;
    for (const platform::ProbeTarget& target : targets) {
      ports.push_back(target.port);
      sent.push_back(target.token);
      to.push_back(target.address);
      answered.push_back(std::find(answering.begin(), answering.end(), target.port) !=
                         answering.end());
    }
    asked.push_back(std::move(ports));
    tokens.push_back(std::move(sent));
    addresses.push_back(std::move(to));
    timeout_ms = timeout;
    return answered;
  }
};

// One disk for every path, as full as the test says; records the paths asked.
class FakeDisks : public Disks {
 public:
  std::optional<platform::DiskSpace> space = platform::DiskSpace{1000, 500};
  std::vector<std::string> asked;
  std::optional<platform::DiskSpace> Query(std::string_view path) override {
    asked.emplace_back(path);
    return space;
  }
};

class RecordedWindows : public Windows {
 public:
  bool visible = false;
  bool minimized = false;
  bool tray = false;
  bool tray_exists = true;  // a tray to hold the icon
  int refreshes = 0;
  int dialogs_closed = 0;
  bool quit = false;
  std::vector<std::string> calls;

  void ShowMainWindow() override {
    visible = true;
    minimized = false;
    calls.push_back("show");
  }
  void HideMainWindow() override {
    visible = false;
    calls.push_back("hide");
  }
  void MinimizeMainWindow() override {
    visible = true;
    minimized = true;
    calls.push_back("minimize");
  }
  bool TrayIconVisible() const override { return tray && tray_exists; }
  bool MainWindowVisible() const override { return visible; }
  void ShowTrayIcon() override {
    tray = true;
    calls.push_back("tray");
  }
  void RemoveTrayIcon() override {
    tray = false;
    calls.push_back("untray");
  }
  void CloseDialogs() override {
    ++dialogs_closed;
    calls.push_back("close dialogs");
  }
  void Refresh() override { ++refreshes; }
  void Quit() override {
    quit = true;
    calls.push_back("quit");
  }
};

}  // namespace zelmor::monitor::testing
