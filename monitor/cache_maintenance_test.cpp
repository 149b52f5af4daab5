/*
 * Tests CacheMaintenance with fakes for the clock, timers, workers, window thread, balloons and
 * disks, then CacheJobs on real files and threads. HeldWorkers keep each started job until RunAll,
 * so a test can look at states while jobs still run; QueuedWindowThread keeps each job's report
 * until RunPending, so a state only leaves its job number once FinishJobs has run both, in that
 * order. Settings go into Websys.ini in a temporary folder before a CacheMaintenance reads them,
 * which is why table-driven tests build a fresh object for each case.
 */
#include "monitor/cache_maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "common/find_entries.h"
#include "monitor/registry.h"
#include "monitor/system_ports.h"
#include "monitor/test_fakes.h"
#include "monitor/texts.h"
#include "platform/files/files.h"
#include "platform/formats/ini_profile.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

using testing::FakeClock;
using testing::FakeTimers;
using testing::HeldWorkers;
using testing::QueuedWindowThread;

class CacheMaintenanceTest : public ::testing::Test {
 protected:
  // Replaces Websys.ini with these bytes; an empty string leaves every setting at its default.
  void Websys(const std::string& bytes) { platform::WriteFile(paths_.Websys(), bytes); }
  std::string LastAutoOperation() {
    return platform::ReadProfileString(paths_.SysLog(), "Cache", "LastAutoOperation", "<none>");
  }
  // Runs the held jobs and delivers their reports.
  void FinishJobs() {
    // Workers first, so each job runs and posts its report; only then does the window thread
    // deliver the reports, which is when states change from job numbers to finished.
    workers_.RunAll();
    window_.RunPending();
  }

  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{dir_.path()};
  SiteTable sites_;
  FakeClock clock_;
  FakeTimers timers_;
  HeldWorkers workers_;
  QueuedWindowThread window_;
  testing::RecordedBalloons balloons_;
  testing::FakeDisks disks_;
  CacheMaintenance cache_{paths_, sites_, {clock_, timers_, workers_, window_, balloons_, disks_}};
};

TEST_F(CacheMaintenanceTest, AnAutomaticRunCleansTheGlobalCacheAndTheSitesThatAllowIt) {
  // A never-run site, an excluded site and one already cleaned: only the excluded one is left out
  // of an automatic run.
  sites_ = {{.id = "A", .clean_state = kCleanNeverRun},
            {.id = "B", .clean_state = kCleanExcluded},
            {.id = "C", .clean_state = kCleanFinished}};
  clock_.SetLocal(2024, 3, 7, 5, 9, 0);
  cache_.RunAutomaticCleaning(CleanTrigger::kInterval);
  EXPECT_EQ(LastAutoOperation(), "2024/03/07 05:09:00");
  EXPECT_EQ(platform::ReadProfileValue(paths_.SysLog(), "Cache", "LastAutoOperation"),
            "2024/03/07 05:09:00");
  // A positive state is the number of a running job.
  EXPECT_GT(cache_.global_state(), 0);
  EXPECT_GT(sites_[0].clean_state, 0);
  EXPECT_EQ(sites_[1].clean_state, kCleanExcluded);
  EXPECT_GT(sites_[2].clean_state, 0);
  // Three held jobs: the global one plus those of sites A and C.
  EXPECT_EQ(workers_.held.size(), 3u);

  // While the global job runs, a second run does nothing at all.
  clock_.SetLocal(2024, 3, 7, 6, 0, 0);
  // The unchanged stamp and job count show the second run was skipped entirely, stamp included.
  cache_.RunAutomaticCleaning(CleanTrigger::kInterval);
  EXPECT_EQ(LastAutoOperation(), "2024/03/07 05:09:00");
  EXPECT_EQ(workers_.held.size(), 3u);

  int ended = 0;
  cache_.job_ended = [&] { ++ended; };
  // One report per job, and each sets its owner's state to finished.
  FinishJobs();
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(cache_.global_state(), kCleanFinished);
  EXPECT_EQ(sites_[0].clean_state, kCleanFinished);
  EXPECT_EQ(sites_[2].clean_state, kCleanFinished);
}

