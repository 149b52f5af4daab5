/*
 * Tests the directory listing from query parsing to the finished page. Small tables of cases pin
 * down how the C and O parameters are read, how the sort links are chosen, how text is escaped for
 * a script string, and how the template marks are filled. A fixture folder on disk checks
 * collecting and sorting real entries. A randomized comparison against a selection sort checks
 * that SortEntries reproduces that exact order, ties included. Two fixture tests set the
 * process-wide server and site directories to exercise DirectoryListing end to end.
 */
#include "website/response/directory_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/files/files.h"
#include "platform/system/clock.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"

namespace zelmor {
namespace {

// "中文" in GB18030 (program text) and in UTF-8 (page text).
constexpr std::string_view kChineseGb = "\xD6\xD0\xCE\xC4";
constexpr std::string_view kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

// Expected DirRank output: three quoted items for the name, time and size links. Only the link for
// the column being viewed asks for D, so clicking it reverses the order. With no query the name
// link asks for D because the default order is name ascending.
constexpr std::string_view kRankDefault = R"("?C=N;O=D","?C=M;O=A","?C=S;O=A")";
constexpr std::string_view kRankAllAscending = R"("?C=N;O=A","?C=M;O=A","?C=S;O=A")";
constexpr std::string_view kRankTimeAscending = R"("?C=N;O=A","?C=M;O=D","?C=S;O=A")";
constexpr std::string_view kRankOtherAscending = R"("?C=N;O=A","?C=M;O=A","?C=S;O=D")";

// A query as the parallel name and value lists that RequestState holds.
struct Query {
  std::vector<std::string> names{};
  std::vector<std::string> values{};
};

// Only parameter names equal to C or O after trimming and ignoring case are used, and the first
// occurrence wins. A C value other than N or M (empty excepted) selects size, and O is descending
// only for D.
TEST(ListingOrderTest, ReadsCAndOWithoutRegardToCase) {
  struct Case {
    std::string name{};
    Query query{};
    char column{};
    bool descending{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "no query", .query = {}, .column = 'N', .descending = false},
      {.name = "empty C", .query = {{"C"}, {""}}, .column = 'N', .descending = false},
      {.name = "name descending", .query = {{"C", "O"}, {"N", "D"}}, .column = 'N',
       .descending = true},
      {.name = "lower-case names and values", .query = {{"c", "o"}, {"m", "d"}}, .column = 'M',
       .descending = true},
      {.name = "blanks around names", .query = {{" C ", "O "}, {"M", "A"}}, .column = 'M',
       .descending = false},
      {.name = "anything else sorts by size", .query = {{"C"}, {"X"}}, .column = 'S',
       .descending = false},
      {.name = "S", .query = {{"C", "O"}, {"S", "D"}}, .column = 'S', .descending = true},
      {.name = "order of parameters free", .query = {{"O", "C"}, {"D", "M"}}, .column = 'M',
       .descending = true},
      {.name = "first of repeated names", .query = {{"C", "C"}, {"M", "N"}}, .column = 'M',
       .descending = false},
      {.name = "other names ignored", .query = {{"CC", "OO"}, {"M", "D"}}, .column = 'N',
       .descending = false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ListingOrder order = ReadListingOrder(c.query.names, c.query.values);
    EXPECT_EQ(order.column, c.column);
    EXPECT_EQ(order.descending, c.descending);
  }
}

// Unlike ReadListingOrder, DirRankText ignores the parameter names and compares the first two
// values exactly. A second value of D gives all-ascending links. Otherwise the first value picks
// which link asks for D: N gives the default, M the time link and anything else the size link. For
// example, values {"M","A"} give kRankTimeAscending.
TEST(DirRankTest, ChosenByThePositionOfTheFirstTwoValues) {
  struct Case {
    std::string name{};
    Query query{};
    std::string_view expected{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "no query", .query = {}, .expected = kRankDefault},
      {.name = "one parameter", .query = {{"C"}, {"M"}}, .expected = kRankDefault},
      {.name = "N D", .query = {{"C", "O"}, {"N", "D"}}, .expected = kRankAllAscending},
      {.name = "N other", .query = {{"C", "O"}, {"N", "A"}}, .expected = kRankDefault},
      {.name = "M D", .query = {{"C", "O"}, {"M", "D"}}, .expected = kRankAllAscending},
      {.name = "M other", .query = {{"C", "O"}, {"M", "A"}}, .expected = kRankTimeAscending},
      {.name = "other D", .query = {{"C", "O"}, {"S", "D"}}, .expected = kRankAllAscending},
      {.name = "other other", .query = {{"C", "O"}, {"S", "A"}}, .expected = kRankOtherAscending},
      {.name = "by position, not by name", .query = {{"O", "C"}, {"D", "M"}},
       .expected = kRankOtherAscending},
      {.name = "compared exactly", .query = {{"C", "O"}, {"n", "d"}},
       .expected = kRankOtherAscending},
      {.name = "third value ignored", .query = {{"C", "O", "X"}, {"M", "A", "D"}},
       .expected = kRankTimeAscending},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DirRankText(c.query.names, c.query.values), c.expected);
  }
}

TEST(EscapeScriptStringTest, EveryNameReadsBackAndNoneLeavesTheScript) {
  struct Case {
    std::string name{};
    std::string text{};
    std::string expected{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "plain", .text = "a b.txt", .expected = "a b.txt"},
      {.name = "quote", .text = "a\"b", .expected = "a\\\"b"},
      {.name = "backslash", .text = "a\\b", .expected = "a\\\\b"},
      {.name = "end of script", .text = "</script><b>", .expected = "\\u003c/script>\\u003cb>"},
      {.name = "comment opener", .text = "<!--", .expected = "\\u003c!--"},
      {.name = "control characters", .text = std::string("a\nb\r\x01\x1f", 6),
       .expected = "a\\u000ab\\u000d\\u0001\\u001f"},
      {.name = "line separators", .text = "a\xE2\x80\xA8" "b\xE2\x80\xA9",
       .expected = "a\\u2028b\\u2029"},
      {.name = "other UTF-8 untouched", .text = std::string(kChineseUtf8) + "\xE2\x80\xA6",
       .expected = std::string(kChineseUtf8) + "\xE2\x80\xA6"},
      {.name = "truncated sequence at the end", .text = "a\xE2\x80", .expected = "a\xE2\x80"},
      {.name = "single quote and ampersand stay", .text = "'&'", .expected = "'&'"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeScriptString(c.text), c.expected);
  }
}

// The template holds every mark once, plus a second URL mark at the end, to show that each
// occurrence is filled. Sizes come out as quoted decimal strings, including -1 for a folder and a
// value beyond 32 bits.
TEST(RenderListingTest, FillsEveryPlaceholderEscapedForItsPlace) {
  struct Case {
    std::string name{};
    std::string path{};
    std::string host{};
    ListingEntries entries{};
    Query query{};
    std::string expected{};
  };
  const std::string page_template =
      "<t><!-- URL --></t><h><!-- Host --></h>[<!-- FileList -->][<!-- FileEdit -->]"
      "[<!-- FileSize -->][<!-- DirRank -->]<!-- URL -->";
  // In the third case the path and host get HTML escapes, while the names get script-string
  // escapes. A name that looks like the DirRank mark has its "<" escaped, so it is not filled as a
  // mark.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "no entries",
       .path = "/",
       .host = "example.com",
       .entries = {},
       .query = {},
       .expected = "<t>/</t><h>example.com</h>[][][][" + std::string(kRankDefault) + "]/"},
      {.name = "names, times and sizes",
       .path = "/d/",
       .host = "h:81",
       .entries = {.names = {"sub/", std::string(kChineseGb) + ".txt", "big.iso"},
                   .times = {"2024/01/02 03:04", "-", "2023/12/31 23:59"},
                   .sizes = {-1, 12, 6442450944}},
       .query = {{"C", "O"}, {"M", "A"}},
       .expected = "<t>/d/</t><h>h:81</h>[\"sub/\",\"" + std::string(kChineseUtf8) +
                   ".txt\",\"big.iso\"][\"2024/01/02 03:04\",\"-\",\"2023/12/31 23:59\"]"
                   "[\"-1\",\"12\",\"6442450944\"][" + std::string(kRankTimeAscending) + "]/d/"},
      {.name = "markup in path, host and names",
       .path = "/<i>&'\"/",
       .host = "h\"><script>",
       .entries = {.names = {"a\"b\\c</script>.txt", "<!-- DirRank -->"},
                   .times = {"-", "-"},
                   .sizes = {1, 2}},
       .query = {},
       .expected = "<t>/&lt;i&gt;&amp;&#39;&quot;/</t><h>h&quot;&gt;&lt;script&gt;</h>"
                   "[\"a\\\"b\\\\c\\u003c/script>.txt\",\"\\u003c!-- DirRank -->\"]"
                   "[\"-\",\"-\"][\"1\",\"2\"][" + std::string(kRankDefault) + "]"
                   "/&lt;i&gt;&amp;&#39;&quot;/"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        RenderListing(page_template, c.path, c.host, c.entries, c.query.names, c.query.values),
        c.expected);
  }
}

