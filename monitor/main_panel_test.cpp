#include "monitor/main_panel.h"

#include <gtest/gtest.h>

#include <string>

#include "monitor/registry.h"
#include "monitor/test_fakes.h"
#include "monitor/texts.h"
#include "platform/files/files.h"
#include "platform/files/real_path.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

using platform::MessageAnswer;
using testing::FakeClock;
using testing::FakeProcesses;
using testing::FakeTimers;
using testing::RecordedWindows;
using testing::ScriptedDialogs;

class MainPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WriteFile(paths_.WebsiteProgram(), "program");
    platform::CreateDirectory(dir_.path() + "/autostart");
    platform::CreateDirectory(dir_.path() + "/user");
    sites_ = {{.id = "A", .name = "NA", .port = 81, .source = "/a"},
              {.id = "B", .name = "NB", .port = 82, .source = "/b"},
              {.id = "C", .name = "NC", .port = 0, .source = "/c"}};
  }
  std::string Entry(const std::string& folder) {
    return dir_.path() + "/" + folder + "/" + AutostartEntryName();
  }

  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{platform::RealPath(dir_.path()).value_or("")};
  std::vector<std::string> addresses_ = {"192.168.1.5", "10.0.0.2", "127.0.0.1"};
  MonitorEnvironment environment_{paths_.directory() + "/monitor",
                                  {dir_.path() + "/autostart", dir_.path() + "/user"},
                                  [this] { return addresses_; }};
  SiteTable sites_;
  int edited_row_ = -1;
  FakeProcesses processes_;
  FakeClock clock_;
  FakeTimers timers_;
  ScriptedDialogs dialogs_;
  RecordedWindows windows_;
  InstanceControl instances_{paths_, processes_, clock_, timers_};
  MainPanel panel_{paths_, environment_, sites_, edited_row_, instances_, dialogs_, windows_};
};

TEST_F(MainPanelTest, StartLaunchesTheSelectedSitesThatDoNotRun) {
  sites_[1].status = SiteStatus::kRunning;
  panel_.StartSelected({0, 1, 2});
  EXPECT_EQ(sites_[0].status, SiteStatus::kRunning);
  EXPECT_EQ(sites_[1].status, SiteStatus::kRunning);
  EXPECT_EQ(sites_[2].status, SiteStatus::kFault) << "port 0";
  ASSERT_EQ(processes_.started.size(), 1u);
  EXPECT_EQ(processes_.started[0].argv.back(), "1");
  EXPECT_TRUE(dialogs_.shown.empty()) << "running sites are skipped silently among several";

  panel_.StartSelected({1});
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0],
            (platform::MessageRequest{.title = std::string(text::kAlreadyRunningTitle),
                                      .text = "NB (B)" + std::string(text::kAlreadyRunningText),
                                      .icon = platform::MessageIcon::kInformation}));
  EXPECT_EQ(processes_.started.size(), 1u);
}

TEST_F(MainPanelTest, StopClosesTheSelectedSitesWhateverTheyWere) {
  sites_[0].status = SiteStatus::kFault;
  sites_[1].status = SiteStatus::kRunning;
  int pid = processes_.Add(paths_.InstanceImage("B"));
  panel_.StopSelected({0, 1});
  EXPECT_EQ(sites_[0].status, SiteStatus::kClosed);
  EXPECT_EQ(sites_[1].status, SiteStatus::kClosed);
  EXPECT_EQ(processes_.terminated, std::vector<int>{pid});
}

TEST_F(MainPanelTest, TheEditorOpensOnOneSiteThatIsNotRunning) {
  // clang-format off
  struct Case { const char* name; std::vector<int> rows; SiteStatus status; std::optional<MessageAnswer> answer; bool opens; std::string title; };
  const Case cases[] = {
      {"nothing selected", {}, SiteStatus::kClosed, std::nullopt, false, ""},
      {"two selected", {0, 1}, SiteStatus::kClosed, std::nullopt, false, std::string(text::kOneAtATimeTitle)},
      {"one fault", {0}, SiteStatus::kFault, std::nullopt, true, ""},
      {"one running, No", {0}, SiteStatus::kRunning, MessageAnswer::kNo, false, std::string(text::kAlreadyRunningTitle)},
      {"one running, Yes", {0}, SiteStatus::kRunning, MessageAnswer::kYes, true, std::string(text::kAlreadyRunningTitle)},
  };
  // clang-format on
  for (const Case& c : cases) {
    edited_row_ = -1;
    dialogs_.shown.clear();
    sites_[0].status = c.status;
    if (c.answer) dialogs_.answers.push_back(*c.answer);
    EXPECT_EQ(panel_.BeginEdit(c.rows), c.opens) << c.name;
    EXPECT_EQ(edited_row_, c.opens ? c.rows[0] : -1) << c.name;
    ASSERT_EQ(dialogs_.shown.size(), c.title.empty() ? 0u : 1u) << c.name;
    if (!c.title.empty()) {
      EXPECT_EQ(dialogs_.shown[0].title, c.title) << c.name;
    }
    if (c.status == SiteStatus::kRunning) {
      EXPECT_EQ(dialogs_.shown[0].default_answer, MessageAnswer::kNo);
      EXPECT_EQ(dialogs_.shown[0].buttons, platform::MessageButtons::kYesNo);
      EXPECT_EQ(sites_[0].status, c.opens ? SiteStatus::kClosed : SiteStatus::kRunning) << c.name;
    }
  }
}

