#include "monitor/operator_control.h"

#include <gtest/gtest.h>

#include <future>

#include "monitor/control_server.h"
#include "monitor/registry.h"
#include "monitor/test_monitor.h"
#include "platform/files/files.h"
#include "platform/net/local_socket.h"
#include "platform/system/account.h"
#include "tests/support/eventually.h"

namespace zelmor::monitor {
namespace {

using platform::MessageAnswer;

// A started monitor with sites A (started with it), B (by hand) and C (no
// port), each with a folder of its own.
class OperatorControlTest : public testing::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    for (const char* name : {"a", "b", "c", "d"}) platform::CreateDirectory(Folder(name));
    platform::WriteFile(paths_.Websys(), "[General]\r\nAutoRunSrv=1\r\n");
    WriteRegistry("A,B,C", "[A]\r\nName=Alpha\r\nPort=81\r\nSource=" + Folder("a") +
                               "\r\nAutoRun=1\r\n[B]\r\nPort=82\r\nSource=" + Folder("b") +
                               "\r\n[C]\r\nPort=0\r\n");
    Make().Start();
  }
  std::string Folder(const std::string& name) { return paths_.directory() + "/" + name; }
  void WriteRegistry(const std::string& run, const std::string& sections) {
    platform::WriteFile(paths_.WebList(), "[List]\r\nRun=" + run + "\r\n" + sections);
  }
  ControlAnswer Ask(ControlRequest request) { return monitor_->control().Run(request); }
  std::string Log() {
    std::string text;
    for (const std::string& name :
         platform::ListDirectory(paths_.MonitorLog(), "*.txt", platform::EntryKind::kFiles))
      text += platform::ReadFile(paths_.MonitorLog() + "/" + name).value_or("");
    return text;
  }
  bool Logged(const std::string& line) { return Log().find(line) != std::string::npos; }
  bool Runs(const std::string& id) { return processes_.Runs(paths_.InstanceImage(id)); }
  int PidOf(const std::string& id) {
    for (const auto& process : processes_.table)
      if (process.executable == paths_.InstanceImage(id)) return process.pid;
    return 0;
  }
  static std::vector<std::string> Texts(const ControlAnswer& answer) {
    std::vector<std::string> texts;
    for (const ControlMessage& message : answer.messages)
      texts.push_back((message.warning ? "! " : "") + message.text);
    return texts;
  }
};

TEST_F(OperatorControlTest, StatusTellsStateProcessUptimeAndRecoveries) {
  ControlAnswer status = Ask({.verb = ControlVerb::kStatus});
  ASSERT_EQ(status.sites.size(), 3u);
  EXPECT_EQ(status.exit_code, kExitOk);
  const SiteState& a = status.sites[0];
  EXPECT_EQ(a.id, "A");
  EXPECT_EQ(a.name, "Alpha");
  EXPECT_EQ(a.port, 81);
  EXPECT_EQ(a.source, Folder("a"));
  EXPECT_TRUE(a.auto_run);
  EXPECT_EQ(a.state, "starting") << "no heartbeat since the start";
  EXPECT_EQ(a.pid, PidOf("A"));
  EXPECT_EQ(a.uptime, 0);
  EXPECT_EQ(status.sites[1].state, "stopped");
  EXPECT_EQ(status.sites[1].pid, 0);
  EXPECT_EQ(status.sites[1].uptime, -1);

  // Beating: running. Later, its process gone: the health watch brings it back.
  platform::WriteFile(paths_.Heartbeat("A"), "beat");
  clock_.now += 100;
  status = Ask({.verb = ControlVerb::kStatus, .ids = {"a"}});
  ASSERT_EQ(status.sites.size(), 1u);
  EXPECT_EQ(status.sites[0].state, "running");
  EXPECT_EQ(status.sites[0].uptime, 100);
  processes_.table.clear();
  monitor_->health().RunPass();
  status = Ask({.verb = ControlVerb::kStatus, .ids = {"A"}});
  EXPECT_EQ(status.sites[0].restarts, 1);
  EXPECT_EQ(status.sites[0].last_recovery, "2024-03-07 05:10:40");
  EXPECT_EQ(status.sites[0].last_recovery_reason, "process gone");
  EXPECT_EQ(status.sites[0].uptime, 0);
  EXPECT_EQ(status.sites[0].pid, PidOf("A"));

  status = Ask({.verb = ControlVerb::kStatus, .ids = {"A", "X"}});
  EXPECT_EQ(status.sites.size(), 1u);
  EXPECT_EQ(Texts(status), std::vector<std::string>{"! no site X"});
  EXPECT_EQ(status.exit_code, kExitFailed);
}