// The marks are filled in turn (URL, Host, FileList, FileEdit, FileSize,
// DirRank): a text filled in that completes a later mark of the template
// has that mark filled too, however the page is put together.
TEST(RenderListingTest, MarksCompletedByAnEarlierTextAreFilledInTurn) {
  // Mark filling is a single pass per mark in a fixed order. A mark that becomes complete only
  // after an earlier fill is filled if its turn comes later, and left as plain text if its turn
  // has passed.
  struct Case {
    std::string name;
    std::string page_template;
    std::string host;
    std::string expected;
  };
  const ListingEntries one = {.names = {"a"}, .times = {"-"}, .sizes = {1}};
  const std::vector<Case> cases = {
      {"host completes a list mark", "<!-- File<!-- Host -->ist -->|", "L", "\"a\"|"},
      {"host completes no mark", "<!-- File<!-- Host -->ist -->|", "X", "<!-- FileXist -->|"},
      {"a list mark is filled before the host", "<!-- Host<!-- FileList --> -->|", "h",
       "<!-- Host\"a\" -->|"},
      {"a tag before a mark", "<p><!-- Host --><<!-- Host --></p>", "h", "<p>h<h</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderListing(c.page_template, "/", c.host, one, {}, {}), c.expected);
  }
}

TEST(ListingTimeTest, LocalTimeYearToMinute) {
  // getenv's pointer may be invalidated by setenv, so the value is copied before TZ is changed and
  // restored at the end.
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> saved_tz =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TZ", "UTC0", 1);
  // Reloaded after each change of TZ so that ListingTime formats in the zone just set.
  zelmor::platform::ReloadTimeZone();
  EXPECT_EQ(ListingTime(0), "1970/01/01 00:00");
  // 1700000000 seconds is 2023-11-14 22:13:20 UTC, and seconds are dropped.
  EXPECT_EQ(ListingTime(1700000000), "2023/11/14 22:13");
  // POSIX "CST-8" is eight hours east of UTC, so the same instant reads 06:13 on the next day.
  setenv("TZ", "CST-8", 1);
  zelmor::platform::ReloadTimeZone();
  EXPECT_EQ(ListingTime(1700000000), "2023/11/15 06:13");
  if (saved_tz)
    setenv("TZ", saved_tz->c_str(), 1);
  else
    unsetenv("TZ");
  zelmor::platform::ReloadTimeZone();
}

// A folder holding b.txt (3 bytes, a day old), A.txt (10 bytes, two days
// old), sub/ (an hour old), Zed/ (two hours old), and hidden entries.
class CollectEntriesTest : public ::testing::Test {
 protected:
  // Entries whose names start with "." are created so the expected lists can show that they are
  // left out. Only four visible entries remain.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    dir_.Write("b.txt", "bbb");
    dir_.Write("A.txt", "aaaaaaaaaa");
    dir_.Write(".hidden", "h");
    platform::CreateDirectory(dir_.File("sub"));
    platform::CreateDirectory(dir_.File("Zed"));
    platform::CreateDirectory(dir_.File(".hdir"));
    Age("A.txt", 48);
    Age("b.txt", 24);
    Age("sub", 1);
    Age("Zed", 2);
  }

  // Moves the modification time back by `hours`, giving the fixed older-to-newer order A.txt,
  // b.txt, Zed/, sub/.
  void Age(const std::string& name, int hours) {
    namespace fs = std::filesystem;
    const fs::path path = dir_.File(name);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
  }

  ListingEntries Collect(Query query) {
    // The trailing "/" is required, because CollectEntries takes a folder path ending with "/".
    return CollectEntries(dir_.path() + "/", ReadListingOrder(query.names, query.values));
  }

  testing::TempDir dir_;
};

