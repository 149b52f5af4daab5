/*
 * Tests the settings lookup over two temporary folders passed as the instance folder and the
 * server directory. One table checks the order of instance, server, then fallback, along with
 * empty values, case-blind names, quote removal and empty keys. The other table edits, renames,
 * deletes or creates files between lookups and expects the next lookup to see the change.
 */
#include "website/core/setting_lookup.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor {
namespace {

// One table row: what to write into each folder's file, or no file at all, and the value the
// lookup should return.
struct LookupCase {
  const char* name;
  const char* instance_ini;  // nullptr: no file in the instance folder
  const char* server_ini;    // nullptr: no file in the server directory
  const char* section;
  const char* key;
  const char* expected;
};

// Every row runs with the fallback "512", so a result of "512" means neither file held the key;
// the quoted row shows the quotes removed but the inner spaces kept.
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
    // Fresh folders for every row, so files from one row never reach the next.
    testing::TempDir instance, server;
    if (c.instance_ini) instance.Write("Global.ini", c.instance_ini);
    if (c.server_ini) server.Write("Global.ini", c.server_ini);
    EXPECT_EQ(
        SettingLookupIn(instance.path(), server.path(), "Global.ini", c.section, c.key, "512"),
        c.expected)
        << c.name;
  }
}

// Two reads around a rewrite of the same file: the second must return the new value with no
// explicit reload.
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

// The settings folders are kept under change notification: every change an
// operator makes between two lookups shows in the second one, whichever
// folder it is made in.
TEST(SettingLookup, SeesEveryKindOfChangeInEitherFolderAtTheNextLookup) {
  // Each case gives the instance file at the start (or none), the change to make, and the value
  // expected after it.
  struct ChangeCase {
    const char* name;
    const char* instance_ini;  // nullptr: none at first
    std::function<void(testing::TempDir& instance, testing::TempDir& server)> change;
    const char* expected;
  };
  // Writes the new bytes under another name and then replaces the target with it, so the file is
  // swapped whole instead of rewritten in place.
  const auto rename_in = [](testing::TempDir& dir, const char* bytes) {
    dir.Write("HostControl.new", bytes);
    ASSERT_TRUE(platform::ReplaceFile(dir.File("HostControl.new"), dir.File("HostControl.ini")));
  };
  // clang-format off
  const std::vector<ChangeCase> cases = {
      {"instance file written in place", "[Control]\nAllowControl=1\n", [](auto& i, auto&) { i.Write("HostControl.ini", "[Control]\nAllowControl=2\n"); }, "2"},
      {"instance file renamed over", "[Control]\nAllowControl=1\n", [&](auto& i, auto&) { rename_in(i, "[Control]\nAllowControl=2\n"); }, "2"},
      {"instance file deleted: the server's value", "[Control]\nAllowControl=1\n", [](auto& i, auto&) { ASSERT_TRUE(platform::DeleteFile(i.File("HostControl.ini"))); }, "9"},
      {"instance file deleted and created again", "[Control]\nAllowControl=1\n", [](auto& i, auto&) { ASSERT_TRUE(platform::DeleteFile(i.File("HostControl.ini"))); i.Write("HostControl.ini", "[Control]\nAllowControl=3\n"); }, "3"},
      {"instance file appears where only the server had one", nullptr, [](auto& i, auto&) { i.Write("HostControl.ini", "[Control]\nAllowControl=4\n"); }, "4"},
      {"instance file renamed in where only the server had one", nullptr, [&](auto& i, auto&) { rename_in(i, "[Control]\nAllowControl=5\n"); }, "5"},
      {"server file written in place", nullptr, [](auto&, auto& s) { s.Write("HostControl.ini", "[Control]\nAllowControl=6\n"); }, "6"},
      {"server file renamed over", nullptr, [&](auto&, auto& s) { rename_in(s, "[Control]\nAllowControl=7\n"); }, "7"},
      {"server file deleted: the fallback", nullptr, [](auto&, auto& s) { ASSERT_TRUE(platform::DeleteFile(s.File("HostControl.ini"))); }, "fallback"},
      {"key removed from the instance file", "[Control]\nAllowControl=1\n", [](auto& i, auto&) { i.Write("HostControl.ini", "[Control]\n"); }, "9"},
  };
  // clang-format on
  for (const ChangeCase& c : cases) {
    testing::TempDir instance, server;
    if (c.instance_ini) instance.Write("HostControl.ini", c.instance_ini);
    // The server file always holds 9, so a result of 9 shows the lookup fell through to the server
    // directory, and "fallback" shows both files lacked the key.
    server.Write("HostControl.ini", "[Control]\nAllowControl=9\n");
    const auto lookup = [&] {
      return SettingLookupIn(instance.path(), server.path(), "HostControl.ini", "Control",
                             "AllowControl", "fallback");
    };
    // The first lookup reads the starting state and the second repeats it unchanged, so the change
    // below comes after the folders have already been read twice.
    ASSERT_EQ(lookup(), c.instance_ini ? "1" : "9") << c.name;
    ASSERT_EQ(lookup(), c.instance_ini ? "1" : "9") << c.name << ", looked up again";
    // The change is made between lookups with no read scope held, so the next lookup must notice
    // it by itself.
    c.change(instance, server);
    EXPECT_EQ(lookup(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zelmor
