/*
 * Checks ResolveEntryName against a table of entry names. Each row gives the name to resolve,
 * whether it must be accepted and, for an accepted name, the expected relative path and directory
 * flag. Acceptance is asserted first, and refused rows return early, so their relative and
 * directory columns are never compared.
 */
#include "manager/entry_path.h"

#include <gtest/gtest.h>

namespace zelmor::manager {
namespace {

struct NameCase {
  std::string name;
  std::string entry;
  bool safe = true;
  std::string relative;
  bool directory = false;
};

class ResolveEntryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ResolveEntryNameTest, KeepsEntriesInsideTheDestination) {
  const NameCase& c = GetParam();
  std::optional<EntryTarget> target = ResolveEntryName(c.entry);
  // ASSERT ends the case on a mismatch, so a wrongly refused name does not go on to be compared.
  ASSERT_EQ(target.has_value(), c.safe);
  if (!target) return;
  EXPECT_EQ(target->relative, c.relative);
  EXPECT_EQ(target->directory, c.directory);
}

// name, entry, safe, relative, directory
const std::vector<NameCase> kNameCases = {
    {"PlainFile", "a.txt", true, "a.txt", false},
    {"NestedDirectory", "d/e/", true, "d/e", true},
    {"BackslashSeparates", "d\\e.txt", true, "d/e.txt", false},
    {"DotDotPrefixedNameIsOrdinary", "..foo.txt", true, "..foo.txt", false},
    {"DotDotInsideNameIsOrdinary", "a/b..c/..d", true, "a/b..c/..d", false},
    {"ClimbThatStaysInsideIsResolved", "a/../b.txt", true, "b.txt", false},
    {"DotPartsVanish", "./a//./b.txt", true, "a/b.txt", false},
    {"DestinationItself", "./", true, "", true},
    {"TrailByte5COfDoubleByteCharStays", "\x81\x5c.txt", true, "\x81\x5c.txt", false},
    {"FourByteCharStaysWhole", "\x81\x30\x81\x30\\x", true, "\x81\x30\x81\x30/x", false},
    {"ParentRefused", "../evil.txt", false, "", false},
    {"SiblingWithCommonPrefixRefused", "../out2/evil.txt", false, "", false},
    {"DeepClimbRefused", "a/../../evil.txt", false, "", false},
    {"BackslashClimbRefused", "..\\..\\evil.txt", false, "", false},
    {"AbsoluteRefused", "/etc/passwd", false, "", false},
    {"AbsoluteBackslashRefused", "\\evil.txt", false, "", false},
    {"DrivePrefixRefused", "C:/evil.txt", false, "", false},
    {"DriveRelativeRefused", "c:evil.txt", false, "", false},
    {"NulRefused", std::string("a\0b.txt", 7), false, "", false},
    {"EmptyRefused", "", false, "", false},
    {"ClimbToNothingRefused", "a/..", false, "", false},
};

// The first field names each instance, so the names must be unique and made of test-name
// characters. The two GB18030 rows guard the separator rewrite: a 5C trail byte stays as it is,
// and a backslash after a four-byte character still becomes "/".
INSTANTIATE_TEST_SUITE_P(Names, ResolveEntryNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelmor::manager
