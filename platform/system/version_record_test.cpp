#include "platform/system/version_record.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files/files.h"
#include "platform/system/system_info.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

using namespace std::string_literals;

// This test program carries a record of its own, read back from its file.
__attribute__((section(".zelmor_version"), used)) constexpr char kRecord[] =
    "ProductName=\xb2\xe2\xca\xd4\0FileVersion=9.8.7.6";  // "测试"

TEST(VersionRecord, IsReadFromTheProgramFileWithoutRunningIt) {
  VersionRecord record = ReadVersionRecord(ExecutablePath());
  EXPECT_EQ(record.product_name, "\xb2\xe2\xca\xd4");
  EXPECT_EQ(record.file_version, "9.8.7.6");
}

TEST(VersionRecord, FilesWithoutARecordGiveEmptyFields) {
  testing::TempDir dir;
  // clang-format off
  const std::string cases[] = {
      dir.File("missing"),
      dir.Write("text", "ProductName=X\0FileVersion=1"s),
      dir.Write("short_elf", "\x7f" "ELF\x02\x01\x01"s),
      "/bin/sh",  // ELF without the section
  };
  // clang-format on
  for (const std::string& path : cases) {
    VersionRecord record = ReadVersionRecord(path);
    EXPECT_EQ(record.product_name, "") << path;
    EXPECT_EQ(record.file_version, "") << path;
  }
}

TEST(VersionRecord, EntriesAreParsedFromNulSeparatedText) {
  // clang-format off
  struct Case { std::string record; std::string name; std::string version; };
  const Case cases[] = {
      {"ProductName=ZELMOR\0FileVersion=2.2.6.0\0"s, "ZELMOR", "2.2.6.0"},
      {"ProductName=ZELMOR\0FileVersion=2.2.6.0\0\0\0\0\0"s, "ZELMOR", "2.2.6.0"},  // padding
      {"FileVersion=1\0ProductName=A\0ProductName=B"s, "A", "1"},
      {"ProductName\0=x\0FileVersion="s, "", ""},
      {""s, "", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    VersionRecord record = ParseVersionRecord(c.record);
    EXPECT_EQ(record.product_name, c.name);
    EXPECT_EQ(record.file_version, c.version);
  }
}

}  // namespace
}  // namespace zelmor::platform