TEST_F(OperatorControlTest, StartStopAndRestartActAndLogByTheOperator) {
  EXPECT_EQ(Texts(Ask({.verb = ControlVerb::kStart, .ids = {"A", "B", "C", "X"}})),
            (std::vector<std::string>{"! no site X", "A is already running", "started B",
                                      "! C did not start: port 0"}));
  EXPECT_TRUE(Runs("B"));
  EXPECT_EQ(processes_.started.back().argv.back(), "0") << "no window: started by itself";
  EXPECT_TRUE(Logged("site started B (NoName): by the operator\n"));
  EXPECT_TRUE(Logged("start failed C (NoName): by the operator, port 0\n"));

  int old_pid = PidOf("B");
  ControlAnswer restart = Ask({.verb = ControlVerb::kRestart, .ids = {"B"}});
  EXPECT_EQ(Texts(restart), std::vector<std::string>{"restarted B"});
  EXPECT_EQ(restart.exit_code, kExitOk);
  EXPECT_NE(PidOf("B"), old_pid);
  EXPECT_TRUE(Logged("site started B (NoName): restarted by the operator\n"));

  ControlAnswer stop = Ask({.verb = ControlVerb::kStop, .all = true});
  EXPECT_EQ(Texts(stop),
            (std::vector<std::string>{"stopped A", "stopped B", "stopped C"}));
  EXPECT_FALSE(Runs("A") || Runs("B"));
  EXPECT_TRUE(Logged("site stopped A (Alpha): by the operator\n"));
  EXPECT_TRUE(Logged("site stopped B (NoName): by the operator\n"));
  EXPECT_EQ(monitor_->sites()[0].status, SiteStatus::kClosed);
}

TEST_F(OperatorControlTest, ASiteTheRegistrySpeaksAgainstIsNotStarted) {
  platform::RemoveDirectoryTree(Folder("b"));
  ControlAnswer answer = Ask({.verb = ControlVerb::kStart, .ids = {"B"}});
  EXPECT_EQ(Texts(answer), std::vector<std::string>{"! B did not start: the folder " +
                                                    Folder("b") + " does not exist"});
  EXPECT_FALSE(Runs("B"));
  EXPECT_TRUE(Logged("start refused B (NoName): by the operator, the folder " + Folder("b") +
                     " does not exist\n"));
  EXPECT_EQ(monitor_->sites()[1].status, SiteStatus::kClosed) << "not watched, so not retried";
}

TEST_F(OperatorControlTest, NothingChangesWhileTheWindowWaitsForAnAnswer) {
  // The site editor open on a site.
  ASSERT_TRUE(monitor_->panel().BeginEdit({1}));
  ControlAnswer answer = Ask({.verb = ControlVerb::kRemove, .ids = {"A"}});
  EXPECT_EQ(Texts(answer), std::vector<std::string>{
                               "! the site editor is open in the monitor's window: close it first"});
  EXPECT_EQ(monitor_->sites().size(), 3u);
  monitor_->editor().Cancel();

  // A message box open: a request runs inside its event loop.
  ControlAnswer during;
  dialogs_.while_shown = [&] { during = Ask({.verb = ControlVerb::kStop, .ids = {"A"}}); };
  dialogs_.answers = {MessageAnswer::kNo, MessageAnswer::kNo, MessageAnswer::kNo};
  monitor_->AskExit();
  EXPECT_EQ(Texts(during), std::vector<std::string>{"! the monitor's window waits for an answer "
                                                    "in a message box: answer it first"});
  EXPECT_TRUE(Runs("A"));
  // Nor does a reload by signal.
  dialogs_.while_shown = [&] { monitor_->Reload("on a signal (SIGHUP)"); };
  monitor_->AskExit();
  EXPECT_TRUE(Logged("registry not reloaded: on a signal (SIGHUP), the monitor's window waits "
                     "for an answer in a box\n"));
  // Status may always be asked.
  dialogs_.while_shown = [&] { during = Ask({.verb = ControlVerb::kStatus}); };
  monitor_->AskExit();
  EXPECT_EQ(during.sites.size(), 3u);
  EXPECT_FALSE(monitor_->exited());
}

