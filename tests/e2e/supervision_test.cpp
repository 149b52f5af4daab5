// The monitor end to end: the built monitor and server programs copied into
// a temporary monitor directory, two sites on free loopback ports, and the
// monitor started without a display. Sites are killed and hung by the test
// and must come back; the exit must stop them and write the registry.
// Every process the test or the monitor started is ended by its id.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "monitor/site_editor.h"
#include "monitor/test_fakes.h"
#include "platform/system/version_record.h"
#include "tests/e2e/monitor_directory.h"

namespace zelmor::e2e {
namespace {

TEST(Monitor, KeepsTwoSitesRunningAndStopsThemAtExit) {
  MonitorDirectory monitor;
  int port_a = FreePort();
  int port_b = FreePort();
  fs::path site_a = monitor.Site("a");
  fs::path site_b = monitor.Site("b");
  // The registry as a person might write it by hand.
  WriteText(monitor.dir() / "WebList.ini",
            "[List]\nRun=A,B\n"
            "[A]\nName=Alpha\nPort=" +
                std::to_string(port_a) + "\nSource=" + site_a.string() +
                "\nAutoRun=1\n"
                "[B]\nName=Beta\nPort=" +
                std::to_string(port_b) + "\nSource=" + site_b.string() + "\nAutoRun=1\n");
  WriteText(monitor.dir() / "Websys.ini",
            "[General]\nAutoRunSrv=1\nCheckInterval=1\n[Cache]\nAfterStartedValue=1\n");
  // What the post-start cleaning removes, and what it leaves.
  WriteText(monitor.dir() / "Tmp" / "x.tmp", "x");
  WriteText(monitor.dir() / "Tmp" / "a" / "y.tmp", "y");
  WriteText(monitor.dir() / "Pool" / "A" / "Customers" / "stale" / "Data.tmp", "old request");
  WriteText(monitor.dir() / "Pool" / "A" / "Customers" / "keep.txt", "k");

  ASSERT_GT(monitor.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return Get(port_a, "/") == "site a"; }, kStartMs)) << monitor.Stderr();
  ASSERT_TRUE(WaitFor([&] { return Get(port_b, "/") == "site b"; }, kStartMs)) << monitor.Stderr();

  // The post-start cleaning, one second after start.
  EXPECT_TRUE(
      WaitFor([&] { return !fs::exists(monitor.dir() / "Tmp" / "a" / "y.tmp"); }, kStartMs));
  EXPECT_FALSE(fs::exists(monitor.dir() / "Tmp" / "x.tmp"));
  EXPECT_TRUE(fs::is_directory(monitor.dir() / "Tmp" / "a"));
  EXPECT_TRUE(
      WaitFor([&] { return !fs::exists(monitor.dir() / "Pool/A/Customers/stale"); }, kStartMs));
  EXPECT_TRUE(fs::exists(monitor.dir() / "Pool" / "A" / "Customers" / "keep.txt"));

