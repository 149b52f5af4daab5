#include "website/operations/restart_policy.h"

#include <utility>

namespace zelmor {

namespace {

constexpr int kMillisecondsPerSecond = 1000;

bool Reached(double value, double threshold) { return value - threshold >= -kRestartTolerance; }

}  // namespace

// ---------------------------------------------------------------- decision

RestartDecision CheckRestart(const RestartPolicy& policy, const RestartInputs& in) {
  if (!policy.Enabled || in.GraceTimerRunning) return RestartDecision::kNone;

  // Soft thresholds count only in a quiet moment.
  if (!in.IdleTimerRunning) {
    bool size =
        policy.RequestSize > kRestartTolerance && Reached(in.ReceivedMegabytes, policy.RequestSize);
    bool count = policy.RequestCount > 0 && in.RequestCount >= policy.RequestCount;
    if (size || count) return RestartDecision::kRestartNow;
  }

  bool size = policy.ForceRequestSize > 0 &&
              Reached(in.ReceivedMegabytes, static_cast<double>(policy.ForceRequestSize));
  bool count = policy.ForceRequestCount > kRestartTolerance &&
               Reached(static_cast<double>(in.RequestCount), policy.ForceRequestCount);
  if (!size && !count) return RestartDecision::kNone;
  if (!in.GracePeriodOver && policy.ForceWaitTime > 0) return RestartDecision::kStartGracePeriod;
  return RestartDecision::kRestartNow;
}

// ---------------------------------------------------------------- timers

LoopPolicyTimer::LoopPolicyTimer(platform::EventLoop& loop)
    : timer_(loop, [this] {
        if (tick_) tick_();
      }) {}

RestartWatch::RestartWatch(const RestartPolicy& policy, PolicyTimer& idle, PolicyTimer& grace,
                           std::function<RestartCounters()> counters, std::function<void()> restart)
    : policy_(policy),
      idle_(idle),
      grace_(grace),
      counters_(std::move(counters)),
      restart_(std::move(restart)) {}

void RestartWatch::Start() {
  idle_.SetInterval(policy_.Enabled ? policy_.FreeTime * kMillisecondsPerSecond : 0);
}

void RestartWatch::Traffic() {
  if (!policy_.Enabled) return;
  idle_.SetInterval(policy_.FreeTime * kMillisecondsPerSecond);
  Check();
}

void RestartWatch::IdleTick() {
  idle_.SetInterval(0);
  Check();
}

void RestartWatch::GraceTick() {
  grace_.SetInterval(0);
  grace_over_ = true;
  Check();
}

void RestartWatch::Check() {
  RestartCounters now = counters_();
  RestartInputs inputs;
  inputs.ReceivedMegabytes = now.ReceivedMegabytes;
  inputs.RequestCount = now.RequestCount;
  inputs.IdleTimerRunning = idle_.Running();
  inputs.GraceTimerRunning = grace_.Running();
  inputs.GracePeriodOver = grace_over_;
  switch (CheckRestart(policy_, inputs)) {
    case RestartDecision::kNone:
      break;
    case RestartDecision::kStartGracePeriod:
      grace_.SetInterval(policy_.ForceWaitTime * kMillisecondsPerSecond);
      break;
    case RestartDecision::kRestartNow:
      restart_();
      break;
  }
}

// ---------------------------------------------------------------- restart

std::vector<std::string> SuccessorArguments(const std::string& own_path,
                                            const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{own_path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

SelfRestart::SelfRestart(platform::EventLoop& loop, std::vector<std::string> successor_argv,
                         Steps steps)
    : loop_(loop), successor_argv_(std::move(successor_argv)), steps_(std::move(steps)) {}

void SelfRestart::Request() {
  if (requested_.exchange(true)) return;
  loop_.Post([this] { Run(); });
}

void SelfRestart::Hold() { held_ = true; }

void SelfRestart::Release() {
  held_ = false;
  if (std::exchange(waiting_, false)) Run();
}

void SelfRestart::Run() {
  if (held_) {
    if (!std::exchange(waiting_, true) && steps_.postponed) steps_.postponed(kRestartWaitsLine);
    return;
  }
  // The restart line goes in once every connection is let go, so that it is
  // the last line of this process.
  auto shut_down = [this] {
    if (steps_.shutdown) steps_.shutdown(kRestartingLine);
  };
  if (steps_.hand_over)
    steps_.hand_over(successor_argv_, shut_down);
  else
    shut_down();
}

}  // namespace zelmor