TEST_F(OperatorControlTest, AddSetAndRemoveGoThroughTheEditorAndSaveAtOnce) {
  ControlAnswer add = Ask({.verb = ControlVerb::kAdd,
                           .ids = {"D"},
                           .options = {.name = "Delta", .port = "84", .source = Folder("d")}});
  EXPECT_EQ(add.exit_code, kExitOk) << Texts(add).front();
  ASSERT_EQ(LoadSites(paths_).size(), 4u) << "saved at once";
  EXPECT_FALSE(Runs("D")) << "added, not started";
  EXPECT_TRUE(Logged("site added D (Delta): by the operator, port 84, folder " + Folder("d") +
                     ", autorun off\n"));

  ControlAnswer refused = Ask({.verb = ControlVerb::kAdd,
                               .ids = {"E"},
                               .options = {.port = "84", .source = Folder("d")}});
  EXPECT_EQ(refused.exit_code, kExitFailed);
  EXPECT_TRUE(Texts(refused).front().starts_with("! add refused: "));
  EXPECT_EQ(LoadSites(paths_).size(), 4u);

  // A running site that changes runs on with its new settings.
  int old_pid = PidOf("A");
  ControlAnswer set = Ask({.verb = ControlVerb::kSet, .ids = {"A"}, .options = {.port = "85"}});
  EXPECT_EQ(Texts(set), (std::vector<std::string>{
                            "changed Alpha (A): port 85, folder " + Folder("a") + ", autorun on",
                            "restarted A"}));
  EXPECT_NE(PidOf("A"), old_pid);
  EXPECT_EQ(processes_.started.back().argv[1], "85");
  EXPECT_EQ(LoadSites(paths_)[0].port, 85);
  EXPECT_TRUE(Logged("site changed A (Alpha): by the operator, port 85"));
  EXPECT_TRUE(Logged("site started A (Alpha): restarted after the change by the operator\n"));

  ControlAnswer remove = Ask({.verb = ControlVerb::kRemove, .ids = {"A"}});
  EXPECT_EQ(remove.exit_code, kExitOk);
  EXPECT_FALSE(Runs("A"));
  EXPECT_EQ(FindSite(LoadSites(paths_), "A"), -1);
  EXPECT_TRUE(Logged("site stopped A (Alpha): removed by the operator\n"));
  EXPECT_TRUE(Logged("site removed A (Alpha): by the operator\n"));
}