  // A killed instance is started again.
  std::vector<pid_t> a = monitor.Instances("A");
  ASSERT_EQ(a.size(), 1u);
  auto killed = Clock::now();
  ASSERT_EQ(::kill(a[0], SIGKILL), 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        auto now = monitor.Instances("A");
        return now.size() == 1 && now[0] != a[0] && Get(port_a, "/") == "site a";
      },
      kRecoveryMs))
      << monitor.Stderr();
  std::printf("killed instance serving again after %lld ms (CheckInterval 1 s)\n",
              static_cast<long long>(MillisecondsSince(killed)));

  // A hung instance (stopped, its heartbeat aged past 60 s) is replaced.
  std::vector<pid_t> b = monitor.Instances("B");
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(::kill(b[0], SIGSTOP), 0);
  ASSERT_TRUE(WaitFor([&] { return ProcessState(b[0]) == 'T'; }, kStartMs));
  fs::path beat = monitor.dir() / "Pool" / "B" / "beat.log";
  fs::last_write_time(beat, fs::file_time_type::clock::now() - std::chrono::seconds(120));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto now = monitor.Instances("B");
        return now.size() == 1 && now[0] != b[0] && Get(port_b, "/") == "site b";
      },
      kRecoveryMs))
      << monitor.Stderr();
  // The balloon's text follows the new instance's start.
  EXPECT_TRUE(WaitFor([&] { return monitor.Stderr().find("(B)") != std::string::npos; }, kStartMs))
      << "the recovery is reported";

  // The supervision log tells what happened, and so does standard error.
  for (const char* line :
       {"monitor started: in ", "site started A (Alpha): at start-up\n",
        "site started B (Beta): at start-up\n",
        "cleaning global: after start, 2 files and 0 folders removed, 2 bytes freed\n",
        // The spools of the test's own requests go too: counts vary.
        "cleaning A (Alpha): after start, ",
        "recovery A (Alpha): process gone\n", "site started A (Alpha): by recovery\n",
        "recovery B (Beta): heartbeat 1", "site started B (Beta): by recovery\n"}) {
    EXPECT_TRUE(WaitFor([&] { return monitor.Log().find(line) != std::string::npos; }, kStartMs))
        << line << "\n"
        << monitor.Log();
    EXPECT_NE(monitor.Stderr().find(line), std::string::npos) << line;
  }

  // The exit sequence: instances stopped, the registry written in its own form.
  EXPECT_EQ(monitor.StopMonitor(), 0);
  EXPECT_TRUE(WaitFor([&] { return ProcessesUnder(monitor.dir()).empty(); }, kExitMs));
  std::string registry = ReadText(monitor.dir() / "WebList.ini");
  EXPECT_NE(registry.find("Run=\"A,B,\""), std::string::npos) << registry;
  EXPECT_NE(registry.find("Name=\"Alpha\""), std::string::npos) << registry;
  EXPECT_NE(registry.find("Source=\"" + site_b.string() + "\""), std::string::npos) << registry;
  std::string log = monitor.Log();
  EXPECT_NE(log.find("monitor exiting: on a signal to end\n"), std::string::npos) << log;
  EXPECT_NE(log.find("site stopped B (Beta): at exit\n"), std::string::npos) << log;
}

