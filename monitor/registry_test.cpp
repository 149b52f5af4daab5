#include "monitor/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files/files.h"
#include "platform/formats/ini_profile.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

using namespace std::string_literals;

class RegistryTest : public ::testing::Test {
 protected:
  void WriteWebList(const std::string& bytes) { platform::WriteFile(paths_.WebList(), bytes); }
  void WriteWebsys(const std::string& bytes) { platform::WriteFile(paths_.Websys(), bytes); }

  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{dir_.path()};
};

// What LoadSites makes of a site, in a comparable form.
struct Loaded {
  std::string id, name;
  int port;
  std::string source;
  bool auto_run;
  int clean_state;
  bool operator==(const Loaded&) const = default;
};

std::vector<Loaded> Flatten(const SiteTable& sites) {
  std::vector<Loaded> flat;
  for (const SiteRecord& s : sites) {
    EXPECT_EQ(s.status, SiteStatus::kClosed);
    flat.push_back({s.id, s.name, s.port, s.source, s.auto_run, s.clean_state});
  }
  return flat;
}

TEST_F(RegistryTest, LoadsTheListedSitesWithTheirDefaults) {
  // clang-format off
  struct Case { const char* name; std::string weblist; std::string websys; std::vector<Loaded> sites; };
  const Case cases[] = {
      {"no file", "", "", {}},
      {"empty Run", "[List]\r\nRun=\"\"\r\n", "", {}},
      {"trailing comma adds no site", "[List]\r\nRun=\"A,B,\"\r\n", "",
       {{"A", "NoName", 0, "", false, 0}, {"B", "NoName", 0, "", false, 0}}},
      {"ids differing in case name one section",
       "[List]\r\nRun=shop\r\n[SHOP]\r\nName=\"Shop \xc9\xcc\xb5\xea\"\r\nPort=8080\r\nSource=\"/srv/shop\"\r\nAutoRun=1\r\n", "",
       {{"shop", "Shop \xc9\xcc\xb5\xea", 8080, "/srv/shop", true, 0}}},
      {"AutoRun yes is on, 0 and missing are off",
       "[List]\r\nRun=A,B,C\r\n[A]\r\nAutoRun=yes\r\n[B]\r\nAutoRun=0\r\n", "",
       {{"A", "NoName", 0, "", true, 0}, {"B", "NoName", 0, "", false, 0}, {"C", "NoName", 0, "", false, 0}}},
      {"DefaultLocalCleaning 0 without AutoCleaning",
       "[List]\r\nRun=A,B,\r\n[B]\r\nAutoCleaning=1\r\n", "[Cache]\r\nDefaultLocalCleaning=0\r\n",
       {{"A", "NoName", 0, "", false, -2}, {"B", "NoName", 0, "", false, 0}}},
      {"AutoCleaning 0 over the default", "[List]\r\nRun=A\r\n[A]\r\nAutoCleaning=0\r\n", "",
       {{"A", "NoName", 0, "", false, -2}}},
      {"an id listed twice and an empty piece count once",
       "[List]\r\nRun=A,,a,B\r\n", "",
       {{"A", "NoName", 0, "", false, 0}, {"B", "NoName", 0, "", false, 0}}},
      {"a port beyond int", "[List]\r\nRun=A\r\n[A]\r\nPort=99999999999\r\n", "",
       {{"A", "NoName", 2147483647, "", false, 0}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    platform::DeleteFile(paths_.WebList());
    platform::DeleteFile(paths_.Websys());
    if (!c.weblist.empty()) WriteWebList(c.weblist);
    if (!c.websys.empty()) WriteWebsys(c.websys);
    EXPECT_EQ(Flatten(LoadSites(paths_)), c.sites) << c.name;
  }
}

TEST_F(RegistryTest, SavesTheExactFormsAndKeepsOtherSections) {
  SiteTable sites = {DefaultSite()};
  SaveSiteRegistry(paths_, sites);
  EXPECT_EQ(platform::ReadFile(paths_.WebList()),
            "[WEBSRV01]\r\nName=\"NoName\"\r\nPort=0\r\nSource=\"\"\r\nAutoRun=0\r\n"
            "[List]\r\nRun=\"WEBSRV01,\"\r\n");

  // A deleted site's section (and its AutoCleaning) stays behind.
  platform::WriteProfileString(paths_.WebList(), "WEBSRV01", "AutoCleaning", "0");
  SiteRecord shop{.id = "SHOP",
                  .name = "\xc9\xcc\xb5\xea",  // "商店"
                  .port = 8080,
                  .source = "/srv/shop",
                  .auto_run = true};
  SaveSiteRegistry(paths_, {shop});
  EXPECT_EQ(platform::ReadFile(paths_.WebList()),
            "[WEBSRV01]\r\nName=\"NoName\"\r\nPort=0\r\nSource=\"\"\r\nAutoRun=0\r\n"
            "AutoCleaning=0\r\n[List]\r\nRun=\"SHOP,\"\r\n"
            "[SHOP]\r\nName=\"\xc9\xcc\xb5\xea\"\r\nPort=8080\r\nSource=\"/srv/shop\"\r\n"
            "AutoRun=1\r\n");
  SiteTable loaded = LoadSites(paths_);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, shop.name);
  EXPECT_EQ(loaded[0].source, shop.source);
}

TEST_F(RegistryTest, TheWholeRegistryIsReplacedInOneStep) {
  WriteWebList("[List]\r\nRun=A\r\n");
  SiteTable sites;
  for (const char* id : {"A", "B", "C"}) sites.push_back({.id = id, .name = id});
  SaveSiteRegistry(paths_, sites);
  // One rename: no temporary file is left and every key arrived.
  EXPECT_EQ(platform::ListDirectory(dir_.path(), "*", platform::EntryKind::kAny),
            std::vector<std::string>{"WebList.ini"});
  EXPECT_EQ(LoadSites(paths_).size(), 3u);
}

TEST_F(RegistryTest, CheckIntervalOutsideItsRangeIsFive) {
  // clang-format off
  struct Case { std::string value; int seconds; };
  const Case cases[] = {{"", 5}, {"0", 5}, {"1", 1}, {"3600", 3600}, {"3601", 5}, {"-3", 5}, {"12s", 12}, {"x", 5}};
  // clang-format on
  EXPECT_EQ(ReadCheckInterval(paths_), 5);
  for (const Case& c : cases) {
    WriteWebsys("[General]\r\nCheckInterval=" + c.value + "\r\n");
    EXPECT_EQ(ReadCheckInterval(paths_), c.seconds) << c.value;
  }
}

TEST_F(RegistryTest, FlagsAreOnAboveZero) {
  WriteWebsys("[General]\r\nA=1\r\nB=0\r\nC=yes\r\nD=2\r\nE=-1\r\n");
  // clang-format off
  struct Case { const char* key; const char* fallback; bool on; };
  const Case cases[] = {{"A", "0", true}, {"B", "1", false}, {"C", "1", false}, {"D", "0", true}, {"E", "1", false}, {"Missing", "1", true}, {"Missing", "0", false}};
  // clang-format on
  for (const Case& c : cases)
    EXPECT_EQ(ReadFlag(paths_.Websys(), "General", c.key, c.fallback), c.on) << c.key;
  WriteFlag(paths_.Websys(), "General", "A", false);
  EXPECT_EQ(platform::ReadProfileValue(paths_.Websys(), "General", "A"), "0");
}

}  // namespace
}  // namespace zelmor::monitor