TEST_F(CollectEntriesTest, FoldersFirstEachSortedAsAsked) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string name{};
    Query query{};
    Names expected{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "by name, case ignored", .query = {},
       .expected = Names{"sub/", "Zed/", "A.txt", "b.txt"}},
      {.name = "by name descending", .query = {{"C", "O"}, {"N", "D"}},
       .expected = Names{"Zed/", "sub/", "b.txt", "A.txt"}},
      {.name = "by size: folders stay by name", .query = {{"C", "O"}, {"S", "A"}},
       .expected = Names{"sub/", "Zed/", "b.txt", "A.txt"}},
      {.name = "by size descending", .query = {{"C", "O"}, {"S", "D"}},
       .expected = Names{"sub/", "Zed/", "A.txt", "b.txt"}},
      {.name = "by time", .query = {{"C", "O"}, {"M", "A"}},
       .expected = Names{"Zed/", "sub/", "A.txt", "b.txt"}},
      {.name = "by time descending, parameters reversed", .query = {{"O", "C"}, {"D", "M"}},
       .expected = Names{"sub/", "Zed/", "b.txt", "A.txt"}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Collect(c.query).names, c.expected);
  }
}

TEST_F(CollectEntriesTest, SizesAndTimesStayWithTheirNames) {
  const ListingEntries entries = Collect({{"C"}, {"S"}});
  ASSERT_EQ(entries.names.size(), 4u);
  // Folders report -1 and files their byte counts, in size order b.txt (3) then A.txt (10).
  EXPECT_EQ(entries.sizes, (std::vector<int64_t>{-1, -1, 3, 10}));
  const std::regex time_text(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2})");
  for (const std::string& time : entries.times)
    EXPECT_TRUE(std::regex_match(time, time_text)) << time;
  // A.txt is a day older than b.txt.
  EXPECT_LT(entries.times[3], entries.times[2]);
}

