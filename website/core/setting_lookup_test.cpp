#include "website/core/setting_lookup.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor {
namespace {

struct LookupCase {
  const char* name;
  const char* instance_ini;  // nullptr: no file in the instance folder
  const char* server_ini;    // nullptr: no file in the server directory
  const char* section;
  const char* key;
  const char* expected;
};

TEST(SettingLookup, InstanceFolderFirstThenServerDirectoryThenFallback) {
  const LookupCase cases[] = {
      {"instance value wins", "[General]\nGzipMax=100\n", "[General]\nGzipMax=200\n", "General",
       "GzipMax", "100"},
      {"empty value does not fall back", "[General]\nGzipMax=\n", "[General]\nGzipMax=200\n",
       "General", "GzipMax", ""},
      {"missing key falls back to the server", "[General]\nOther=1\n", "[General]\nGzipMax=200\n",
       "General", "GzipMax", "200"},
      {"missing section falls back", "[Log]\nGzipMax=1\n", "[General]\nGzipMax=200\n", "General",
       "GzipMax", "200"},
      {"missing everywhere gives the fallback", nullptr, nullptr, "General", "GzipMax", "512"},
      {"names match without case", "[general]\ngzipmax=7\n", nullptr, "GENERAL", "GzipMax", "7"},
      {"quotes are removed", "[General]\nGzipMax=\" 9 \"\n", nullptr, "General", "GzipMax", " 9 "},
      {"empty key reads empty at once", "[General]\n=5\n", "[General]\nGzipMax=1\n", "General", "",
       ""},
  };
  for (const LookupCase& c : cases) {
    testing::TempDir instance, server;
    if (c.instance_ini) instance.Write("Global.ini", c.instance_ini);
    if (c.server_ini) server.Write("Global.ini", c.server_ini);
    EXPECT_EQ(
        SettingLookupIn(instance.path(), server.path(), "Global.ini", c.section, c.key, "512"),
        c.expected)
        << c.name;
  }
}

TEST(SettingLookup, SeesAnEditMadeBetweenTwoReads) {
  testing::TempDir instance, server;
  instance.Write("HostControl.ini", "[Control]\nAllowControl=0\n");
  EXPECT_EQ(SettingLookupIn(instance.path(), server.path(), "HostControl.ini", "Control",
                            "AllowControl", ""),
            "0");
  instance.Write("HostControl.ini", "[Control]\nAllowControl=1\n");
  EXPECT_EQ(SettingLookupIn(instance.path(), server.path(), "HostControl.ini", "Control",
                            "AllowControl", ""),
            "1");
}

}  // namespace
}  // namespace zelmor
