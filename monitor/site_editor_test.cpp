#include "monitor/site_editor.h"

#include <gtest/gtest.h>

#include <string>

#include "monitor/main_panel.h"
#include "monitor/registry.h"
#include "monitor/test_fakes.h"
#include "monitor/texts.h"
#include "platform/files/files.h"
#include "platform/formats/ini_profile.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

using platform::MessageAnswer;
using testing::ScriptedDialogs;

class SiteEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WriteFile(paths_.HostControlTemplate(), "[Control]\r\n");
    platform::CreateDirectory(dir_.File("WebsiteSettings"));
    platform::WriteFile(paths_.WelcomePage(), "welcome");
    sites_ = {
        {.id = "A", .name = "NA", .port = 81, .source = dir_.File("a")},
        {.id = "SHOP", .name = "Shop", .port = 82, .source = "", .status = SiteStatus::kFault}};
    editor_.sites_changed = [this] { ++changes_; };
  }
  void OpenOn(int row) {
    edited_row_ = row;
    ASSERT_TRUE(editor_.Open());
  }
  std::string Registry() { return platform::ReadFile(paths_.WebList()).value_or("<none>"); }
  void PutLibs(std::vector<std::string> names) {
    platform::CreateDirectory(paths_.LibsFolder());
    for (const std::string& name : names)
      platform::WriteFile(paths_.LibsFolder() + "/" + name, name);
  }

  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{dir_.path()};
  SiteTable sites_;
  int edited_row_ = -1;
  int changes_ = 0;
  ScriptedDialogs dialogs_;
  SiteEditor editor_{paths_, sites_, edited_row_, dialogs_};
};

TEST_F(SiteEditorTest, OpensOnTheEditedRowOnly) {
  EXPECT_FALSE(editor_.Open());
  EXPECT_TRUE(editor_.closed());
  OpenOn(1);
  EXPECT_EQ(editor_.caption(), std::string(text::kEditorCaptionPrefix) + "Shop (SHOP)");
  EXPECT_EQ(editor_.fields, (SiteFields{"SHOP", "Shop", "82", false, ""}));
  EXPECT_FALSE(editor_.closed());
  editor_.Cancel();
  EXPECT_TRUE(editor_.closed());
  EXPECT_EQ(edited_row_, -1);
  EXPECT_EQ(changes_, 0);
}

TEST_F(SiteEditorTest, ValidationRefusesInOrderAndFocusesTheField) {
  // clang-format off
  struct Case { const char* name; SiteFields fields; std::string_view title; EditorField focus; };
  const Case cases[] = {
      {"empty id", {"", "n", "80", false, "/s"}, text::kIdEmptyTitle, EditorField::kId},
      {"empty id before a bad port", {"", "n", "99999", false, "/s"}, text::kIdEmptyTitle, EditorField::kId},
      {"port 32768", {"B", "n", "32768", false, "/s"}, text::kPortInvalidTitle, EditorField::kPort},
      {"port 0 with AutoRun", {"B", "n", "0", true, "/s"}, text::kPortZeroAutoRunTitle, EditorField::kAutoRun},
      {"empty port is 0, with AutoRun", {"B", "n", "", true, "/s"}, text::kPortZeroAutoRunTitle, EditorField::kAutoRun},
      {"id with a comma", {"B,C", "n", "80", false, "/s"}, text::kUncleanTitle, EditorField::kId},
      {"id with [", {"[B", "n", "80", false, "/s"}, text::kUncleanTitle, EditorField::kId},
      {"id with ]", {"B]", "n", "80", false, "/s"}, text::kUncleanTitle, EditorField::kId},
      {"id with a slash", {"a/b", "n", "80", false, "/s"}, text::kUncleanTitle, EditorField::kId},
      {"id ..", {"..", "n", "80", false, "/s"}, text::kUncleanTitle, EditorField::kId},
      {"name with a quote", {"B", "n\"", "80", false, "/s"}, text::kUncleanTitle, EditorField::kName},
      {"name with a tab", {"B", "n\t", "80", false, "/s"}, text::kUncleanTitle, EditorField::kName},
      {"path with a line feed", {"B", "n", "80", false, "/s\n"}, text::kUncleanTitle, EditorField::kSource},
      {"an id of another site, other case", {"shop", "n", "80", false, "/s"}, text::kIdTakenTitle, EditorField::kId},
  };
  // clang-format on
  for (const Case& c : cases) {
    for (bool create : {true, false}) {
      OpenOn(0);
      dialogs_.shown.clear();
      editor_.fields = c.fields;
      if (create) {
        editor_.Create();
      } else {
        editor_.Save();
      }
      ASSERT_EQ(dialogs_.shown.size(), 1u) << c.name;
      EXPECT_EQ(dialogs_.shown[0].title, c.title) << c.name;
      EXPECT_EQ(dialogs_.shown[0].icon, platform::MessageIcon::kInformation) << c.name;
      EXPECT_EQ(editor_.focus(), c.focus) << c.name;
      EXPECT_FALSE(editor_.closed()) << c.name;
    }
  }
  EXPECT_EQ(sites_.size(), 2u);
  EXPECT_EQ(Registry(), "<none>") << "nothing written";
  EXPECT_EQ(changes_, 0);
}

