#include "monitor/site_commands.h"

#include <gtest/gtest.h>

#include "monitor/registry.h"
#include "monitor/test_fakes.h"
#include "monitor/texts.h"
#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

// A monitor directory with the templates a new site gets, two sites, and
// the log the commands write to.
class SiteCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HostControl.ini", "RunDll.xml", "ApiDll.xml"})
      platform::WriteFile(paths_.File(name), std::string("template ") + name);
    platform::CreateDirectory(dir_.File("WebsiteSettings"));
    platform::WriteFile(paths_.WelcomePage(), "welcome");
    // A libs folder: the editor would ask; a command declines.
    platform::CreateDirectory(paths_.LibsFolder());
    platform::WriteFile(paths_.LibsFolder() + "/folder.css", "css");
    for (const char* name : {"a", "new"}) platform::CreateDirectory(dir_.File(name));
    sites_ = {{.id = "A", .name = "Alpha", .port = 8081, .source = dir_.File("a"),
               .auto_run = true, .status = SiteStatus::kRunning}};
    SaveSiteRegistry(paths_, sites_);
    registry_ = Registry();
  }
  std::string Registry() { return platform::ReadFile(paths_.WebList()).value_or("<none>"); }
  std::string Log() {
    std::string text;
    for (const std::string& name :
         platform::ListDirectory(paths_.MonitorLog(), "*.txt", platform::EntryKind::kFiles))
      text += platform::ReadFile(paths_.MonitorLog() + "/" + name).value_or("");
    return text;
  }

  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{dir_.path()};
  testing::FakeClock clock_;
  testing::FakeTimers timers_;
  SupervisionLog log_{paths_, clock_, timers_};
  SiteTable sites_;
  std::string registry_;
};

TEST_F(SiteCommandsTest, AddMakesTheSiteAsTheEditorDoesAndSaysSo) {
  std::string refusal =
      AddSite(paths_, sites_, "NEW", {.name = "New", .port = "8082", .source = dir_.File("new")},
              log_);
  ASSERT_EQ(refusal, "");
  ASSERT_EQ(sites_.size(), 2u);
  EXPECT_EQ(sites_[1].id, "NEW");
  EXPECT_EQ(sites_[1].port, 8082);
  EXPECT_FALSE(sites_[1].auto_run);
  EXPECT_EQ(LoadSites(paths_).size(), 2u) << "saved";
  for (const char* name : {"HostControl.ini", "RunDll.xml", "ApiDll.xml"})
    EXPECT_EQ(platform::ReadFile(paths_.InstanceFolder("NEW") + "/" + name),
              std::string("template ") + name);
  EXPECT_EQ(platform::ReadFile(dir_.File("new/index.html")), "welcome");
  EXPECT_FALSE(platform::PathExists(dir_.File("new/libs"))) << "the libs question is declined";
  EXPECT_EQ(Log(), "2024-03-07 05:09:00 site added NEW (New): by the operator, port 8082, folder " +
                       dir_.File("new") + ", autorun off\n");
}