TEST_F(CollectEntriesTest, MissingFolderHasNoEntries) {
  // A folder that does not exist yields empty lists rather than an error.
  const ListingEntries entries = CollectEntries(dir_.File("gone/"), ReadListingOrder({}, {}));
  EXPECT_TRUE(entries.names.empty());
}

// The listing order by its definition: a selection sort (for each position
// the first best remaining key is exchanged into place), text keys
// lower-cased, folders by name first, then each part by the asked column.
struct Entry {
  std::string name{};
  std::string time{};
  int64_t size{};
};

template <typename KeyOf>
void ReferenceSort(std::vector<Entry>& entries, bool descending, KeyOf key_of) {
  // Keys are computed once and swapped together with the entries, so keys[k] always belongs to
  // entries[k].
  std::vector<decltype(key_of(Entry()))> keys;
  for (const Entry& e : entries) keys.push_back(key_of(e));
  // Written as i + 1 < size so that an empty vector does not wrap around.
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    size_t best = i;
    for (size_t j = i + 1; j < entries.size(); ++j)
      if (descending ? keys[best] < keys[j] : keys[j] < keys[best]) best = j;
    if (best == i) continue;
    std::swap(keys[i], keys[best]);
    std::swap(entries[i], entries[best]);
  }
}

std::vector<Entry> ReferenceListing(std::vector<Entry> folders, std::vector<Entry> files,
                                    char column, bool descending) {
  const auto name = [](const Entry& e) { return ToLowerAscii(e.name); };
  const auto time = [](const Entry& e) { return ToLowerAscii(e.time); };
  const auto size = [](const Entry& e) { return e.size; };
  // The pass by name comes first, and the pass by the asked column then rearranges its result. For
  // size, folders get only this name pass and files get only the size pass, with no name pass
  // first.
  ReferenceSort(folders, column == 'N' && descending, name);
  if (column == 'N') {
    ReferenceSort(folders, descending, name);
    ReferenceSort(files, descending, name);
  } else if (column == 'M') {
    ReferenceSort(folders, descending, time);
    ReferenceSort(files, descending, time);
  } else {
    ReferenceSort(files, descending, size);
  }
  folders.insert(folders.end(), files.begin(), files.end());
  return folders;
}

ListingEntries AsLists(const std::vector<Entry>& entries) {
  ListingEntries lists;
  for (const Entry& e : entries) {
    lists.names.push_back(e.name);
    lists.times.push_back(e.time);
    lists.sizes.push_back(e.size);
  }
  return lists;
}

