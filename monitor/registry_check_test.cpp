#include "monitor/registry_check.h"

#include <gtest/gtest.h>

#include "monitor/registry.h"
#include "platform/files/files.h"
#include "platform/files/real_path.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

class RegistryCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::CreateDirectory(dir_.File("a"));
    platform::CreateDirectory(dir_.File("b"));
  }
  // The problems of a registry, each "<line>: <message>".
  std::vector<std::string> Problems(const std::string& registry) {
    platform::WriteFile(paths_.WebList(), registry);
    std::vector<std::string> lines;
    for (const RegistryProblem& problem : CheckRegistry(paths_)) {
      EXPECT_EQ(problem.file, paths_.WebList());
      lines.push_back(std::to_string(problem.line) + ": " + problem.message);
    }
    return lines;
  }

  testing::TempDir dir_;
  MonitorPaths paths_{dir_.path()};
  std::string a_ = dir_.File("a");
  std::string b_ = dir_.File("b");
};

TEST_F(RegistryCheckTest, EachMistakeIsNamedWithItsLine) {
  struct Case {
    std::string name;
    std::string registry;
    std::vector<std::string> problems;
  };
  std::string a = "Source=" + a_ + "\r\n";
  std::string b = "Source=" + b_ + "\r\n";
  const Case cases[] = {
      {"a sound registry", "[List]\r\nRun=\"A,B,\"\r\n[A]\r\nPort=80\r\n" + a + "AutoRun=1\r\n" +
                               "[B]\r\nPort=0\r\nSource=\"\"\r\n",
       {}},
      {"a port text more than a number", "[List]\r\nRun=A\r\n[A]\r\nPort=80x83\r\n" + a,
       {"4: the port \"80x83\" read as 80: write the number alone"}},
      {"a port outside the range", "[List]\r\nRun=A,B\r\n[A]\r\nPort=65536\r\n" + a +
                                       "[B]\r\nPort=-1\r\n" + b,
       {"4: port 65536 is outside 1..65535 (0 is no port)",
        "7: port -1 is outside 1..65535 (0 is no port)"}},
      {"a port twice", "[List]\r\nRun=A,B\r\n[A]\r\nPort=8081\r\n" + a + "[B]\r\nPort=08081\r\n" + b,
       {"7: port 8081 is also the port of A (line 4): only one site can listen on it, this one "
        "is not started"}},
      {"a folder that does not exist",
       "[List]\r\nRun=A\r\n[A]\r\nPort=80\r\nSource=" + dir_.File("gone") + "\r\n",
       {"5: the folder " + dir_.File("gone") + " of A does not exist"}},
      {"no folder", "[List]\r\nRun=A\r\n[A]\r\nPort=80\r\n", {"3: A has no folder (Source): it cannot start"}},
      {"autorun without a port", "[List]\r\nRun=A\r\n[A]\r\nPort=0\r\n" + a + "AutoRun=yes\r\n",
       {"6: A starts automatically but has port 0: it never starts"}},
      {"ids the editor refuses", "[List]\r\nRun=\"TOOLONGID,..,A,,a\"\r\n[TOOLONGID]\r\nPort=0\r\n"
                                 "[A]\r\nPort=0\r\n",
       {"2: the id \"TOOLONGID\" is longer than 8 bytes",
        "2: the id \"..\" cannot name a site: no \", [ ] / \\ or TAB, and not . or ..",
        "2: Run holds an empty id between two commas",
        "2: Run names \"a\" again (ids are the same without regard to case): it is read once"}},
      {"a listed id without its section", "[List]\r\nRun=A\r\n",
       {"2: Run names \"A\" but there is no section [A]: the site has port 0 and no folder"}},
      {"a section twice", "[List]\r\nRun=A\r\n[A]\r\nPort=80\r\n" + a + "[a]\r\nPort=81\r\n",
       {"6: a second section [a] (line 3 has the first): nothing in it is read"}},
      {"names", "[List]\r\nRun=A\r\n[A]\r\nName=" + std::string(33, 'n') + "\r\nPort=0\r\n",
       {"4: the name of A is longer than 32 bytes"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Problems(c.registry), c.problems) << c.name;
}

TEST_F(RegistryCheckTest, AMissingRegistryHasNoProblem) {
  EXPECT_TRUE(CheckRegistry(paths_).empty());
}

TEST_F(RegistryCheckTest, TheRegistryReadsAsTheMonitorReadsIt) {
  // What the check says is what loading does.
  platform::WriteFile(paths_.WebList(), "[List]\r\nRun=A,B\r\n[A]\r\nPort=80x83\r\nSource=" + a_ +
                                            "\r\n[B]\r\nPort=80\r\nSource=" + b_ + "\r\n");
  SiteTable sites = LoadSites(paths_);
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].port, 80);
  EXPECT_EQ(PortTextNote("80x83"), "port \"80x83\" read as 80");
  EXPECT_EQ(StartRefusal(sites, 0), "");
  EXPECT_EQ(StartRefusal(sites, 1), "port 80 is also the port of NoName (A)");
}

TEST_F(RegistryCheckTest, StartIsRefusedOnlyForWhatCouldOnlyRunWrong) {
  struct Case {
    const char* name;
    SiteTable sites;
    std::string refusal;  // of the last site
  };
  const Case cases[] = {
      {"port 0 and no folder are the launch's", {{.id = "A", .port = 0}}, ""},
      {"the highest port", {{.id = "A", .port = 65535, .source = a_}}, ""},
      {"above it", {{.id = "A", .port = 65536, .source = a_}},
       "port 65536 is outside 1..65535 (0 is no port)"},
      {"below 0", {{.id = "A", .port = -80, .source = a_}}, "port -80 is outside 1..65535 (0 is no port)"},
      {"port 0 twice", {{.id = "A", .port = 0}, {.id = "B", .port = 0}}, ""},
      {"a port taken", {{.id = "A", .name = "Alpha", .port = 81, .source = a_},
                        {.id = "B", .port = 81, .source = b_}},
       "port 81 is also the port of Alpha (A)"},
      {"a missing folder", {{.id = "A", .port = 81, .source = dir_.File("gone")}},
       "the folder " + dir_.File("gone") + " does not exist"},
      {"a file for a folder", {{.id = "A", .port = 81, .source = dir_.Write("f", "x")}},
       "the folder " + dir_.File("f") + " does not exist"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StartRefusal(c.sites, c.sites.size() - 1), c.refusal) << c.name;
}

TEST_F(RegistryCheckTest, APortTextIsMoreThanANumberOnlyWithSomethingAfterIt) {
  for (const char* plain : {"", "80", "080", "+80", "-1", "0"}) EXPECT_EQ(PortTextNote(plain), "");
  EXPECT_EQ(PortTextNote("x"), "port \"x\" read as 0");
  EXPECT_EQ(PortTextNote("8080 # web"), "port \"8080 # web\" read as 8080");
}

}  // namespace
}  // namespace zelmor::monitor