TEST_F(SiteCommandsTest, EveryRefusalSaysWhyAndWritesNothing) {
  struct Case {
    const char* name;
    std::string id;
    SiteOptions options;
    std::string refusal;
  };
  std::string folder = dir_.File("new");
  std::string port_text = std::string(text::kPortInvalidTitle) + ": ";
  const Case cases[] = {
      {"an id too long", "TOOLONGID", {.port = "80", .source = folder},
       "the id is longer than 8 bytes"},
      {"a name too long", "B", {.name = std::string(33, 'n'), .port = "80", .source = folder},
       "the name is longer than 32 bytes"},
      {"a port with more than digits", "B", {.port = "80x83", .source = folder},
       "the port is a number of at most 5 digits, not \"80x83\""},
      {"a port of six digits", "B", {.port = "000080", .source = folder},
       "the port is a number of at most 5 digits, not \"000080\""},
      {"a folder that does not exist", "B", {.port = "80", .source = dir_.File("gone")},
       "the folder " + dir_.File("gone") + " does not exist"},
      {"the editor's port range", "B", {.port = "32768", .source = folder},
       port_text + std::string(text::kPortInvalidText)},
      {"one port per site", "B", {.port = "8081", .source = folder},
       port_text + std::string(text::kPortTakenPrefix) + "8081" +
           std::string(text::kPortTakenMiddle) + "Alpha (A)" + std::string(text::kPortTakenSuffix)},
      {"an id taken without regard to case", "a", {.port = "80", .source = folder},
       std::string(text::kIdTakenTitle) + ": " + std::string(text::kIdTakenPrefix) + "Alpha (A)" +
           std::string(text::kIdTakenSuffix)},
      {"autorun with port 0", "B", {.port = "0", .source = folder, .auto_run = true},
       std::string(text::kPortZeroAutoRunTitle) + ": " + std::string(text::kPortZeroAutoRunText)},
      {"an id that cannot name a folder", "a/b", {.port = "80", .source = folder},
       std::string(text::kUncleanTitle) + ": " + std::string(text::kUncleanText)},
      {"a name the registry cannot keep", "B", {.name = "a\"b", .port = "80", .source = folder},
       std::string(text::kUncleanTitle) + ": " + std::string(text::kUncleanText)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddSite(paths_, sites_, c.id, c.options, log_), c.refusal) << c.name;
    EXPECT_EQ(sites_.size(), 1u) << c.name;
    EXPECT_EQ(Registry(), registry_) << c.name;
  }
  EXPECT_FALSE(platform::PathExists(paths_.Pool())) << "no instance folder";
  EXPECT_FALSE(platform::PathExists(dir_.File("new/index.html")));
  EXPECT_FALSE(platform::PathExists(dir_.File("gone")));
  EXPECT_EQ(Log(), "");

  // set refuses the same way, and leaves the site as it was.
  EXPECT_EQ(ChangeSite(paths_, sites_, 0, {.source = dir_.File("gone")}, log_),
            "the folder " + dir_.File("gone") + " does not exist");
  EXPECT_EQ(ChangeSite(paths_, sites_, 0, {.port = "0"}, log_),
            std::string(text::kPortZeroAutoRunTitle) + ": " +
                std::string(text::kPortZeroAutoRunText));
  EXPECT_EQ(sites_[0].status, SiteStatus::kRunning);
  EXPECT_EQ(Registry(), registry_);
}

TEST_F(SiteCommandsTest, SetChangesWhatIsGivenAndKeepsTheRest) {
  ASSERT_EQ(ChangeSite(paths_, sites_, 0, {.port = "8090", .auto_run = false}, log_), "");
  EXPECT_EQ(sites_[0].name, "Alpha");
  EXPECT_EQ(sites_[0].port, 8090);
  EXPECT_EQ(sites_[0].source, dir_.File("a"));
  EXPECT_FALSE(sites_[0].auto_run);
  EXPECT_EQ(sites_[0].status, SiteStatus::kClosed) << "as a save in the editor";
  EXPECT_EQ(LoadSites(paths_)[0].port, 8090);
  EXPECT_NE(Log().find("site changed A (Alpha): by the operator, port 8090, folder " +
                       dir_.File("a") + ", autorun off\n"),
            std::string::npos)
      << Log();
}

TEST_F(SiteCommandsTest, RemovingTheLastSiteLeavesTheDefaultOne) {
  ASSERT_EQ(RemoveSite(paths_, sites_, 0, log_), "");
  ASSERT_EQ(sites_.size(), 1u);
  EXPECT_EQ(sites_[0].id, "WEBSRV01");
  EXPECT_EQ(LoadSites(paths_)[0].id, "WEBSRV01");
  EXPECT_NE(Log().find("site removed A (Alpha): by the operator\n"), std::string::npos) << Log();
}

}  // namespace
}  // namespace zelmor::monitor