// Random folders with many equal keys: names that differ only in case (equal
// when lower-cased), a few time texts and "-", a few sizes. Every order of
// the six gives exactly the reference's lists. The seed is fixed.
TEST(SortEntriesTest, SameOrderAsTheSelectionSortForRandomFolders) {
  std::mt19937 random(1335);
  // The inclusive upper bound pool.size() - 1 requires a non-empty pool; every pool below has
  // entries.
  const auto pick = [&random](const auto& pool) {
    return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(random)];
  };
  const std::vector<std::string> stems = {"a", "ab", "b", "readme", std::string(kChineseGb), "z9"};
  const std::vector<std::string> times = {"2023/11/15 06:13", "2023/11/15 06:14",
                                          "2024/01/02 00:00", "-"};
  const std::vector<int64_t> sizes = {-1, 0, 1, 4096, int64_t{1} << 33};
  const auto random_name = [&]() {
    std::string name = pick(stems);
    for (char& c : name)  // any mix of cases: equal keys, different names
      if (c >= 'a' && c <= 'z' && random() % 2) c = static_cast<char>(c - 32);
    return name;
  };
  // Shapes run from empty lists and single entries up to thousands of files, so runs of equal keys
  // are long.
  const std::vector<std::pair<size_t, size_t>> shapes = {{0, 0},  {1, 0},    {0, 1},     {2, 3},
                                                         {7, 20}, {40, 150}, {300, 2000}};
  for (const auto& [folder_count, file_count] : shapes) {
    std::vector<Entry> folders(folder_count);
    // Folder names end with "/" and sizes are -1, as ListingEntries has them for folders.
    for (Entry& e : folders) e = {.name = random_name() + "/", .time = pick(times), .size = -1};
    std::vector<Entry> files(file_count);
    for (Entry& e : files) e = {.name = random_name(), .time = pick(times), .size = pick(sizes)};
    for (char column : {'N', 'M', 'S'}) {
      for (bool descending : {false, true}) {
        SCOPED_TRACE(std::to_string(folder_count) + " folders, " + std::to_string(file_count) +
                     " files, column " + column + (descending ? " descending" : " ascending"));
        const ListingEntries sorted =
            SortEntries(AsLists(folders), AsLists(files),
                        ListingOrder{.column = column, .descending = descending});
        const ListingEntries expected =
            AsLists(ReferenceListing(folders, files, column, descending));
        // All three lists are compared, so a sort that moved names without their times and sizes
        // would fail.
        EXPECT_EQ(sorted.names, expected.names);
        EXPECT_EQ(sorted.times, expected.times);
        EXPECT_EQ(sorted.sizes, expected.sizes);
      }
    }
  }
}

class DirectoryListingTest : public ::testing::Test {
 protected:
  // The directories are set on the shared process state. TearDown clears them so later tests do
  // not find this fixture's folders.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ProcessState& process = Process();
    process.ServerDirectory = dir_.File("server");
    process.SiteDirectory = dir_.File("site");
    platform::CreateDirectory(dir_.File("server"));
    platform::CreateDirectory(dir_.File("server/WebsiteSettings"));
    platform::CreateDirectory(dir_.File("site"));
    platform::CreateDirectory(dir_.File("site/docs"));
    dir_.Write("site/docs/" + std::string(kChineseGb) + ".txt", "zh");
    dir_.Write("site/docs/a.txt", "a");
  }
  void TearDown() override {
    Process().ServerDirectory.clear();
    Process().SiteDirectory.clear();
  }

  testing::TempDir dir_;
};

TEST_F(DirectoryListingTest, PageOfTheRequestedFolderInUtf8) {
  dir_.Write("server/WebsiteSettings/folder.shtml",
             "<!-- URL -->|<!-- Host -->|<!-- FileList -->|<!-- DirRank -->");
  RequestState state;
  state.head.Path = "/docs/";
  state.host = "example.com";
  state.query_names = {"C", "O"};
  // N D sorts by name descending. The GB18030 name's first byte is above "a" as an unsigned byte,
  // so it comes first. It appears converted to UTF-8, and D selects the all-ascending links.
  state.query_values = {"N", "D"};
  EXPECT_EQ(DirectoryListing(state), "/docs/|example.com|\"" + std::string(kChineseUtf8) +
                                         ".txt\",\"a.txt\"|" + std::string(kRankAllAscending));
}

// SetUp writes no folder.shtml, so DirectoryListing finds no template.
TEST_F(DirectoryListingTest, MissingTemplateGivesAnEmptyPage) {
  RequestState state;
  state.head.Path = "/docs/";
  state.host = "example.com";
  EXPECT_EQ(DirectoryListing(state), "");
}

}  // namespace
}  // namespace zelmor