TEST_F(CacheMaintenanceTest, TheDiskGuardCleansAtOnceBelowItsShareOfFreeSpace) {
  // clang-format off
  struct Case { const char* name; const char* setting; uint64_t total; uint64_t available;
                bool fires; };
  // The free share is available over total: 499 of 10000 is 4.99 %, below 5; 500 of 10000 is
  // exactly 5 % and does not fire, so only a share below the floor counts.
  const Case cases[] = {
      {"default 5 %: 4.99 % free fires", nullptr, 10000, 499, true},
      {"default 5 %: exactly 5 % does not", nullptr, 10000, 500, false},
      {"set to 20 %: 19 % fires", "20", 100, 19, true},
      {"0 switches it off", "0", 100, 0, false},
      {"a disk of no size is not judged", nullptr, 0, 0, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    balloons_.shown.clear();
    workers_.held.clear();
    disks_.asked.clear();
    // A null setting leaves Websys.ini empty, so the default floor of 5 % applies.
    Websys(c.setting ? std::string("[Cache]\r\nMinFreeDiskPercent=") + c.setting + "\r\n" : "");
    disks_.space = platform::DiskSpace{c.total, c.available};
    // A fresh object per case, so no armed flag or firing time carries over from the case before.
    CacheMaintenance cache(paths_, sites_, {clock_, timers_, workers_, window_, balloons_, disks_});
    cache.GuardDisk();
    EXPECT_EQ(balloons_.shown.size(), c.fires ? 1u : 0u) << c.name;
    // sites_ is empty in this test, so a firing guard starts only the global job.
    EXPECT_EQ(workers_.held.size(), c.fires ? 1u : 0u) << c.name;
    EXPECT_EQ(cache.disk_guard_running(), c.fires) << c.name;
    // Stops the held job before this case's object goes out of scope.
    cache.StopAllJobs();
  }
}

TEST_F(CacheMaintenanceTest, TheDiskGuardRunsOneRunAtATimeAndSaysWhy) {
  sites_ = {{.id = "A", .clean_state = kCleanNeverRun},
            {.id = "B", .clean_state = kCleanExcluded},
            {.id = "C", .clean_state = kCleanFinished}};
  // Automatic global cleaning off, even for good: the disk guard still
  // cleans the global cache.
  Websys("[Cache]\r\nAutoGlobalCleaning=0\r\n");
  // This run finds automatic global cleaning off and marks the global state excluded; the guard
  // below still cleans the global cache.
  cache_.RunAutomaticCleaning(CleanTrigger::kInterval);
  ASSERT_EQ(cache_.global_state(), kCleanExcluded);
  // 32 of 1000 is 3.2 % free, reported as 3 against the default floor of 5.
  disks_.space = platform::DiskSpace{1000, 32};
  std::vector<std::pair<int, int>> fired;
  cache_.disk_low = [&](int free, int min) { fired.emplace_back(free, min); };
  clock_.SetLocal(2024, 3, 7, 7, 0, 0);
  cache_.GuardDisk();
  // The guard asks about the disk of Pool and no other.
  EXPECT_EQ(disks_.asked, std::vector<std::string>{paths_.Pool()});
  EXPECT_EQ(fired, (std::vector<std::pair<int, int>>{{3, 5}}));
  // The warning balloon splices both percentages into its text and stays kDiskLowBalloonMs, 30000
  // ms.
  std::vector<Balloon> expected = {
      {std::string(text::kDiskLowTitle),
       std::string(text::kDiskLowText1) + "3" + std::string(text::kDiskLowText2) + "5" +
           std::string(text::kDiskLowText3),
       platform::MessageIcon::kWarning, 30000}};
  EXPECT_EQ(balloons_.shown, expected);
  EXPECT_GT(cache_.global_state(), 0);
  EXPECT_GT(sites_[0].clean_state, 0);
  EXPECT_EQ(sites_[1].clean_state, kCleanExcluded) << "its automatic cleaning is off";
  EXPECT_GT(sites_[2].clean_state, 0);
  // A guard run leaves the same stamp an automatic run does.
  EXPECT_EQ(LastAutoOperation(), "2024/03/07 07:00:00");

  // While its jobs run, no second run and no second balloon.
  cache_.GuardDisk();
  // The first run's three jobs are still held, so this pass neither cleans nor warns.
  EXPECT_EQ(balloons_.shown.size(), 1u);
  EXPECT_EQ(workers_.held.size(), 3u);
  // Once they have all ended, a disk still short of space is cleaned
  // again when the reminder falls due, not at the next pass.
  FinishJobs();
  EXPECT_FALSE(cache_.disk_guard_running());
  // The jobs have ended but the disk is still short; within ten minutes of the last firing nothing
  // happens.
  cache_.GuardDisk();
  EXPECT_EQ(balloons_.shown.size(), 1u);
  // Exactly kDiskGuardRepeatSeconds after the first firing, the reminder is due.
  clock_.now += kDiskGuardRepeatSeconds;
  cache_.GuardDisk();
  EXPECT_EQ(balloons_.shown.size(), 2u);
  EXPECT_TRUE(cache_.disk_guard_running());
}

// A disk filled by something else stays short after every cleaning. The
// guard fires when the disk falls short, reminds every ten minutes while it
// stays short (health passes every 5 s in between), and fires at once on
// the next fall only after the free share has climbed a point above the
// floor. A guard run still going holds back even a reminder that is due.
TEST_F(CacheMaintenanceTest, TheDiskGuardFiresOnAFallThenRemindsEveryTenMinutesWhileShort) {
  sites_ = {{.id = "A"}};
  const int64_t start = clock_.now;
  int fired = 0;
  cache_.disk_low = [&](int, int) { ++fired; };
  // clang-format off
  struct Pass { const char* what; int64_t at; uint64_t free_of_1000; bool jobs_end_before;
                bool fires; };
  // Times are seconds after start; free space is out of 1000, so 30 is 3 %, 55 is 5.5 % and 60 is
  // 6 %. 605 is 600 s after the fall at 5; 6 % is the floor of 5 plus kDiskGuardRearmPoints; 1225
  // is 600 s after the fall at 625; time 0, before the last firing at 1230, makes the reminder due
  // at once.
  const Pass passes[] = {
      {"plenty of space",                          0,    500, true,  false},
      {"falls to 3 %: fires",                      5,    30,  true,  true},
      {"still short at the next pass",             10,   30,  true,  false},
      {"still short a second before the reminder", 604,  30,  true,  false},
      {"the reminder, ten minutes after",          605,  30,  true,  true},
      {"5.5 %: above the floor, not yet rearmed",  610,  55,  true,  false},
      {"4 % again: no fall, only the reminder",    615,  40,  true,  false},
      {"6 %: a point above the floor rearms",      620,  60,  true,  false},
      {"4 %: a new fall fires at once",            625,  40,  true,  true},
      {"reminder due while its run still goes",    1225, 40,  false, false},
      {"the run ended: the reminder comes",        1230, 40,  true,  true},
      {"clock set back: the reminder is due",      0,    40,  true,  true},
      {"and runs ten minutes from there",          5,    40,  true,  false},
  };
  // clang-format on
  int expected = 0;
  for (const Pass& pass : passes) {
    // Ending the held jobs first lets the guard start a new run; a pass that skips this keeps the
    // last run going.
    if (pass.jobs_end_before) FinishJobs();
    clock_.now = start + pass.at;
    disks_.space = platform::DiskSpace{1000, pass.free_of_1000};
    cache_.GuardDisk();
    if (pass.fires) ++expected;
    EXPECT_EQ(fired, expected) << pass.what;
    EXPECT_EQ(balloons_.shown.size(), static_cast<size_t>(expected)) << pass.what;
    // The guard counts as running just after it fired, or when the last run's jobs were left held.
    EXPECT_EQ(cache_.disk_guard_running(), pass.fires || !pass.jobs_end_before) << pass.what;
  }
  // Ends the last run so no job stays held when the fixture is torn down.
  FinishJobs();
}

TEST_F(CacheMaintenanceTest, GlobalCleaningOffStopsAutomaticRunsUntilAManualGlobalJobEnds) {
  Websys("[Cache]\r\nAutoGlobalCleaning=0\r\n");
  sites_ = {{.id = "A"}};
  // The run that finds the flag off marks the global state excluded but still cleans site A.
  cache_.RunAutomaticCleaning(CleanTrigger::kInterval);
  EXPECT_EQ(cache_.global_state(), kCleanExcluded);
  EXPECT_GT(sites_[0].clean_state, 0) << "the run that finds it off still cleans the sites";
  FinishJobs();

  // With SysLog.ini gone, a missing stamp proves the next run wrote nothing.
  platform::DeleteFile(paths_.SysLog());
  // With the global state excluded, the run does nothing at all: no stamp, no job.
  cache_.RunAutomaticCleaning(CleanTrigger::kInterval);
  EXPECT_EQ(LastAutoOperation(), "<none>");
  EXPECT_TRUE(workers_.held.empty());

  // A manual global job ends in finished, replacing the excluded state.
  cache_.StartGlobalJob();
  FinishJobs();
  EXPECT_EQ(cache_.global_state(), kCleanFinished);
  Websys("[Cache]\r\nAutoGlobalCleaning=1\r\n");
  // The flag is on again, so the run starts the global job and A's, two in all.
  cache_.RunAutomaticCleaning(CleanTrigger::kInterval);
  EXPECT_EQ(workers_.held.size(), 2u);
}

TEST_F(CacheMaintenanceTest, ALocalJobFindsItsSiteByItsJobNotItsRow) {
  sites_ = {{.id = "A"}, {.id = "B"}};
  cache_.StartLocalJob(1);
  // The site's state holds the job number, which the report uses to find the site again.
  int job = sites_[1].clean_state;
  ASSERT_GT(job, 0);
  // Site A is deleted while B's job runs: B moves to row 0.
  sites_.erase(sites_.begin());
  sites_.push_back({.id = "C"});
  FinishJobs();
  // B is found at its new row; C, now at B's old row, is untouched.
  EXPECT_EQ(sites_[0].clean_state, kCleanFinished);
  EXPECT_EQ(sites_[1].clean_state, kCleanNeverRun);

  // A job whose site was deleted ends without touching anyone.
  cache_.StartLocalJob(0);
  sites_.erase(sites_.begin());
  FinishJobs();
  EXPECT_EQ(sites_[0].clean_state, kCleanNeverRun);
}

TEST_F(CacheMaintenanceTest, SchedulesFollowWebsysWithPeriodsKeptInRange) {
  // clang-format off
  struct Case { std::string websys; int start_ms; int interval_ms; int clock_ms; int hour; int minute; };
  // An interval of 0 is what a switched-off timer shows. 720 minutes is 43200000 ms; 99999999999 s
  // is brought to 9999, giving 9999000 ms; 4000000000 minutes to 20262, giving 1215720000 ms,
  // under 2^31; 0 s and -5 minutes rise to 1, giving 1000 and 60000 ms.
  const Case cases[] = {
      {"", 5000, 0, 0, 0, 0},
      {"[Cache]\r\nClearAfterStarted=0\r\nClearAfterInterval=1\r\nClearAtTime=1\r\nAtTimeValue1=3\r\nAtTimeValue2=7\r\n",
       0, 720 * 60000, 25000, 3, 7},
      {"[Cache]\r\nAfterStartedValue=99999999999\r\nClearAfterInterval=1\r\nAfterIntervalValue=4000000000\r\n",
       9999000, 20262 * 60000, 0, 0, 0},
      {"[Cache]\r\nAfterStartedValue=0\r\nClearAfterInterval=1\r\nAfterIntervalValue=-5\r\n", 1000, 60000, 0, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Deleting Websys.ini lets the empty case read defaults rather than the file the case before
    // wrote.
    platform::DeleteFile(paths_.Websys());
    if (!c.websys.empty()) Websys(c.websys);
    CacheMaintenance cache(paths_, sites_, {clock_, timers_, workers_, window_, balloons_, disks_});
    cache.StartSchedules();
    EXPECT_EQ(cache.start_timer().Interval(), c.start_ms) << c.websys;
    EXPECT_EQ(cache.interval_timer().Interval(), c.interval_ms) << c.websys;
    EXPECT_EQ(cache.clock_timer().Interval(), c.clock_ms) << c.websys;
    EXPECT_EQ(cache.clean_clock().hour, c.hour) << c.websys;
    EXPECT_EQ(cache.clean_clock().minute, c.minute) << c.websys;
  }
}

TEST_F(CacheMaintenanceTest, WithEveryDefaultOneRunHappensFiveSecondsAfterStart) {
  sites_ = {{.id = "A"}};
  cache_.StartSchedules();
  timers_.Advance(4999);
  EXPECT_TRUE(workers_.held.empty());
  // At 5000 ms the post-start timer fires: the global job and A's.
  timers_.Advance(1);
  EXPECT_EQ(workers_.held.size(), 2u);
  FinishJobs();
  // An hour later nothing more: the post-start run happens once, and the interval schedule is off
  // by default.
  timers_.Advance(3600 * 1000);
  EXPECT_TRUE(workers_.held.empty()) << "the post-start run happens once";
}

TEST_F(CacheMaintenanceTest, TheFixedTimeRunHappensOnceInItsMinute) {
  Websys("[Cache]\r\nClearAfterStarted=0\r\nClearAtTime=1\r\nAtTimeValue1=3\r\nAtTimeValue2=0\r\n");
  cache_.StartSchedules();
  int runs = 0;
  // From 02:58:40 to 03:02:00, the timer ticking every 25 s with the clock.
  clock_.SetLocal(2024, 3, 7, 2, 58, 40);
  // The ticks land at 02:59:05, :30, :55, 03:00:20, 03:00:45, 03:01:10, 03:01:35 and 03:02:00; the
  // first in 03:00 runs, and the second is held back by the stamp it left, not by a running job,
  // since each tick's jobs are finished.
  for (int tick = 0; tick < 8; ++tick) {
    size_t before = workers_.held.size();
    // The clock moves before the timer ticks, so each tick reads the new time.
    clock_.now += 25;
    timers_.Advance(25000);
    if (workers_.held.size() > before) ++runs;
    FinishJobs();
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(LastAutoOperation().substr(0, 16), "2024/03/07 03:00");

  // Another automatic run in the same minute of another day does not count:
  // only today's date with the same hour and minute skips the run.
  platform::WriteProfileString(paths_.SysLog(), "Cache", "LastAutoOperation",
                               "\"2024/03/06 03:00:10\"");
  // Yesterday's stamp with the same hour and minute does not hold back today's run at 03:00:30.
  clock_.SetLocal(2024, 3, 7, 3, 0, 30);
  cache_.CheckCleanClock();
  EXPECT_EQ(workers_.held.size(), 1u);
  FinishJobs();
  // The run just made stamped today's 03:00; text ParseStampText rejects in its place lets the
  // next check run again.
  platform::WriteProfileString(paths_.SysLog(), "Cache", "LastAutoOperation", "\"garbage\"");
  cache_.CheckCleanClock();
  EXPECT_EQ(workers_.held.size(), 1u) << "an unreadable stamp counts as never";
}

TEST(ParseStampText, ReadsTheStampFormOnly) {
  // clang-format off
  struct Case { const char* text; bool ok; int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0; };
  // Single-digit fields are read, month 13 and hour 24 are refused, and the whole text must be the
  // stamp, with nothing after the seconds.
  const Case cases[] = {
      {"2024/03/07 05:09:00", true, 2024, 3, 7, 5, 9, 0},
      {"2024/3/7 5:09:00", true, 2024, 3, 7, 5, 9, 0},
      {"2024/13/07 05:09:00", false},
      {"2024/03/07 24:00:00", false},
      {"2024/03/07", false},
      {"", false},
      {"2024/03/07 05:09:00x", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto parsed = ParseStampText(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->year, c.year);
    EXPECT_EQ(parsed->month, c.month);
    EXPECT_EQ(parsed->day, c.day);
    EXPECT_EQ(parsed->hour, c.hour);
    EXPECT_EQ(parsed->minute, c.minute);
    EXPECT_EQ(parsed->second, c.second);
  }
}

// The jobs themselves on real files and real threads.
class CacheJobsTest : public ::testing::Test {
 protected:
  // Creates each folder between the temporary folder and the file, then writes a one-byte file;
  // the search for slashes starts past the temporary folder's own path, so only folders inside it
  // are made.
  void Put(const std::string& relative) {
    std::string path = dir_.File(relative);
    for (size_t slash = path.find('/', dir_.path().size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      platform::CreateDirectory(path.substr(0, slash));
    platform::WriteFile(path, "x");
  }
  // Lists what remains under root as paths relative to the temporary folder, such as "Tmp/a".
  std::vector<std::string> Left(const std::string& root) {
    std::vector<std::string> left;
    for (const std::string& path :
         FindEntriesRecursive(dir_.File(root), "*", platform::EntryKind::kAny))
      left.push_back(path.substr(dir_.path().size() + 1));
    return left;
  }

  zelmor::testing::TempDir dir_;
};

TEST_F(CacheJobsTest, GlobalCleaningDeletesFilesAndKeepsFolders) {
  Put("Tmp/x.tmp");
  Put("Tmp/a/b/y.tmp");
  std::atomic<bool> stop{false};
  // Both files go, counted at one byte each; folders a and a/b stay.
  CleanStats stats = CleanGlobalCache(dir_.File("Tmp"), stop);
  EXPECT_EQ(Left("Tmp"), (std::vector<std::string>{"Tmp/a", "Tmp/a/b"}));
  EXPECT_EQ(stats, (CleanStats{.files = 2, .folders = 0, .bytes = 2}));  // "x" each
}

TEST_F(CacheJobsTest, LocalCleaningDeletesFoldersAndKeepsFilesDirectlyInCustomers) {
  Put("Customers/keep.txt");
  Put("Customers/1/Data.tmp");
  Put("Customers/2/sub/Body.tmp");
  std::atomic<bool> stop{false};
  CleanStats stats = CleanLocalCache(dir_.File("Customers"), stop);
  // keep.txt lies directly in Customers and stays; folders 1 and 2 go with everything in them.
  EXPECT_EQ(Left("Customers"), std::vector<std::string>{"Customers/keep.txt"});
  // Folders 1, 2 and 2/sub; the two files in them.
  EXPECT_EQ(stats, (CleanStats{.files = 2, .folders = 3, .bytes = 2}));
}

TEST_F(CacheJobsTest, AStoppedJobDeletesNothingMoreAndDoesNotReport) {
  Put("Tmp/x.tmp");
  HeldWorkers workers;
  QueuedWindowThread window;
  int reports = 0;
  {
    CacheJobs jobs(workers, window);
    jobs.Start(CacheJobs::Kind::kGlobal, dir_.File("Tmp"), [&](int, CleanStats) { ++reports; });
    // StopAll shuts the workers down before the held job has run.
    jobs.StopAll();
    EXPECT_EQ(workers.shutdowns, 1);
  }
  workers.RunAll();  // the worker gets its turn only after the stop
  // The worker posts nothing to the window thread, so the callback never runs and the file stays.
  EXPECT_EQ(window.RunPending(), 0);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(Left("Tmp"), std::vector<std::string>{"Tmp/x.tmp"});
}

TEST_F(CacheJobsTest, JobsOnThreadsReportOnTheWindowThreadWithTheirNumbers) {
  Put("Tmp/x.tmp");
  Put("Customers/1/y.tmp");
  // Real threads: the two jobs may end in either order, hence the sort below.
  ThreadWorkers workers;
  QueuedWindowThread window;
  CacheJobs jobs(workers, window);
  std::vector<int> reported;
  int global = jobs.Start(CacheJobs::Kind::kGlobal, dir_.File("Tmp"),
                          [&](int job, CleanStats) { reported.push_back(job); });
  int local = jobs.Start(CacheJobs::Kind::kLocal, dir_.File("Customers"),
                         [&](int job, CleanStats) { reported.push_back(job); });
  EXPECT_GT(global, 0);
  // Job numbers rise with each Start.
  EXPECT_GT(local, global);
  // Waits until both reports have arrived on the window thread.
  ASSERT_TRUE(window.RunUntil(2));
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<int>{global, local}));
  EXPECT_TRUE(Left("Tmp").empty());
  // Customers is empty: its only content was folder 1 and the file in it.
  EXPECT_TRUE(Left("Customers").empty());
}

}  // namespace
}  // namespace zelmor::monitor
