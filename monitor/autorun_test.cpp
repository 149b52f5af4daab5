/*
 * Tests the autostart entry text and ApplyAutorun against a temporary system and user folder.
 */
#include "monitor/autorun.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor {
namespace {

TEST(Autorun, TheEntryRunsTheMonitorByItsFullPath) {
  // clang-format off
  struct Case { std::string executable; std::string exec; };
  // A plain path stays bare; a space forces quotes. Inside quotes "$" gets a backslash, which the
  // string-value rule then doubles. "%" is doubled without quoting.
  const Case cases[] = {
      {"/opt/zelmor/monitor", "/opt/zelmor/monitor"},
      {"/opt/my server/monitor", "\"/opt/my server/monitor\""},
      {"/opt/a$b/monitor", "\"/opt/a\\\\$b/monitor\""},
      {"/opt/100%/monitor", "/opt/100%%/monitor"},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string entry = AutostartEntry(c.executable);
    EXPECT_NE(entry.find("\nExec=" + c.exec + "\n"), std::string::npos) << entry;
    // rfind at position 0 tests that the entry begins with the header.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  }
}

// The system folder does not exist yet, so turning on must create it. A missing executable writes
// nothing.
TEST(Autorun, OnNeedsTheExecutableAndOffRemovesBothEntries) {
  zelmor::testing::TempDir dir;
  AutostartFolders folders{dir.File("system/autostart"), dir.File("user")};
  platform::CreateDirectory(folders.user);
  std::string system_entry = folders.system + "/" + AutostartEntryName();
  std::string user_entry = folders.user + "/" + AutostartEntryName();

  ApplyAutorun(true, dir.File("missing"), folders);
  EXPECT_FALSE(platform::PathExists(system_entry));
  std::string executable = dir.Write("monitor", "program");
  ApplyAutorun(true, executable, folders);
  // The file name and the content reach the system as UTF-8.
  EXPECT_TRUE(platform::PathExists(system_entry));
  auto content = platform::ReadFile(system_entry);
  ASSERT_TRUE(content);
  // The name is matched as UTF-8 bytes, converted from program text before writing.
  EXPECT_NE(content->find("Name=Morvantel\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8"), std::string::npos);

  // The user entry is planted by hand because ApplyAutorun only ever writes the system entry;
  // turning off must delete both.
  platform::WriteFile(user_entry, "x");
  ApplyAutorun(false, executable, folders);
  EXPECT_FALSE(platform::PathExists(system_entry));
  EXPECT_FALSE(platform::PathExists(user_entry));
}

}  // namespace
}  // namespace zelmor::monitor
