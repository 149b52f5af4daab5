/*
 * Tests the INI text routines on literal bytes. Reads go through ParseIni and FindIniValue, and
 * the line numbers and stray lines of a parsed document are checked too. Single-key edits go
 * through EditIni, and the entries an edit may take go through IsWritableIniEntry. Most tests are
 * tables of named cases whose name is streamed into the failure message, so a failing row names
 * itself while the remaining rows still run. The edit test reads each written value back through
 * ParseIni, which ties the editor to the reader's rules; ini_profile.h supplies kProfileValueLimit
 * for the cut cases.
 */
#include "platform/formats/ini_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/formats/ini_profile.h"

namespace zelmor::platform {
namespace {

// An expected nullopt means no entry was found, while "" means an entry exists with an empty
// value; the "empty value is present" and "missing key" rows pin that difference.
TEST(IniDocumentTest, ReadsValues) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string section;
    std::string key;
    std::optional<std::string> expected;
  };
  // The last two rows depend on the cut: the second builds a value of kProfileValueLimit - 1
  // letters followed by the two-byte character \xd6\xd0, whose lead byte would be the last byte
  // kept, and expects the whole character dropped rather than half of it kept.
  const std::string kLong(20000, 'a');
  // Some rows rest on where a section name ends: "[::1]:8080" without "=" is no entry but opens a
  // section named "::1", since the name runs to the last "]", so k=1 is read under "::1"; "[S]=x"
  // has no ":" after its "]", so it opens section S rather than being a host key.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "plain", .bytes = "[General]\r\nPort=80\r\n", .section = "General", .key = "Port",
       .expected = "80"},
      {.name = "last line ended by a lone CR", .bytes = "[S]\r\nA=1\r", .section = "S", .key = "A",
       .expected = "1"},
      {.name = "names ignore ascii case", .bytes = "[general]\nPORT=80\n", .section = "GENERAL",
       .key = "port", .expected = "80"},
      {.name = "blanks around names and values", .bytes = "  [ General ]  \n \tPort  =  80 \t\n",
       .section = "General", .key = "Port", .expected = "80"},
      {.name = "quotes enclosing the value", .bytes = "[S]\nName=  \"  a b  \"  \n",
       .section = "S", .key = "Name", .expected = "  a b  "},
      {.name = "quote at one end only", .bytes = "[S]\nName=\"abc\n", .section = "S",
       .key = "Name", .expected = "\"abc"},
      {.name = "a lone quote", .bytes = "[S]\nName=\"\n", .section = "S", .key = "Name",
       .expected = "\""},
      {.name = "empty quotes", .bytes = "[S]\nName=\"\"\n", .section = "S", .key = "Name",
       .expected = ""},
      {.name = "empty value is present", .bytes = "[S]\nName=\n", .section = "S", .key = "Name",
       .expected = ""},
      {.name = "missing key", .bytes = "[S]\nName=x\n", .section = "S", .key = "Other",
       .expected = std::nullopt},
      {.name = "missing section", .bytes = "[S]\nName=x\n", .section = "T", .key = "Name",
       .expected = std::nullopt},
      {.name = "comment line", .bytes = "[S]\n;Port=1\n  ; Port=3\nPort=2\n", .section = "S",
       .key = "Port", .expected = "2"},
      {.name = "commented section does not open", .bytes = "[S]\n;[T]\nk=1\n", .section = "S",
       .key = "k", .expected = "1"},
      {.name = "first section wins", .bytes = "[A]\nx=1\n[a]\nx=2\ny=3\n", .section = "A",
       .key = "y", .expected = std::nullopt},
      {.name = "first key wins", .bytes = "[A]\nx=1\nX=2\n", .section = "a", .key = "x",
       .expected = "1"},
      {.name = "value holds equals signs", .bytes = "[R]\nhost=a=b=c\n", .section = "R",
       .key = "host", .expected = "a=b=c"},
      {.name = "entries before any section belong to none", .bytes = "k=0\n[S]\n",
       .section = "S", .key = "k", .expected = std::nullopt},
      {.name = "no final line end", .bytes = "[S]\r\nk=v", .section = "S", .key = "k",
       .expected = "v"},
      {.name = "line without equals is no entry", .bytes = "[S]\nk\nk=1\n", .section = "S",
       .key = "k", .expected = "1"},
      {.name = "byte order mark", .bytes = "\xEF\xBB\xBF[S]\nk=1\n", .section = "S", .key = "k",
       .expected = "1"},
      {.name = "chinese value untouched", .bytes = "[S]\nName=\xd6\xd0\xce\xc4\n",
       .section = "S", .key = "Name", .expected = "\xd6\xd0\xce\xc4"},
      {.name = "double-byte trail in the letter range is not folded",
       .bytes = "[S]\n\x81\x41=upper\n", .section = "S", .key = "\x81\x61",
       .expected = std::nullopt},
      {.name = "double-byte name matches itself", .bytes = "[\xd5\xbe]\n\x81\x41=v\n",
       .section = "\xd5\xbe", .key = "\x81\x41", .expected = "v"},
      {.name = "section name ending in a ] trail byte", .bytes = "[\x81\x5d]\nk=v\n",
       .section = "\x81\x5d", .key = "k", .expected = "v"},
      // A host key of HostControl.ini may be an IPv6 address in brackets.
      {.name = "bracketed IPv6 host with a port", .bytes = "[Allow]\n[::1]:8080=1\n",
       .section = "Allow", .key = "[::1]:8080", .expected = "1"},
      {.name = "bracketed IPv6 host alone", .bytes = "[Allow]\n [2001:db8::1] = 1\n",
       .section = "Allow", .key = "[2001:db8::1]", .expected = "1"},
      {.name = "a bracketed host opens no section", .bytes = "[Allow]\n[::1]:8080=1\nx=2\n",
       .section = "Allow", .key = "x", .expected = "2"},
      {.name = "brackets in the value too",
       .bytes = "[Redirect]\n[::1]:8080=http://[::1]:9090/%s\n", .section = "Redirect",
       .key = "[::1]:8080", .expected = "http://[::1]:9090/%s"},
      {.name = "a section with an equals sign in its comment",
       .bytes = "[S] ;a=b\nk=1\n", .section = "S", .key = "k", .expected = "1"},
      {.name = "a section name without a colon stays a section",
       .bytes = "[S]=x\nk=1\n", .section = "S", .key = "k", .expected = "1"},
      {.name = "a bracketed host without equals sign is no entry",
       .bytes = "[S]\n[::1]:8080\nk=1\n", .section = "::1", .key = "k", .expected = "1"},
      {.name = "long value cut", .bytes = "[S]\nk=" + kLong + "\n", .section = "S", .key = "k",
       .expected = kLong.substr(0, kProfileValueLimit)},
      {.name = "cut keeps a character whole",
       .bytes = "[S]\nk=" + kLong.substr(0, kProfileValueLimit - 1) + "\xd6\xd0\n",
       .section = "S", .key = "k", .expected = kLong.substr(0, kProfileValueLimit - 1)},
      // clang-format on
  };
  // EXPECT rather than ASSERT, so every row is tried and each failure is reported with its case
  // name.
  for (const Case& c : cases) {
    EXPECT_EQ(FindIniValue(ParseIni(c.bytes), c.section, c.key), c.expected) << c.name;
  }
}

