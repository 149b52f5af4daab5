// The self-restart policy: a long-running instance renews itself once it
// has received enough data or counted enough requests. Soft thresholds wait
// for a quiet moment (no traffic for FreeTime seconds, told by the idle
// timer); hard thresholds restart after a grace period of ForceWaitTime
// seconds whatever the traffic.
//
//  - CheckRestart is the decision alone, a pure function of its inputs.
//  - RestartWatch drives the two timers and asks for the restart. It belongs
//    to the control thread, like the timers it is given.
//  - SelfRestart performs the restart: it may be asked from any thread; the
//    first request wins and its steps run once, on the control thread. While
//    the process it took over from still lives (finishing its last
//    connections), a restart waits for that one's end: at most two
//    generations of a site ever live.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/event_loop.h"
#include "website/core/process_state.h"

namespace zelmor {

// Reals are compared with this tolerance: a value has reached a threshold
// when value - threshold >= -kRestartTolerance.
inline constexpr double kRestartTolerance = 1e-7;

inline constexpr std::string_view kRestartingLine = "* [I] ZELMOR is restarting;\r\n";
inline constexpr std::string_view kRestartWaitsLine =
    "* [I] Restart postponed until the previous process has ended;\r\n";

// What the policy looks at when it checks.
struct RestartInputs {
  double ReceivedMegabytes = 0;
  int64_t RequestCount = 0;
  bool IdleTimerRunning = false;   // stopped right after its tick, before new traffic
  bool GraceTimerRunning = false;  // the grace period after a hard threshold runs
  bool GracePeriodOver = false;    // the grace timer has ticked
};

enum class RestartDecision {
  kNone,
  kStartGracePeriod,  // start the grace timer with ForceWaitTime seconds
  kRestartNow,
};

RestartDecision CheckRestart(const RestartPolicy& policy, const RestartInputs& inputs);

// A timer as the policy uses it, in the manner of a window timer: an
// interval of 0 stops it, any other interval starts its countdown anew.
class PolicyTimer {
 public:
  virtual ~PolicyTimer() = default;
  virtual void SetInterval(int milliseconds) = 0;
  virtual bool Running() const = 0;
};

// The production form: a timer of the control thread's event loop. Set the
// tick with OnTick before the timer first runs.
class LoopPolicyTimer : public PolicyTimer {
 public:
  explicit LoopPolicyTimer(platform::EventLoop& loop);
  void OnTick(std::function<void()> tick) { tick_ = std::move(tick); }
  void SetInterval(int milliseconds) override { timer_.SetInterval(milliseconds); }
  bool Running() const override { return timer_.Running(); }

 private:
  std::function<void()> tick_;
  platform::Timer timer_;
};

// The counters the policy reads: megabytes received and requests counted.
struct RestartCounters {
  double ReceivedMegabytes = 0;
  int64_t RequestCount = 0;
};

class RestartWatch {
 public:
  // `idle` and `grace` must outlive the watch; their ticks are to call
  // IdleTick() and GraceTick(). `counters` reads the current counters;
  // `restart` is called when the policy decides to restart (maybe again
  // afterwards: the restart itself acts once).
  RestartWatch(const RestartPolicy& policy, PolicyTimer& idle, PolicyTimer& grace,
               std::function<RestartCounters()> counters, std::function<void()> restart);

  // Start-up: the idle timer runs with FreeTime seconds (stopped when the
  // policy is off).
  void Start();
  // Data arrived, a head was counted or a request ended: the quiet time
  // starts again, then the policy is checked.
  void Traffic();
  // The idle timer ticked: FreeTime seconds without traffic.
  void IdleTick();
  // The grace timer ticked: the grace period is over.
  void GraceTick();

 private:
  void Check();

  const RestartPolicy policy_;
  PolicyTimer& idle_;
  PolicyTimer& grace_;
  std::function<RestartCounters()> counters_;
  std::function<void()> restart_;
  bool grace_over_ = false;
};

// The successor's argument vector: the own path, then the stored arguments
// (in which the manual flag is already "0").
std::vector<std::string> SuccessorArguments(const std::string& own_path,
                                            const std::vector<std::string>& arguments);

class SelfRestart {
 public:
  struct Steps {
    // Starts the successor with `argv` and hands the site over to it; runs
    // `done` on the control thread once this process has let go of every
    // connection (at once when no successor could be started: the
    // monitor's health watch then brings the site back).
    std::function<void(const std::vector<std::string>& argv, std::function<void()> done)> hand_over;
    // The orderly shutdown of this process: close every client, append
    // `last_line` to the pending log, flush it, write the heartbeat, end the
    // event loop.
    std::function<void(std::string_view last_line)> shutdown;
    // A restart was asked for while held: says why it waits (once).
    std::function<void(std::string_view line)> postponed;
  };

  SelfRestart(platform::EventLoop& loop, std::vector<std::string> successor_argv, Steps steps);

  // RestartSelf. Any thread; only the first call acts. The steps are always
  // posted to the control thread, so they never run on a worker nor inside
  // a connection event that is still under way: hand over to the successor,
  // then shut down with the restart line as the last line logged.
  void Request();
  bool Requested() const { return requested_.load(); }
  // Control thread. While held (the previous process still lives), a
  // requested restart waits, and says so once through `postponed`; Release
  // lets it run.
  void Hold();
  void Release();

 private:
  void Run();

  platform::EventLoop& loop_;
  const std::vector<std::string> successor_argv_;
  const Steps steps_;
  std::atomic<bool> requested_{false};
  bool held_ = false;     // control thread
  bool waiting_ = false;  // control thread: asked for while held
};

}  // namespace zelmor