TEST_F(OperatorControlTest, ReloadFollowsTheFile) {
  Ask({.verb = ControlVerb::kStart, .ids = {"B"}});
  int b_pid = PidOf("B");
  // By hand: A's port changed, B unchanged, C removed, D added (to start
  // with the monitor), E added on A's new port (refused: one port per site).
  WriteRegistry("A,B,D,E",
                "[A]\r\nName=Alpha\r\nPort=91\r\nSource=" + Folder("a") + "\r\nAutoRun=1\r\n" +
                    "[B]\r\nPort=82\r\nSource=" + Folder("b") + "\r\n" +
                    "[D]\r\nPort=84x\r\nSource=" + Folder("d") + "\r\nAutoRun=1\r\n" +
                    "[E]\r\nPort=91\r\nSource=" + Folder("d") + "\r\nAutoRun=1\r\n");
  std::string edited = platform::ReadFile(paths_.WebList()).value_or("");
  ControlAnswer reload = Ask({.verb = ControlVerb::kReload});
  EXPECT_EQ(Texts(reload),
            (std::vector<std::string>{
                "reloaded " + paths_.WebList() + ": added D, E; removed C; changed A",
                "! did not start E: port 91 is also the port of Alpha (A)"}));
  EXPECT_EQ(reload.exit_code, kExitFailed);
  EXPECT_EQ(processes_.started.back().argv[1], "84") << "D, its port read as the number";
  EXPECT_TRUE(Runs("A") && Runs("B") && Runs("D"));
  EXPECT_FALSE(Runs("E"));
  EXPECT_EQ(PidOf("B"), b_pid) << "unchanged: untouched";
  EXPECT_EQ(monitor_->sites().size(), 4u);
  EXPECT_EQ(monitor_->sites()[1].status, SiteStatus::kRunning);
  for (const char* line :
       {"registry D (NoName): port \"84x\" read as 84, by the operator\n",
        "site started A (Alpha): changed, by the operator\n",
        "site started D (NoName): added, by the operator\n",
        "start refused E (NoName): added, by the operator, port 91 is also the port of Alpha (A)\n",
        "registry reloaded: by the operator, 2 added, 1 removed, 1 changed\n"})
    EXPECT_TRUE(Logged(line)) << line << Log();
  EXPECT_EQ(platform::ReadFile(paths_.WebList()), edited) << "a reload writes nothing";
}

TEST_F(OperatorControlTest, TheExitKeepsARegistryEditedByHandMeanwhile) {
  WriteRegistry("A,B,C,D", "[A]\r\nPort=81\r\n[D]\r\nPort=84\r\n");
  std::string edited = platform::ReadFile(paths_.WebList()).value_or("");
  monitor_->Exit("on a signal to end");
  EXPECT_EQ(platform::ReadFile(paths_.WebList()), edited);
  EXPECT_TRUE(Logged("registry kept: WebList.ini was changed since the monitor read it"));
}

TEST_F(OperatorControlTest, TheExitStillSavesARegistryOnlyTheMonitorWrote) {
  Ask({.verb = ControlVerb::kAdd, .ids = {"D"}, .options = {.port = "84", .source = Folder("d")}});
  monitor_->Exit("on a signal to end");
  EXPECT_EQ(LoadSites(paths_).size(), 4u);
  EXPECT_FALSE(Logged("registry kept"));
}

TEST_F(OperatorControlTest, CleanStartsAJobThatTheLogReportsByTheOperator) {
  EXPECT_EQ(Ask({.verb = ControlVerb::kClean, .global = true}).exit_code, kExitOk);
  ControlAnswer busy = Ask({.verb = ControlVerb::kClean, .global = true});
  EXPECT_EQ(busy.exit_code, kExitFailed) << "one job at a time";
  EXPECT_EQ(Ask({.verb = ControlVerb::kClean, .ids = {"A"}}).exit_code, kExitOk);
  workers_.RunAll();
  window_.RunPending();
  EXPECT_TRUE(Logged("cleaning global: by the operator, 0 files and 0 folders removed"));
  EXPECT_TRUE(Logged("cleaning A (Alpha): by the operator, "));
}

TEST_F(OperatorControlTest, RequestsOfTheWrongShapeAreRefused) {
  struct Case {
    ControlRequest request;
    std::string problem;
  };
  const Case cases[] = {
      {{.verb = ControlVerb::kAdd}, "add takes one id"},
      {{.verb = ControlVerb::kAdd, .ids = {"D"}}, "add needs --port and --source"},
      {{.verb = ControlVerb::kRemove, .ids = {"A", "B"}}, "remove takes one id"},
      {{.verb = ControlVerb::kStart}, "start takes ids or --all"},
      {{.verb = ControlVerb::kStop, .ids = {"A"}, .all = true}, "stop takes ids or --all"},
      {{.verb = ControlVerb::kClean}, "clean takes one id or global"},
      {{.verb = ControlVerb::kReload, .ids = {"A"}}, "reload takes nothing"},
  };
  for (const Case& c : cases) {
    ControlAnswer answer = Ask(c.request);
    EXPECT_EQ(answer.exit_code, kExitUsage);
    EXPECT_EQ(Texts(answer), std::vector<std::string>{"! " + c.problem});
  }
  EXPECT_TRUE(Runs("A"));
}