// Traced: [A] and the later [a] are one name, listed once as "A"; keys come only from the first
// [A], where X repeats x, giving x and y; z of the later [a] is never listed.
TEST(IniDocumentTest, ListsNamesOnce) {
  IniDocument document = ParseIni("[A]\nx=1\nX=2\ny=3\n[b]\n[a]\nz=1\n");
  EXPECT_EQ(IniSectionNames(document), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(IniKeyNames(document, "a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(IniKeyNames(document, "missing").empty());
}

TEST(IniDocumentTest, KnowsTheLineOfEverythingAndOfWhatReadsNothing) {
  // CR LF and LF lines, a byte order mark, a comment, a blank line.
  const IniDocument document = ParseIni(
      "\xEF\xBB\xBF"
      "orphan=1\r\n"          // 1: before any section
      "; comment\r\n"         // 2
      "\r\n"                  // 3
      "[A]\r\n"               // 4
      "x = 1\n"               // 5
      "no equals sign\n"      // 6
      "   ; indented note\n"  // 7
      "[A]\n"                 // 8
      "x=2\n");               // 9
  // Both [A] headers are kept as sections, duplicates included, each with the line of its header.
  ASSERT_EQ(document.sections.size(), 2u);
  EXPECT_EQ(document.sections[0].line, 4);
  EXPECT_EQ(document.sections[1].line, 8);
  const IniEntry* x = FindIniEntry(document, "a", "X");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->line, 5);
  EXPECT_EQ(x->value, "1");
  EXPECT_EQ(document.sections[1].entries.at(0).line, 9);
  EXPECT_EQ(document.stray_lines, (std::vector<int>{1, 6}));
  // y exists in no [A] section, so the lookup gives null rather than some other entry.
  EXPECT_EQ(FindIniEntry(document, "a", "y"), nullptr);
}

// Expected bytes show the rules: a new file gets CR LF; a rewritten line keeps the file's spelling
// "Key" but loses its blanks and the "; not a comment" text, which was part of the value; an added
// key goes right after the section's last entry, before comments and blanks preceding the next
// header; a file without LF takes CR LF for new lines, and a lone CR at the end is completed to
// the line end before anything is added.
TEST(IniDocumentTest, EditsOneKeyAndKeepsEveryOtherByte) {
  struct Case {
    std::string name;
    std::string before;
    std::string section;
    std::string key;
    std::optional<std::string> value;
    std::string after;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "new file", .before = "", .section = "S", .key = "k", .value = "v",
       .after = "[S]\r\nk=v\r\n"},
      {.name = "replace keeps spelling, comments and line ends",
       .before = "; top\n[S]\nKey = old ; not a comment\nother=1\n", .section = "s",
       .key = "key", .value = "new", .after = "; top\n[S]\nKey=new\nother=1\n"},
      {.name = "add after the last entry of the section",
       .before = "[S]\r\nA=1\r\n; about T\r\n\r\n[T]\r\nB=2\r\n", .section = "S", .key = "C",
       .value = "3", .after = "[S]\r\nA=1\r\nC=3\r\n; about T\r\n\r\n[T]\r\nB=2\r\n"},
      {.name = "add to an empty section", .before = "[S]\n[T]\n", .section = "S", .key = "A",
       .value = "1", .after = "[S]\nA=1\n[T]\n"},
      {.name = "add section to a file without final line end", .before = "[S]\r\nA=1",
       .section = "T", .key = "B", .value = "2", .after = "[S]\r\nA=1\r\n[T]\r\nB=2\r\n"},
      {.name = "add after a last line without line end", .before = "[S]\nA=1", .section = "S",
       .key = "B", .value = "2", .after = "[S]\nA=1\nB=2\n"},
      {.name = "only the first of duplicate keys", .before = "[S]\nA=1\nA=2\n", .section = "S",
       .key = "a", .value = "9", .after = "[S]\nA=9\nA=2\n"},
      {.name = "the first of duplicate sections", .before = "[S]\nA=1\n[s]\nB=2\n",
       .section = "S", .key = "B", .value = "3", .after = "[S]\nA=1\nB=3\n[s]\nB=2\n"},
      {.name = "a bracketed host key replaced and added",
       .before = "[Allow]\n[::1]:8080=0\n[T]\n", .section = "Allow", .key = "[::1]:8080",
       .value = "1", .after = "[Allow]\n[::1]:8080=1\n[T]\n"},
      {.name = "added after a bracketed host key",
       .before = "[Allow]\n[::1]:8080=1\n[T]\n", .section = "Allow", .key = "[::1]",
       .value = "1", .after = "[Allow]\n[::1]:8080=1\n[::1]=1\n[T]\n"},
      {.name = "empty value", .before = "[S]\nA=1\n", .section = "S", .key = "A", .value = "",
       .after = "[S]\nA=\n"},
      {.name = "remove", .before = "[S]\nA=1\nB=2\n", .section = "S", .key = "A",
       .value = std::nullopt, .after = "[S]\nB=2\n"},
      {.name = "remove a missing key", .before = "[S]\nA=1\n", .section = "S", .key = "Z",
       .value = std::nullopt, .after = "[S]\nA=1\n"},
      {.name = "remove in a missing section", .before = "[S]\nA=1\n", .section = "T",
       .key = "A", .value = std::nullopt, .after = "[S]\nA=1\n"},
      {.name = "header ended by a lone CR at the end of the file", .before = ";\n[\x82\r",
       .section = "\x82", .key = "l", .value = "", .after = ";\n[\x82\r\nl=\n"},
      {.name = "new section after a lone CR at the end of the file", .before = "[S]\r\nA=1\r",
       .section = "T", .key = "B", .value = "2", .after = "[S]\r\nA=1\r\n[T]\r\nB=2\r\n"},
      {.name = "replace a last line ended by a lone CR", .before = "[S]\nA=1\r", .section = "S",
       .key = "A", .value = "2", .after = "[S]\nA=2\r"},
      {.name = "a lone CR is not the line end of new lines", .before = "[S]\r", .section = "T",
       .key = "B", .value = "2", .after = "[S]\r\n[T]\r\nB=2\r\n"},
      {.name = "after a byte order mark", .before = "\xEF\xBB\xBF[S]\nA=1\n", .section = "S",
       .key = "A", .value = "2", .after = "\xEF\xBB\xBF[S]\nA=2\n"},
      // clang-format on
  };
  // ASSERT, because EditIni may only be called with an entry IsWritableIniEntry accepts; a bad row
  // stops the test instead of exercising undefined input.
  for (const Case& c : cases) {
    ASSERT_TRUE(IsWritableIniEntry(c.section, c.key, c.value)) << c.name;
    std::string after = EditIni(c.before, c.section, c.key, c.value);
    EXPECT_EQ(after, c.after) << c.name;
    // Removals are checked by their bytes only; there is no value to read back.
    if (c.value) {
      EXPECT_EQ(FindIniValue(ParseIni(after), c.section, c.key), c.value) << c.name;
    }
  }
}

// Each refused row names what a write would otherwise produce: a value with line breaks would add
// an [Allow] section with an evil=1 entry, "[T]" would read as a header, ";k" as a comment, and "
// " trims to an empty key. A key starting with "[" is accepted only as a closed bracketed address,
// alone or followed by ":" and a port, so "[::1" and "[::1]x" are refused.
TEST(IniDocumentTest, RefusesEntriesThatWouldNotReadBack) {
  struct Case {
    std::string name;
    std::string section;
    std::string key;
    std::optional<std::string> value;
    bool writable;
  };
  // A nullopt value stands for removal and is writable as long as the section and key are.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "ordinary", .section = "S", .key = "k", .value = "v", .writable = true},
      {.name = "removal", .section = "S", .key = "k", .value = std::nullopt, .writable = true},
      {.name = "line break in value injects a section", .section = "S", .key = "k",
       .value = "x\r\n[Allow]\r\nevil=1", .writable = false},
      {.name = "nul in value", .section = "S", .key = "k", .value = std::string("a\0b", 3),
       .writable = false},
      {.name = "equals in key", .section = "S", .key = "a=b", .value = "v", .writable = false},
      {.name = "key looks like a section", .section = "S", .key = "[T]", .value = "v",
       .writable = false},
      {.name = "bracketed IPv6 host", .section = "Allow", .key = "[::1]:8080", .value = "1",
       .writable = true},
      {.name = "bracketed IPv6 host without port", .section = "Allow", .key = "[::1]",
       .value = "1", .writable = true},
      {.name = "bracket not closed", .section = "Allow", .key = "[::1", .value = "1",
       .writable = false},
      {.name = "text after the bracket", .section = "Allow", .key = "[::1]x", .value = "1",
       .writable = false},
      {.name = "key looks like a comment", .section = "S", .key = ";k", .value = "v",
       .writable = false},
      {.name = "empty key", .section = "S", .key = " ", .value = "v", .writable = false},
      {.name = "empty section", .section = "", .key = "k", .value = "v", .writable = false},
      {.name = "bracket in section", .section = "a]b", .key = "k", .value = "v",
       .writable = false},
      // clang-format on
  };
  // Every row is checked, so all refusal rules are reported together when several fail.
  for (const Case& c : cases) {
    EXPECT_EQ(IsWritableIniEntry(c.section, c.key, c.value), c.writable) << c.name;
  }
}

}  // namespace
}  // namespace zelmor::platform