TEST_F(SiteEditorTest, TheTakenIdMessageNamesTheSiteThatHasIt) {
  OpenOn(0);
  editor_.fields = {"shop", "n", "80", false, ""};
  editor_.Save();
  EXPECT_EQ(dialogs_.shown.at(0).text,
            std::string(text::kIdTakenPrefix) + "Shop (SHOP)" + std::string(text::kIdTakenSuffix));
  // The site's own id (in any case) is no obstacle to saving it.
  OpenOn(1);
  editor_.fields = {"shop", "Shop", "80", false, ""};
  editor_.Save();
  EXPECT_TRUE(editor_.closed());
  EXPECT_EQ(sites_[1].id, "shop");
}

TEST_F(SiteEditorTest, APortAnotherSiteHasIsRefusedAndNamesThatSite) {
  // clang-format off
  struct Case { const char* name; int row; bool create; const char* port; bool refused; };
  const Case cases[] = {
      {"create on SHOP's port", 0, true, "82", true},
      {"create on SHOP's port written 082", 0, true, "082", true},
      {"save A on SHOP's port", 0, false, "82", true},
      {"save SHOP on its own port", 1, false, "82", false},
      {"create on a free port", 0, true, "8090", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SetUp();
    dialogs_.shown.clear();
    OpenOn(c.row);
    editor_.fields = {c.create ? "NEW" : sites_[static_cast<size_t>(c.row)].id, "n", c.port, false,
                      dir_.File("p")};
    size_t before = sites_.size();
    if (c.create) {
      editor_.Create();
    } else {
      editor_.Save();
    }
    EXPECT_EQ(editor_.closed(), !c.refused) << c.name;
    if (!c.refused) continue;
    EXPECT_EQ(sites_.size(), before) << c.name;
    EXPECT_EQ(editor_.focus(), EditorField::kPort) << c.name;
    ASSERT_EQ(dialogs_.shown.size(), 1u) << c.name;
    EXPECT_EQ(dialogs_.shown[0].title, text::kPortInvalidTitle) << c.name;
    EXPECT_EQ(dialogs_.shown[0].text, std::string(text::kPortTakenPrefix) + "82" +
                                          std::string(text::kPortTakenMiddle) + "Shop (SHOP)" +
                                          std::string(text::kPortTakenSuffix))
        << c.name;
    EXPECT_EQ(dialogs_.shown[0].icon, platform::MessageIcon::kInformation) << c.name;
    EXPECT_EQ(Registry(), "<none>") << c.name;
  }
}

TEST_F(SiteEditorTest, PortZeroMayRepeat) {
  for (const char* id : {"Z1", "Z2", "Z3"}) {
    OpenOn(0);
    editor_.fields = {id, "z", "0", false, ""};
    editor_.Create();
    EXPECT_TRUE(editor_.closed()) << id;
  }
  EXPECT_EQ(sites_.size(), 5u);
}

TEST_F(SiteEditorTest, ANewSiteGetsTheHandlerRegistriesOfTheMonitorDirectory) {
  platform::WriteFile(paths_.File("RunDll.xml"), "<Main>run</Main>");
  OpenOn(0);
  editor_.fields = {"NEW", "n", "8090", false, dir_.File("n")};
  editor_.Create();
  EXPECT_EQ(platform::ReadFile(dir_.File("Pool/NEW/RunDll.xml")), "<Main>run</Main>");
  EXPECT_FALSE(platform::PathExists(dir_.File("Pool/NEW/ApiDll.xml"))) << "no template, no copy";
  EXPECT_EQ(platform::ReadFile(dir_.File("Pool/NEW/HostControl.ini")), "[Control]\r\n");
}

TEST_F(SiteEditorTest, PortLimitsAndAnEmptyPort) {
  // clang-format off
  struct Case { std::string port; bool saved; int stored; };
  const Case cases[] = {{"32767", true, 32767}, {"32768", false, 0}, {"0", true, 0}, {"", true, 0}, {"00080", true, 80}};
  // clang-format on
  for (const Case& c : cases) {
    OpenOn(1);
    editor_.fields.port = c.port;
    editor_.Save();
    EXPECT_EQ(editor_.closed(), c.saved) << c.port;
    if (c.saved) {
      EXPECT_EQ(sites_[1].port, c.stored) << c.port;
    }
  }
}

TEST_F(SiteEditorTest, CreatePreparesTheSiteAndAppendsIt) {
  std::string site = dir_.File("new site");
  OpenOn(0);
  editor_.fields = {"NEW", "New, with comma", "8081", true, site};
  editor_.Create();
  EXPECT_TRUE(editor_.closed());
  EXPECT_TRUE(dialogs_.shown.empty());
  ASSERT_EQ(sites_.size(), 3u);
  const SiteRecord& added = sites_[2];
  EXPECT_EQ(added.id, "NEW");
  EXPECT_EQ(added.name, "New, with comma");
  EXPECT_EQ(added.port, 8081);
  EXPECT_TRUE(added.auto_run);
  EXPECT_EQ(added.clean_state, kCleanExcluded);
  EXPECT_EQ(added.status, SiteStatus::kClosed);
  EXPECT_EQ(sites_[0].name, "NA") << "the edited site is not changed";
  EXPECT_EQ(platform::ReadFile(dir_.File("Pool/NEW/HostControl.ini")), "[Control]\r\n");
  EXPECT_EQ(platform::ReadFile(site + "/index.html"), "welcome");
  EXPECT_NE(Registry().find("Run=\"A,SHOP,NEW,\""), std::string::npos);
  EXPECT_EQ(changes_, 1);

  // A folder that has an index page keeps it.
  std::string existing = dir_.File("existing");
  platform::CreateDirectory(existing);
  platform::WriteFile(existing + "/index.html", "mine");
  OpenOn(0);
  editor_.fields = {"OTHER", "o", "0", false, existing};
  editor_.Create();
  EXPECT_EQ(platform::ReadFile(existing + "/index.html"), "mine");

  // No folder, no welcome page anywhere.
  OpenOn(0);
  editor_.fields = {"NOPATH", "o", "0", false, ""};
  editor_.Create();
  EXPECT_TRUE(editor_.closed());
  EXPECT_FALSE(platform::PathExists("/index.html") &&
               platform::ReadFile("/index.html") == std::optional<std::string>("welcome"));
}

TEST_F(SiteEditorTest, SaveChangesTheEditedSiteAndClosesIt) {
  std::string site = dir_.File("shop");
  OpenOn(1);
  editor_.fields = {"SHOP2", "Shop 2", "8082", false, site};
  editor_.Save();
  EXPECT_TRUE(editor_.closed());
  EXPECT_EQ(sites_[1].id, "SHOP2");
  EXPECT_EQ(sites_[1].source, site);
  EXPECT_EQ(sites_[1].status, SiteStatus::kClosed) << "even a fault becomes closed";
  EXPECT_EQ(RowOf(sites_[1]).port, "8082");
  // The old path was empty and the new one has no index page.
  EXPECT_EQ(platform::ReadFile(site + "/index.html"), "welcome");
  EXPECT_NE(Registry().find("Run=\"A,SHOP2,\""), std::string::npos);
}

TEST_F(SiteEditorTest, ThePortCellShowsTheFieldTextAfterCreateAndSave) {
  OpenOn(0);
  editor_.fields = {"NEW", "n", "080", false, dir_.File("n")};
  editor_.Create();
  ASSERT_EQ(sites_.size(), 3u);
  EXPECT_EQ(sites_[2].port, 80);
  EXPECT_EQ(RowOf(sites_[2]).port, "080");
  OpenOn(1);
  editor_.fields = {"SHOP", "s", "", false, dir_.File("s")};
  editor_.Save();
  EXPECT_EQ(RowOf(sites_[1]).port, "0") << "an empty field is saved as 0";
  OpenOn(1);
  editor_.fields = {"SHOP", "s", "00443", false, dir_.File("s")};
  editor_.Save();
  EXPECT_EQ(RowOf(sites_[1]).port, "00443");
  EXPECT_NE(Registry().find("Port=443"), std::string::npos) << "the registry keeps the number";
}

TEST_F(SiteEditorTest, TheLibsOfferComesWithANewPathAndOnlyWhenThereAreLibs) {
  std::string site = dir_.File("b");
  // No libs folder: nothing is asked.
  OpenOn(0);
  editor_.fields.source = site;
  editor_.Save();
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_FALSE(platform::PathExists(site + "/index.html")) << "the old path was not empty";

  PutLibs({"a.js", "b.css"});
  // The same path again: nothing is asked.
  OpenOn(0);
  editor_.Save();
  EXPECT_TRUE(dialogs_.shown.empty());

  // A new path: asked twice, then copied into a new hidden libs folder.
  std::string other = dir_.File("c");
  OpenOn(0);
  editor_.fields.source = other;
  dialogs_.answers = {MessageAnswer::kYes, MessageAnswer::kOk};
  editor_.Save();
  ASSERT_EQ(dialogs_.shown.size(), 2u);
  EXPECT_EQ(dialogs_.shown[0].title, text::kLibsQuestionTitle);
  EXPECT_EQ(dialogs_.shown[0].buttons, platform::MessageButtons::kYesNo);
  EXPECT_EQ(dialogs_.shown[1], (platform::MessageRequest{
                                   .title = std::string(text::kLibsListTitle),
                                   .text = std::string(text::kLibsListFrom) + paths_.LibsFolder() +
                                           std::string(text::kLibsListTo) + other + "/libs" +
                                           std::string(text::kLibsListEnd) + "\r\na.js\r\nb.css",
                                   .buttons = platform::MessageButtons::kOkCancel}));
  EXPECT_EQ(platform::ReadFile(other + "/libs/b.css"), "b.css");
  EXPECT_EQ(platform::GetAttributes(other + "/libs").value_or(0) & 2, 2);

  // Either refusal stops the copy.
  for (MessageAnswer refusal : {MessageAnswer::kNo, MessageAnswer::kCancel}) {
    std::string third = dir_.File(refusal == MessageAnswer::kNo ? "d" : "e");
    OpenOn(0);
    editor_.fields.source = third;
    dialogs_.answers = {refusal == MessageAnswer::kNo ? MessageAnswer::kNo : MessageAnswer::kYes,
                        MessageAnswer::kCancel};
    editor_.Save();
    EXPECT_FALSE(platform::PathExists(third + "/libs"));
  }
}

TEST_F(SiteEditorTest, DeleteAsksAndTheLastSiteLeavesTheDefault) {
  SaveSiteRegistry(paths_, sites_);
  OpenOn(0);
  dialogs_.answers = {MessageAnswer::kCancel};
  editor_.Delete();
  EXPECT_FALSE(editor_.closed());
  EXPECT_EQ(sites_.size(), 2u);
  EXPECT_EQ(dialogs_.shown[0],
            (platform::MessageRequest{.title = std::string(text::kDeleteTitle),
                                      .text = std::string(text::kDeletePrefix) + "NA (A)" +
                                              std::string(text::kDeleteSuffix),
                                      .icon = platform::MessageIcon::kQuestion,
                                      .buttons = platform::MessageButtons::kOkCancel,
                                      .default_answer = MessageAnswer::kCancel}));
  for (int i = 0; i < 2; ++i) {
    OpenOn(0);
    dialogs_.answers = {MessageAnswer::kOk};
    editor_.Delete();
    EXPECT_TRUE(editor_.closed());
  }
  ASSERT_EQ(sites_.size(), 1u);
  EXPECT_EQ(sites_[0].id, "WEBSRV01");
  EXPECT_NE(Registry().find("Run=\"WEBSRV01,\""), std::string::npos);
  EXPECT_NE(Registry().find("[A]"), std::string::npos) << "a deleted site's section stays";
}

TEST_F(SiteEditorTest, BrowseTakesTheFolderWithoutATrailingSlash) {
  OpenOn(0);
  // clang-format off
  struct Case { std::optional<std::string> chosen; std::string path; };
  const Case cases[] = {{"/srv/www/", "/srv/www"}, {"/srv/x", "/srv/x"}, {"/", "/"}, {std::nullopt, "/"}};
  // clang-format on
  for (const Case& c : cases) {
    dialogs_.folders.push_back(c.chosen);
    editor_.Browse();
    EXPECT_EQ(editor_.fields.source, c.path);
  }
  EXPECT_EQ(dialogs_.prompts[0], text::kBrowsePrompt);
}

}  // namespace
}  // namespace zelmor::monitor