// Over the socket: the request runs on the window thread (here, the test's).
TEST_F(OperatorControlTest, TheControlSocketHandsRequestsToTheWindowThread) {
  ASSERT_TRUE(monitor_->control_serving());
  auto exchange = std::async(std::launch::async, [this] {
    return platform::ExchangeLocal(paths_.ControlSocket(),
                                   EncodeRequest({.verb = ControlVerb::kStop, .ids = {"A"}}),
                                   kMaxControlAnswer, kControlClientTimeoutMs);
  });
  ASSERT_TRUE(
      zelmor::testing::Eventually(kControlClientTimeoutMs, [&] { return window_.Pending() > 0; }));
  EXPECT_EQ(window_.RunPending(), 1);
  platform::LocalAnswer answer = exchange.get();
  ASSERT_EQ(answer.outcome, platform::LocalAnswer::Outcome::kAnswered);
  std::optional<ControlAnswer> decoded = DecodeAnswer(answer.answer);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Texts(*decoded), std::vector<std::string>{"stopped A"});
  EXPECT_FALSE(Runs("A"));

  // A request waiting when the monitor ends is told so; the socket goes.
  auto late = std::async(std::launch::async, [this] {
    return platform::ExchangeLocal(paths_.ControlSocket(),
                                   EncodeRequest({.verb = ControlVerb::kStatus}),
                                   kMaxControlAnswer, kControlClientTimeoutMs);
  });
  ASSERT_TRUE(
      zelmor::testing::Eventually(kControlClientTimeoutMs, [&] { return window_.Pending() > 0; }));
  monitor_->Exit("on a signal to end");
  decoded = DecodeAnswer(late.get().answer);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Texts(*decoded), std::vector<std::string>{"! the monitor is ending"});
  EXPECT_EQ(window_.RunPending(), 1) << "the request posted before the end";
  EXPECT_FALSE(platform::PathExists(paths_.ControlSocket()));
}

TEST(ControlLine, OnlyTheMonitorsAccountAndRootMayAskAndOnlyInTheProtocol) {
  int calls = 0;
  auto run = [&calls](const ControlRequest&) -> std::optional<ControlAnswer> {
    ++calls;
    ControlAnswer answer;
    answer.Say("done");
    return answer;
  };
  std::string request = EncodeRequest({.verb = ControlVerb::kReload});
  request.pop_back();
  int self = static_cast<int>(platform::EffectiveAccount());
  int other = self == 65534 ? 65533 : 65534;

  auto refused = DecodeAnswer(AnswerControlLine(request, {.pid = 1, .uid = other}, run));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_code, kExitNotAllowed);
  EXPECT_TRUE(refused->messages.front().text.starts_with("only "));
  EXPECT_EQ(calls, 0);

  for (int uid : {self, 0}) {
    auto answered = DecodeAnswer(AnswerControlLine(request, {.pid = 1, .uid = uid}, run));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->exit_code, kExitOk);
  }
  EXPECT_EQ(calls, 2);

  auto garbage = DecodeAnswer(AnswerControlLine("GET / HTTP/1.1", {.pid = 1, .uid = self}, run));
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->exit_code, kExitUsage);
  EXPECT_EQ(calls, 2);

  auto late = DecodeAnswer(AnswerControlLine(request, {.pid = 1, .uid = self},
                                             [](const ControlRequest&) { return std::nullopt; }));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->exit_code, kExitFailed);
}

}  // namespace
}  // namespace zelmor::monitor