TEST(Monitor, AFailedStartIsLoggedWithItsCause) {
  MonitorDirectory monitor;
  WriteText(monitor.dir() / "WebList.ini",
            "[List]\nRun=A,B\n[A]\nName=Alpha\nPort=" + std::to_string(FreePort()) +
                "\nAutoRun=1\n[B]\nName=Beta\nPort=" + std::to_string(FreePort()) +
                "\nSource=" + monitor.Site("b").string() + "\nAutoRun=1\n");
  WriteText(monitor.dir() / "Websys.ini", "[General]\nAutoRunSrv=1\nCheckInterval=1\n");
  // No server program to copy: B cannot start.
  fs::remove(monitor.dir() / "website");
  ASSERT_GT(monitor.Start(), 0);
  ASSERT_TRUE(WaitFor(
      [&] { return monitor.Log().find("start failed B (Beta): by recovery") != std::string::npos; },
      kRecoveryMs))
      << monitor.Log();
  std::string log = monitor.Log();
  EXPECT_NE(log.find("start failed A (Alpha): at start-up, empty folder\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("start failed B (Beta): at start-up, the copy of the server program "
                     "failed: No such file or directory\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("recovery B (Beta): process gone\n"), std::string::npos) << log;
}

// Site A on `port`, probed every second and judged hung after two probes
// unanswered, under the monitor started now; returns once the monitor has
// replaced the first instance of A by another.
void StartAndSeeTheInstanceReplaced(MonitorDirectory& monitor, int port) {
  RegisterSite(monitor, port, monitor.Site("a"),
               "[General]\nAutoRunSrv=1\nCheckInterval=1\nProbeFailures=2\n"
               "[Cache]\nClearAfterStarted=0\n");
  ASSERT_GT(monitor.Start(), 0);
  pid_t first = 0;
  ASSERT_TRUE(WaitFor([&] { return (first = OnlyInstance(monitor, "A")) != 0; }, kStartMs))
      << monitor.Stderr();
  ASSERT_TRUE(WaitFor(
      [&] {
        pid_t now = OnlyInstance(monitor, "A");
        return now != 0 && now != first;
      },
      kRecoveryMs))
      << monitor.Stderr();
}

TEST(Monitor, ASiteThatBeatsButNeverAnswersIsRestartedAsHung) {
  // It beats every second and never ends by itself: only the probe can
  // have the monitor replace it.
  MonitorDirectory monitor("beating_site");
  ASSERT_NO_FATAL_FAILURE(StartAndSeeTheInstanceReplaced(monitor, FreePort()));
  // The balloon's text follows the new instance's start.
  EXPECT_TRUE(WaitFor(
      [&] {
        return monitor.Stderr().find("服务器恢复: 服务器 Alpha (A) 状态异常") != std::string::npos;
      },
      kStartMs))
      << monitor.Stderr();
  EXPECT_NE(monitor.Log().find("recovery A (Alpha): 2 probes unanswered\n"), std::string::npos)
      << monitor.Log();
}

TEST(Monitor, ASiteWhosePortIsHeldByAListenerThatNeverAcceptsIsRestartedUntilItServes) {
  MonitorDirectory monitor;
  const int port = FreePort();
  // Another program holds the port: it listens and never accepts, so
  // connections complete and nothing ever answers.
  PortHolder holder(port);
  ASSERT_TRUE(holder.holding());
  ASSERT_NO_FATAL_FAILURE(StartAndSeeTheInstanceReplaced(monitor, port));
  // Once the port is free, the site serves and is left alone.
  holder.Release();
  EXPECT_TRUE(WaitFor([&] { return Get(port, "/") == "site a"; }, 2 * kRecoveryMs))
      << monitor.Stderr();
}

// The disk guard on a real, small file system: Pool is a 4 MiB tmpfs in a
// mount namespace of the monitor's own (nothing outside sees it), three
// quarters filled by a site's spool. With MinFreeDiskPercent 50 the guard
// cleans at the first pass; no schedule would have.
TEST(Monitor, TheDiskGuardCleansWhenTheDiskOfPoolRunsShort) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root and unshare(1) to mount a tmpfs in a namespace of its own";
  MonitorDirectory monitor;
  WriteText(monitor.dir() / "WebList.ini", "[List]\nRun=A\n[A]\nName=Alpha\nPort=0\n");
  WriteText(monitor.dir() / "Websys.ini",
            "[General]\nCheckInterval=1\n[Cache]\nClearAfterStarted=0\nMinFreeDiskPercent=50\n");
  fs::create_directories(monitor.dir() / "Pool");
  const std::string script =
      "mount -t tmpfs -o size=4m zelmor-test \"$1/Pool\" || exit 97\n"
      "mkdir -p \"$1/Pool/A/Customers/7\" || exit 98\n"
      "head -c 3145728 /dev/zero > \"$1/Pool/A/Customers/7/Data.tmp\" || exit 99\n"
      "exec \"$1/monitor\"\n";
  pid_t pid = monitor.Start({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                             "-c", script, "sh"});
  ASSERT_GT(pid, 0);
  // The monitor's view of its directory, through its own mount namespace.
  fs::path inside = fs::path("/proc") / std::to_string(pid) / "root" / monitor.dir().relative_path();
  fs::path spool = inside / "Pool" / "A" / "Customers" / "7";
  if (!WaitFor([&] { return fs::exists(spool / "Data.tmp"); }, kStartMs)) {
    int status = MonitorDirectory::WaitExit(pid, 1000);
    if (status == 97) GTEST_SKIP() << "this machine refuses mounts in a new namespace";
    FAIL() << "status " << status << ": " << monitor.Stderr();
  }
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(spool); }, kRecoveryMs)) << monitor.Stderr();
  std::string err = monitor.Stderr();
  EXPECT_NE(err.find("磁盘空间不足: 存放缓存的磁盘仅剩 2"), std::string::npos) << err;
  EXPECT_NE(err.find("可用空间，低于设定的 50%。"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(monitor.dir() / "Pool" / "A")) << "nothing outside saw the tmpfs";
  // The job's report follows the deletion.
  EXPECT_TRUE(WaitFor(
      [&] { return monitor.Log().find("cleaning A (Alpha)") != std::string::npos; }, kRecoveryMs));
  std::string log = monitor.Log();
  EXPECT_NE(log.find("disk guard: 2"), std::string::npos) << log;
  EXPECT_NE(log.find("% free, below 50%, cleaning at once\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cleaning A (Alpha): disk guard, 1 files and 1 folders removed, 3145728 "
                     "bytes freed\n"),
            std::string::npos)
      << log;
}