TEST_F(MainPanelTest, TheAddressDisplayStepsWhileTheWindowIsVisible) {
  panel_.Load();
  EXPECT_EQ(panel_.address_text(), "192.168.1.5");
  EXPECT_EQ(panel_.address_label(), "IP 0 / 0");
  windows_.visible = true;
  std::vector<std::string> labels;
  for (int pass = 0; pass < 4; ++pass) {
    panel_.RefreshAddressDisplay();
    labels.push_back(panel_.address_label() + " " + panel_.address_text());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"IP 1 / 3 192.168.1.5", "IP 2 / 3 10.0.0.2",
                                              "IP 3 / 3 127.0.0.1", "IP 1 / 3 192.168.1.5"}));
  windows_.visible = false;
  panel_.RefreshAddressDisplay();
  EXPECT_EQ(panel_.address_label(), "IP 1 / 3");

  windows_.visible = true;
  addresses_.clear();
  panel_.RefreshAddressDisplay();
  EXPECT_EQ(panel_.address_label(), "IP 0 / 0");
  EXPECT_EQ(panel_.address_text(), "");
  panel_.ShowLocalAddresses();
  EXPECT_EQ(dialogs_.shown.back().text,
            std::string(text::kAddressesHead) + std::string(text::kAddressesTail));
  addresses_ = {"10.0.0.2"};
  panel_.RefreshAddressDisplay();
  panel_.ShowLocalAddresses();
  EXPECT_EQ(dialogs_.shown.back(),
            (platform::MessageRequest{.title = std::string(text::kAddressesTitle),
                                      .text = std::string(text::kAddressesHead) + "10.0.0.2\r\n" +
                                              std::string(text::kAddressesTail)}));
}

TEST_F(MainPanelTest, TheCloseBoxHidesOnlyWhenTheTrayIconCanBringTheWindowBack) {
  // clang-format off
  struct Case { const char* name; bool icon_shown; bool tray_exists; const char* call;
                bool visible; };
  const Case cases[] = {
      {"icon in a tray: hidden", true, true, "hide", false},
      {"no tray: minimised", true, false, "minimize", true},
      {"icon removed: minimised", false, true, "minimize", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    windows_ = RecordedWindows();
    windows_.tray = c.icon_shown;
    windows_.tray_exists = c.tray_exists;
    windows_.ShowMainWindow();
    panel_.PutAway();
    EXPECT_EQ(windows_.calls.back(), c.call) << c.name;
    EXPECT_EQ(windows_.visible, c.visible) << c.name;
  }
}

TEST_F(MainPanelTest, AWindowHiddenInATrayThatGoesAwayIsShownMinimised) {
  windows_.tray = true;
  windows_.ShowMainWindow();
  panel_.PutAway();
  ASSERT_FALSE(windows_.visible);
  windows_.tray_exists = false;
  panel_.TrayChecked(false);
  EXPECT_TRUE(windows_.visible);
  EXPECT_TRUE(windows_.minimized);
  // A tray that comes back, or goes while the window is shown, changes nothing.
  windows_.calls.clear();
  panel_.TrayChecked(true);
  panel_.TrayChecked(false);
  EXPECT_TRUE(windows_.calls.empty());
}

TEST_F(MainPanelTest, TheVersionLineReadsBothRecordsAndLeavesAMissingHalfEmpty) {
  panel_.Load();
  EXPECT_EQ(panel_.version_line(), " (Version ) |  (Version )");
}

TEST_F(MainPanelTest, StartWithTheSystemWritesAndRemovesTheDesktopEntries) {
  platform::WriteFile(environment_.executable, "monitor program");
  panel_.SetAutoRunSys(true);
  EXPECT_EQ(ReadNumber(paths_.Websys(), "General", "AutoRunSys", ""), 1);
  auto entry = platform::ReadFile(Entry("autostart"));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=" + environment_.executable + "\n"), std::string::npos);

  platform::WriteFile(Entry("user"), "a user's entry of the same name");
  panel_.SetAutoRunSys(false);
  EXPECT_EQ(ReadNumber(paths_.Websys(), "General", "AutoRunSys", ""), 0);
  EXPECT_FALSE(platform::PathExists(Entry("autostart")));
  EXPECT_FALSE(platform::PathExists(Entry("user")));

  panel_.SetAutoRunSrv(true);
  EXPECT_EQ(ReadNumber(paths_.Websys(), "General", "AutoRunSrv", ""), 1);
}

}  // namespace
}  // namespace zelmor::monitor
