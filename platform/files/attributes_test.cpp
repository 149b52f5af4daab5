/*
 * Checks the POSIX attribute layer on the real file system. Each test gets a fresh file in its own
 * temporary folder and sets attributes through SetAttributes(). It reads them back through
 * GetAttributes() and also directly, as permission bits and as the raw text of user.DOSATTRIB. The
 * parameterised cases show which bits are kept and where; the others cover clearing read-only, a
 * missing path and a foreign attribute value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/files.h"

namespace zelmor::platform {
namespace {

// A fresh file under /tmp per test, removed afterwards.
class AttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/attributes_test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern then names the created folder.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    file_ = root_ + "/x.txt";
    ASSERT_TRUE(WriteFile(file_, "x"));
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw, so a failed cleanup cannot fail the test.
    std::filesystem::remove_all(root_, ignored);
  }
  mode_t Mode() const {
    struct stat info {};
    stat(file_.c_str(), &info);
    // Permission, set-id and sticky bits only, without the file type.
    return info.st_mode & 07777;
  }
  std::string StoredText() const {
    char text[32] = {};
    ssize_t length = getxattr(file_.c_str(), "user.DOSATTRIB", text, sizeof(text) - 1);
    return length < 0 ? "<none>" : std::string(text, static_cast<size_t>(length));
  }

  std::string root_;
  std::string file_;
};

struct BitsCase {
  std::string name;
  int requested;
  int kept;
  std::string stored;  // the extended attribute afterwards
};

class AttributeBitsTest : public AttributesTest, public ::testing::WithParamInterface<BitsCase> {};

TEST_P(AttributeBitsTest, KeepsTheFourBitsWhereTheyBelong) {
  const BitsCase& c = GetParam();
  ASSERT_TRUE(SetAttributes(file_, c.requested));
  EXPECT_EQ(GetAttributes(file_), c.kept);
  EXPECT_EQ(StoredText(), c.stored);
  // Read-only holds exactly when no write permission bit is left.
  EXPECT_EQ((Mode() & 0222) == 0, (c.kept & 1) != 0);
  EXPECT_EQ(IsHidden(file_), (c.kept & 2) != 0);
}

// 35 is 32 + 2 + 1, and read-only lives in the permissions, so only 32 + 2 is stored as "0x22".
// From 8 | 16 | 64 | 2 only 2 is kept. When no extended bit remains, no attribute is stored.
INSTANTIATE_TEST_SUITE_P(Bits, AttributeBitsTest,
                         ::testing::ValuesIn(std::vector<BitsCase>{
                             {"ReadOnlyHiddenArchive", 35, 35, "0x22"},
                             {"ReadOnlyAlone", 1, 1, "<none>"},
                             {"SystemAlone", 4, 4, "0x4"},
                             {"OthersDropped", 8 | 16 | 64 | 2, 2, "0x2"},
                             {"Nothing", 0, 0, "<none>"},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(AttributesTest, ClearingReadOnlyRestoresOwnerWriteAndRemovesBits) {
  ASSERT_TRUE(SetAttributes(file_, 1 | 2));
  EXPECT_EQ(Mode() & 0222, 0u);
  // Clearing read-only adds back the owner's write bit, because none was left to keep.
  ASSERT_TRUE(SetAttributes(file_, 0));
  EXPECT_NE(Mode() & S_IWUSR, 0u);
  EXPECT_EQ(StoredText(), "<none>");
  EXPECT_EQ(GetAttributes(file_), 0);
}

TEST_F(AttributesTest, MissingPathFails) {
  EXPECT_FALSE(SetAttributes(root_ + "/missing", 2));
  EXPECT_EQ(GetAttributes(root_ + "/missing"), std::nullopt);
}

TEST_F(AttributesTest, ForeignAttributeTextReadsAsNoBits) {
  // A value that does not begin with "0x" is not this layer's format and yields no bits.
  ASSERT_EQ(setxattr(file_.c_str(), "user.DOSATTRIB", "\x01\x02garbage", 9, 0), 0);
  EXPECT_EQ(GetAttributes(file_), 0);
}

}  // namespace
}  // namespace zelmor::platform