// A site made in the site editor, in a directory laid out as scripts/layout
// does it (the example registries as templates, the handler libraries in
// DLL/), answers the example's API path once the monitor starts it.
TEST(Monitor, ASiteCreatedInTheEditorAnswersTheApiPathsOfTheTemplates) {
  MonitorDirectory monitor;
  fs::path examples = fs::path(SourceDir()) / "examples";
  for (const char* name : {"RunDll.xml", "ApiDll.xml"})
    fs::copy_file(examples / name, monitor.dir() / name);
  fs::create_directories(monitor.dir() / "DLL");
  for (const char* name : {"handler_api.so", "handler_upload.so"})
    fs::copy_file(fs::path(LibDir()) / name, monitor.dir() / "DLL" / name);
  WriteText(monitor.dir() / "Websys.ini", "[General]\nAutoRunSrv=1\n");

  // The editor, as the window drives it: open on the default site, fill in
  // the fields, create. Its ports end at 32767, below the system's own
  // range of free ports: one that can be bound now is taken.
  int port = 0;
  for (int candidate = 20000 + ::getpid() % 10000; candidate <= 32767 && port == 0; ++candidate) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(candidate));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) port = candidate;
    ::close(fd);
  }
  ASSERT_NE(port, 0);
  monitor::MonitorPaths paths(monitor.dir().string());
  monitor::SiteTable sites = {monitor::DefaultSite()};
  int edited_row = 0;
  monitor::testing::ScriptedDialogs dialogs;
  dialogs.answers = {platform::MessageAnswer::kNo};  // no libs copy
  monitor::SiteEditor editor(paths, sites, edited_row, dialogs);
  ASSERT_TRUE(editor.Open());
  editor.fields = {"NEW", "New", std::to_string(port), true, monitor.Site("new").string()};
  editor.Create();
  ASSERT_TRUE(editor.closed());
  EXPECT_TRUE(fs::exists(monitor.dir() / "Pool" / "NEW" / "ApiDll.xml"));

  ASSERT_GT(monitor.Start(), 0);
  std::string answer;
  ASSERT_TRUE(WaitFor(
      [&] {
        Client client(port);
        if (!client.connected() ||
            !client.Send("GET /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
          return false;
        answer = client.ReadResponse(5000);
        return !answer.empty();
      },
      kStartMs))
      << monitor.Log();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("application/json"), std::string::npos) << answer;
}

TEST(Monitor, ASecondMonitorInTheSameDirectoryLeavesTheFirstInCharge) {
  MonitorDirectory monitor;
  int port = FreePort();
  fs::path site = monitor.Site("s");
  WriteText(monitor.dir() / "WebList.ini", "[List]\nRun=S\n[S]\nPort=" + std::to_string(port) +
                                               "\nSource=" + site.string() + "\nAutoRun=1\n");
  WriteText(monitor.dir() / "Websys.ini", "[General]\nAutoRunSrv=1\n");
  ASSERT_GT(monitor.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return Get(port, "/") == "site s"; }, kStartMs)) << monitor.Stderr();
  std::vector<pid_t> before = monitor.Instances("S");

  pid_t second = monitor.Start();
  ASSERT_GT(second, 0);
  EXPECT_EQ(MonitorDirectory::WaitExit(second, kExitMs), 0);
  EXPECT_EQ(monitor.Instances("S"), before);
  EXPECT_EQ(Get(port, "/"), "site s");
}

TEST(Monitor, CarriesItsVersionRecord) {
  platform::VersionRecord record = platform::ReadVersionRecord(BinDir() + "/monitor");
  EXPECT_EQ(record.product_name,
            "Morvantel\xb7\xfe\xce\xf1\xc6\xf7\xbc\xe0\xb2\xe2\xcf\xb5\xcd\xb3");
  EXPECT_EQ(record.file_version, "1.1.1.0");
}

}  // namespace
}  // namespace zelmor::e2e
