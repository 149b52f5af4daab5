#include "website/operations/restart_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"
#include "website/core/startup_settings.h"

namespace zelmor {
namespace {

RestartPolicy Defaults() {
  RestartPolicy policy;
  policy.Enabled = true;
  return policy;
}

template <typename Change>
RestartPolicy DefaultsWith(Change change) {
  RestartPolicy policy = Defaults();
  change(policy);
  return policy;
}

// ---------------------------------------------------------------- decision

struct DecisionCase {
  std::string name;
  RestartPolicy policy;
  RestartInputs inputs;
  RestartDecision expected;
};

constexpr RestartInputs Quiet(double megabytes, int64_t requests) {
  return {.ReceivedMegabytes = megabytes, .RequestCount = requests, .IdleTimerRunning = false};
}
constexpr RestartInputs Busy(double megabytes, int64_t requests) {
  return {.ReceivedMegabytes = megabytes, .RequestCount = requests, .IdleTimerRunning = true};
}

std::vector<DecisionCase> DecisionCases() {
  using D = RestartDecision;
  const RestartPolicy off = DefaultsWith([](RestartPolicy& p) { p.Enabled = false; });
  const RestartPolicy no_soft = DefaultsWith([](RestartPolicy& p) {
    p.RequestSize = 0;
    p.RequestCount = 0;
  });
  const RestartPolicy tiny_soft_size = DefaultsWith([](RestartPolicy& p) {
    p.RequestSize = 5e-8;
    p.RequestCount = 0;
  });
  const RestartPolicy no_wait = DefaultsWith([](RestartPolicy& p) { p.ForceWaitTime = 0; });
  const RestartPolicy negative_wait = DefaultsWith([](RestartPolicy& p) { p.ForceWaitTime = -3; });
  const RestartPolicy no_hard = DefaultsWith([](RestartPolicy& p) {
    p.ForceRequestSize = 0;
    p.ForceRequestCount = 0;
  });
  RestartInputs grace_running = Busy(100, 100000);
  grace_running.GraceTimerRunning = true;
  RestartInputs grace_over = Busy(0, 2500);
  grace_over.GracePeriodOver = true;
  return {
      {"PolicyOffNeverRestarts", off, Quiet(1000, 1000000), D::kNone},
      {"NothingReached", Defaults(), Quiet(14.9, 1499), D::kNone},
      {"SoftCountInAQuietMoment", Defaults(), Quiet(0, 1500), D::kRestartNow},
      {"SoftCountWhileTrafficGoesOn", Defaults(), Busy(0, 1500), D::kNone},
      {"SoftSizeReachedWithinTolerance", Defaults(), Quiet(15 - 5e-8, 0), D::kRestartNow},
      {"SoftSizeShortBeyondTolerance", Defaults(), Quiet(15 - 2e-7, 0), D::kNone},
      {"SoftThresholdsZeroLeaveOnlyHard", no_soft, Quiet(24, 2499), D::kNone},
      {"SoftSizeWithinToleranceOfZeroIsOff", tiny_soft_size, Quiet(24, 0), D::kNone},
      {"HardCountStartsTheGracePeriod", Defaults(), Busy(0, 2500), D::kStartGracePeriod},
      {"HardCountOneShort", Defaults(), Busy(0, 2499), D::kNone},
      {"HardSizeReachedWithinTolerance", Defaults(), Busy(25 - 5e-8, 0), D::kStartGracePeriod},
      {"HardSizeShortBeyondTolerance", Defaults(), Busy(25 - 2e-7, 0), D::kNone},
      {"HardReachedAfterTheGracePeriod", Defaults(), grace_over, D::kRestartNow},
      {"HardWithoutGracePeriod", no_wait, Busy(0, 2500), D::kRestartNow},
      {"HardWithNegativeGracePeriod", negative_wait, Busy(25, 0), D::kRestartNow},
      {"HardThresholdsZeroAreOff", no_hard, Busy(1e6, 100000000), D::kNone},
      {"NothingWhileTheGracePeriodRuns", Defaults(), grace_running, D::kNone},
      {"SoftBeatsHardInAQuietMoment", Defaults(), Quiet(0, 2500), D::kRestartNow},
  };
}

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class CheckRestartTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(CheckRestartTest, Decides) {
  EXPECT_EQ(CheckRestart(GetParam().policy, GetParam().inputs), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckRestartTest, ::testing::ValuesIn(DecisionCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- timers

// A clock that moves only when told, and timers that tick by it the way a
// window timer does: re-armed before each tick, restarted by any interval.
class FakeClock;

class FakeTimer : public PolicyTimer {
 public:
  explicit FakeTimer(FakeClock& clock);
  void SetInterval(int milliseconds) override;
  bool Running() const override { return interval_ > 0; }
  std::function<void()> tick;

 private:
  friend class FakeClock;
  FakeClock& clock_;
  int interval_ = 0;
  int64_t due_ = 0;
};

class FakeClock {
 public:
  int64_t now = 0;
  std::vector<FakeTimer*> timers;

  // Moves the clock `ms` forward, ticking every timer that falls due.
  void Advance(int64_t ms) {
    const int64_t target = now + ms;
    for (;;) {
      FakeTimer* next = nullptr;
      for (FakeTimer* t : timers)
        if (t->Running() && t->due_ <= target && (!next || t->due_ < next->due_)) next = t;
      if (!next) break;
      now = next->due_;
      next->due_ += next->interval_;
      next->tick();
    }
    now = target;
  }
};

FakeTimer::FakeTimer(FakeClock& clock) : clock_(clock) { clock.timers.push_back(this); }

void FakeTimer::SetInterval(int milliseconds) {
  interval_ = std::max(milliseconds, 0);
  due_ = clock_.now + interval_;
}

class RestartWatchTest : public ::testing::Test {
 protected:
  void Begin(const RestartPolicy& policy) {
    watch_ = std::make_unique<RestartWatch>(
        policy, idle_, grace_, [this] { return counters_; },
        [this] { restarts_.push_back(clock_.now); });
    idle_.tick = [this] { watch_->IdleTick(); };
    grace_.tick = [this] { watch_->GraceTick(); };
    watch_->Start();
  }

  // `count` requests, one every `gap_ms`; each is one arrival (data) and
  // one counted head, both traffic for the policy.
  void Requests(int count, int64_t gap_ms) {
    for (int i = 0; i < count; ++i) {
      clock_.Advance(gap_ms);
      watch_->Traffic();
      counters_.RequestCount++;
      watch_->Traffic();
    }
  }

  FakeClock clock_;
  FakeTimer idle_{clock_};
  FakeTimer grace_{clock_};
  RestartCounters counters_;
  std::vector<int64_t> restarts_;  // clock times of every restart request
  std::unique_ptr<RestartWatch> watch_;
};

TEST_F(RestartWatchTest, SteadyTrafficRestartsOnlyAfterTheHardGracePeriod) {
  Begin(Defaults());
  Requests(1600, 100);
  EXPECT_TRUE(restarts_.empty());
  Requests(900, 100);  // the 2500th request
  const int64_t reached = clock_.now;
  EXPECT_TRUE(grace_.Running());
  Requests(150, 100);  // traffic goes on through the grace period
  ASSERT_FALSE(restarts_.empty());
  EXPECT_EQ(restarts_.front(), reached + 10 * 1000);
}

TEST_F(RestartWatchTest, SoftThresholdRestartsAtTheFirstQuietMoment) {
  Begin(Defaults());
  Requests(1500, 100);
  const int64_t last = clock_.now;
  clock_.Advance(19 * 1000);
  EXPECT_TRUE(restarts_.empty());
  clock_.Advance(2 * 1000);
  ASSERT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(restarts_.front(), last + 20 * 1000);
  EXPECT_FALSE(idle_.Running());
}

TEST_F(RestartWatchTest, QuietMomentBelowSoftThresholdsWaitsForTraffic) {
  Begin(Defaults());
  Requests(1499, 100);
  clock_.Advance(60 * 1000);
  EXPECT_TRUE(restarts_.empty());
  EXPECT_FALSE(idle_.Running());
  Requests(1, 100);  // the 1500th: traffic again, the quiet time starts anew
  EXPECT_TRUE(restarts_.empty());
  clock_.Advance(20 * 1000);
  EXPECT_EQ(restarts_.size(), 1u);
}

TEST_F(RestartWatchTest, ReceivedDataCountsLikeRequests) {
  Begin(Defaults());
  counters_.ReceivedMegabytes = 15;
  watch_->Traffic();
  clock_.Advance(20 * 1000);
  EXPECT_EQ(restarts_.size(), 1u);
}

TEST_F(RestartWatchTest, NoGracePeriodRestartsAtTheReachingRequest) {
  Begin(DefaultsWith([](RestartPolicy& p) { p.ForceWaitTime = 0; }));
  Requests(2499, 10);
  EXPECT_TRUE(restarts_.empty());
  Requests(1, 10);
  ASSERT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(restarts_.front(), clock_.now);
  EXPECT_FALSE(grace_.Running());
}

TEST_F(RestartWatchTest, PolicyOffNeverRunsTheIdleTimer) {
  Begin(DefaultsWith([](RestartPolicy& p) { p.Enabled = false; }));
  EXPECT_FALSE(idle_.Running());
  Requests(5000, 10);
  counters_.ReceivedMegabytes = 1000;
  clock_.Advance(3600 * 1000);
  EXPECT_FALSE(idle_.Running());
  EXPECT_FALSE(grace_.Running());
  EXPECT_TRUE(restarts_.empty());
}

// FreeTime 0 with the policy on: the number is reported and the policy is
// off for the run.
TEST(RestartSettingsTest, FreeTimeZeroReportsItAndSwitchesThePolicyOff) {
  testing::TempDir instance;
  testing::TempDir server;
  Process().InstanceFolder = instance.path();
  Process().ServerDirectory = server.path();
  instance.Write("Restart.ini", "[General]\nRestart=1\n[Condition]\nFreeTime=0\n");
  std::string message;
  RestartPolicy policy = ReadStartupSettings(message).Restart;
  EXPECT_EQ(message, "0");
  EXPECT_FALSE(policy.Enabled);

  FakeClock clock;
  FakeTimer idle(clock), grace(clock);
  int restarts = 0;
  RestartWatch watch(
      policy, idle, grace,
      [] {
        return RestartCounters{1000, 100000};
      },
      [&] { ++restarts; });
  watch.Start();
  watch.Traffic();
  EXPECT_FALSE(idle.Running());
  EXPECT_EQ(restarts, 0);
}

// ---------------------------------------------------------------- restart

TEST(SuccessorArgumentsTest, OwnPathThenTheStoredArguments) {
  EXPECT_EQ(SuccessorArguments("/srv/Pool/7/Web_7", {"8080", "/srv/site", "/srv", "0"}),
            (std::vector<std::string>{"/srv/Pool/7/Web_7", "8080", "/srv/site", "/srv", "0"}));
}

// Records the restart steps as they run, with the thread that ran them.
struct StepLog {
  std::mutex lock;
  std::vector<std::string> steps;
  std::vector<std::thread::id> threads;
  std::vector<std::string> argv;
  std::string last_line;

  void Add(const std::string& step) {
    std::lock_guard<std::mutex> hold(lock);
    steps.push_back(step);
    threads.push_back(std::this_thread::get_id());
  }
};

// The hand-over lets go of its connections on a later turn of the loop.
SelfRestart::Steps RecordedSteps(StepLog& log, platform::EventLoop& loop) {
  return SelfRestart::Steps{
      [&log, &loop](const std::vector<std::string>& argv, std::function<void()> done) {
        log.Add("hand over");
        log.argv = argv;
        loop.Post([&log, done] {
          log.Add("let go");
          done();
        });
      },
      [&log, &loop](std::string_view last_line) {
        log.Add("shutdown");
        log.last_line = last_line;
        loop.Stop();
      },
      nullptr};
}

// The longest a test lets its event loop run (a bound for a failing run
// only).
constexpr int kLoopSafetyMs = 60000;

void RunLoop(platform::EventLoop& loop) {
  loop.PostDelayed(kLoopSafetyMs, [&loop] { loop.Stop(); });
  loop.Run();
}

const std::vector<std::string> kSteps{"hand over", "let go", "shutdown"};

TEST(SelfRestartTest, HandsOverThenShutsDownWithTheRestartLineOnceAllIsLetGo) {
  platform::EventLoop loop;
  StepLog log;
  SelfRestart restart(loop, {"/srv/Web_1", "8080", "s", "d", "0"}, RecordedSteps(log, loop));
  restart.Request();
  restart.Request();
  EXPECT_TRUE(log.steps.empty()) << "ran inside the caller";
  RunLoop(loop);
  EXPECT_EQ(log.steps, kSteps);
  EXPECT_EQ(log.last_line, "* [I] ZELMOR is restarting;\r\n");
  EXPECT_EQ(log.argv, (std::vector<std::string>{"/srv/Web_1", "8080", "s", "d", "0"}));
}

// A successor whose predecessor still lives: the restart waits, says why
// once, and runs when the predecessor has ended.
TEST(SelfRestartTest, WhileHeldARestartWaitsSaysWhyOnceAndRunsOnceReleased) {
  platform::EventLoop loop;
  StepLog log;
  SelfRestart::Steps steps = RecordedSteps(log, loop);
  std::vector<std::string> postponed;
  steps.postponed = [&postponed](std::string_view line) { postponed.emplace_back(line); };
  SelfRestart restart(loop, {"/srv/Web_1"}, steps);
  restart.Hold();
  restart.Request();
  std::vector<std::string> before_release;
  loop.Post([&] {
    before_release = log.steps;
    restart.Release();
    restart.Release();  // nothing more waits
  });
  RunLoop(loop);
  EXPECT_TRUE(before_release.empty());
  EXPECT_EQ(postponed, std::vector<std::string>{
                           "* [I] Restart postponed until the previous process has ended;\r\n"});
  EXPECT_EQ(log.steps, kSteps);
}

// Released before anything was asked: a later request runs at once.
TEST(SelfRestartTest, ARequestAfterTheReleaseRunsAtOnce) {
  platform::EventLoop loop;
  StepLog log;
  SelfRestart::Steps steps = RecordedSteps(log, loop);
  int postponed = 0;
  steps.postponed = [&postponed](std::string_view) { ++postponed; };
  SelfRestart restart(loop, {"/srv/Web_1"}, steps);
  restart.Hold();
  restart.Release();
  restart.Request();
  RunLoop(loop);
  EXPECT_EQ(postponed, 0);
  EXPECT_EQ(log.steps, kSteps);
}

TEST(SelfRestartTest, RequestsFromWorkersRunOnceOnTheControlThread) {
  platform::EventLoop loop;
  StepLog log;
  SelfRestart restart(loop, {"/srv/Web_1"}, RecordedSteps(log, loop));
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) workers.emplace_back([&restart] { restart.Request(); });
  for (std::thread& worker : workers) worker.join();
  EXPECT_TRUE(log.steps.empty()) << "ran on a worker";

  RunLoop(loop);
  EXPECT_EQ(log.steps, kSteps);
  for (std::thread::id id : log.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace zelmor
