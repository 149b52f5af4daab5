/*
 * Checks the access line builder and the flush. Each line case applies one change to an example
 * request and compares the whole line, with values one byte below and at every cut threshold and
 * control bytes in each field. The flush tests run in temporary instance and server folders set as
 * the process's own, and write Global.ini through SetLog to drive the Log settings. They cover
 * file 0 and its header, appending, midnight, size rollover through a second table, logging off,
 * unwritable folders and the bound on pending text.
 */
#include "website/operations/access_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"
#include "website/core/status_text.h"

namespace zelmor {
namespace {

// ---------------------------------------------------------------- the line

constexpr platform::DateTime kMorning{2024, 3, 2, 9, 5, 3, 6};

// GET /index.html over HTTP/1.1 from 192.168.1.5:50112 on connection 17,
// Host 127.0.0.1:8080, forwarded for 10.0.0.7, answered 200 OK.
RequestState ExampleRequest() {
  RequestState state;
  state.client.ray = 17;
  state.client.address = "192.168.1.5:50112";
  state.client.forwarded_for = "10.0.0.7";
  state.head.Method = "GET";
  state.head.Path = "/index.html";
  state.head.Version = "HTTP/1.1";
  state.host = "127.0.0.1:8080";
  state.answer.status = StatusFromText("200 OK");
  // The ticks give 12 ms of processing (1012 - 1000) and 518 ms of responding (1530 - 1012), the
  // "[12ms 518ms]" of every expected line.
  state.ticks.arrival = 1000;
  state.ticks.before_send = 1012;
  state.ticks.after_send = 1530;
  // Printed as the request size, "350B"; the response size comes from kExampleResponseBytes as
  // "1234B".
  state.spool_size = 350;
  return state;
}
constexpr int64_t kExampleResponseBytes = 1234;

// The fields a case may change; the rest of the line is the example's.
struct Fields {
  // The defaults reproduce the example. forwarded carries its leading blank and parentheses, so a
  // case drops the whole part with an empty string.
  std::string address = "192.168.1.5:50112";
  std::string forwarded = " (10.0.0.7)";
  std::string method = "GET";
  std::string url = "/index.html";
  std::string version = "HTTP/1.1";
  std::string host = "127.0.0.1:8080";
};

// The rest is fixed: 09:05:03 from kMorning, the status "200 OK", ray 17, the timings and the
// sizes.
std::string Line(const Fields& f) {
  return "* 09:05:03 - " + f.address + f.forwarded + " " + f.method + " " + f.url + " " +
         f.version + " 200 OK " + f.host + " 17 [12ms 518ms] [350B 1234B];\r\n";
}

// `n` bytes cycling through the alphabet, so a cut's head and tail differ.
std::string Ramp(std::size_t n, char first = 'a') {
  std::string out;
  // The letters wrap after 26 bytes, so Ramp(28) ends in "ab". Starting from 'A' gives upper-case
  // letters, so query bytes differ from path bytes.
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(first + i % 26);
  return out;
}

std::string Cut(const std::string& s, std::size_t head, std::size_t tail) {
  // The expected form of a cut value, for values at or over the threshold; a tail of 0 adds
  // nothing after the marker.
  return s.substr(0, head) + "####" + (tail ? s.substr(s.size() - tail) : "");
}

struct LineCase {
  std::string name;
  std::function<void(RequestState&)> change;
  std::string expected;
};

std::vector<LineCase> LineCases() {
  // Each pair sits one byte below and at a threshold. "/" plus 103 bytes is 104 and stays whole,
  // while "/" plus 104 is 105 and is cut; "HTTP/" plus 19 or 20 bytes gives 24 or 25.
  const std::string path104 = "/" + Ramp(103);
  const std::string path105 = "/" + Ramp(104);
  const std::string path54 = "/" + Ramp(53);
  const std::string path55 = "/" + Ramp(54);
  const std::string query54 = Ramp(54, 'A');
  const std::string query55 = Ramp(55, 'A');
  const std::string version24 = "HTTP/" + Ramp(19);
  const std::string version25 = "HTTP/" + Ramp(20);
  const std::string host44 = Ramp(44);
  const std::string host45 = Ramp(45);
  const std::string fwd80 = Ramp(80);
  const std::string fwd81 = Ramp(81);
  // The last case shows that cuts count request bytes: a 104-byte path holding a CR stays whole,
  // although its escaped form of 107 bytes is past 105.
  return {
      // clang-format off
      {.name = "ExampleLine",
       .change = [](RequestState&) {},
       .expected = "* 09:05:03 - 192.168.1.5:50112 (10.0.0.7) GET /index.html HTTP/1.1 200 OK "
                   "127.0.0.1:8080 17 [12ms 518ms] [350B 1234B];\r\n"},
      // An IPv6 client's address, whole and in its place: the fields after
      // it are still cut at the blanks.
      {.name = "Ipv6ClientWholeInItsPlace",
       .change = [](RequestState& s) {
         // Brackets and colons pass unchanged. The address is never cut, and the host and
         // forwarded values stay under their thresholds.
         s.client.address = "[2001:db8:1234:5678:9abc:def0:1234:5678]:50112";
         s.client.forwarded_for = "[2001:db8::1]:4711, 10.0.0.7";
         s.host = "[::1]:8080";
       },
       .expected = Line({.address = "[2001:db8:1234:5678:9abc:def0:1234:5678]:50112",
                         .forwarded = " ([2001:db8::1]:4711, 10.0.0.7)",
                         .host = "[::1]:8080"})},
      {.name = "NoForwardedValueNoParentheses",
       .change = [](RequestState& s) { s.client.forwarded_for.clear(); },
       .expected = Line({.forwarded = ""})},
      {.name = "EmptyMethodAndPathLoggedAsDashes",
       .change =
           [](RequestState& s) {
             s.head.Method.clear();
             s.head.Path.clear();
           },
       .expected = Line({.method = "---", .url = "---"})},
      {.name = "QueryFollowsPathAfterQuestionMark",
       .change = [](RequestState& s) { s.head.Query = "a=1&b=2"; },
       .expected = Line({.url = "/index.html?a=1&b=2"})},
      {.name = "NoHostMarker",
       .change = [](RequestState& s) { s.host = "#No_Host"; },
       .expected = Line({.host = "#No_Host"})},
      {.name = "Method14BytesWhole",
       .change = [](RequestState& s) { s.head.Method = "ABCDEFGHIJKLMN"; },
       .expected = Line({.method = "ABCDEFGHIJKLMN"})},
      {.name = "Method15BytesCutToTenAndMarker",
       .change = [](RequestState& s) { s.head.Method = "ABCDEFGHIJKLMNO"; },
       .expected = Line({.method = "ABCDEFGHIJ####"})},
      {.name = "Path104BytesWhole",
       .change = [=](RequestState& s) { s.head.Path = path104; },
       .expected = Line({.url = path104})},
      {.name = "Path105BytesCutFiftyFifty",
       .change = [=](RequestState& s) { s.head.Path = path105; },
       .expected = Line({.url = Cut(path105, 50, 50)})},
      {.name = "PathWithQuery54BytesWhole",
       .change =
           [=](RequestState& s) {
             // A 54-byte path with a query is one byte under the 55 of kPathWithQueryCut.
             s.head.Path = path54;
             s.head.Query = "q";
           },
       .expected = Line({.url = path54 + "?q"})},
      {.name = "PathWithQuery55BytesCutTwentyFive",
       .change =
           [=](RequestState& s) {
             s.head.Path = path55;
             s.head.Query = "q";
           },
       .expected = Line({.url = Cut(path55, 25, 25) + "?q"})},
      {.name = "Path105WithQueryCutAtTwentyFive",
       .change =
           [=](RequestState& s) {
             // The same 105-byte path that takes the 50/50 cut alone takes 25/25 once a query is
             // present.
             s.head.Path = path105;
             s.head.Query = "q";
           },
       .expected = Line({.url = Cut(path105, 25, 25) + "?q"})},
      {.name = "Query54BytesWhole",
       .change = [=](RequestState& s) { s.head.Query = query54; },
       .expected = Line({.url = "/index.html?" + query54})},
      {.name = "Query55BytesCutTwentyFive",
       .change = [=](RequestState& s) { s.head.Query = query55; },
       .expected = Line({.url = "/index.html?" + Cut(query55, 25, 25)})},
      {.name = "Version24BytesWhole",
       .change = [=](RequestState& s) { s.head.Version = version24; },
       .expected = Line({.version = version24})},
      {.name = "Version25BytesCutTen",
       .change = [=](RequestState& s) { s.head.Version = version25; },
       .expected = Line({.version = Cut(version25, 10, 10)})},
      {.name = "Host44BytesWhole",
       .change = [=](RequestState& s) { s.host = host44; },
       .expected = Line({.host = host44})},
      {.name = "Host45BytesCutTwenty",
       .change = [=](RequestState& s) { s.host = host45; },
       .expected = Line({.host = Cut(host45, 20, 20)})},
      {.name = "Forwarded80BytesWhole",
       .change = [=](RequestState& s) { s.client.forwarded_for = fwd80; },
       .expected = Line({.forwarded = " (" + fwd80 + ")"})},
      {.name = "Forwarded81BytesCutFortyInsideParentheses",
       .change = [=](RequestState& s) { s.client.forwarded_for = fwd81; },
       .expected = Line({.forwarded = " (" + Cut(fwd81, 40, 40) + ")"})},
      {.name = "LineBreakInPathCannotStartAForgedLine",
       .change = [](RequestState& s) { s.head.Path = "/a\r\n* 00:00:00 - forged"; },
       .expected = Line({.url = "/a\\x0D\\x0A* 00:00:00 - forged"})},
      {.name = "EveryControlByteOfEveryFieldEscaped",
       .change =
           [](RequestState& s) {
             // The length of 2 keeps the NUL byte, which the literal alone would end before.
             s.client.forwarded_for = std::string("1\x00", 2);
             // The tab (0x09) is escaped like any other byte below 0x20.
             s.head.Method = "G\tT";
             s.head.Query = "x=\x1f";
             s.head.Version = "HTTP/1.1\x01";
             s.host = "h\x1b";
           },
       .expected = Line({.forwarded = " (1\\x00)",
                         .method = "G\\x09T",
                         .url = "/index.html?x=\\x1F",
                         .version = "HTTP/1.1\\x01",
                         .host = "h\\x1B"})},
      {.name = "SpaceDeleteAndDoubleByteTextKept",
       .change = [](RequestState& s) { s.head.Path = "/a b\x7f\xc4\xe3"; },
       .expected = Line({.url = "/a b\x7f\xc4\xe3"})},
      {.name = "CutCountsRequestBytesBeforeEscaping",
       .change = [=](RequestState& s) { s.head.Path = "/\r" + Ramp(102); },
       .expected = Line({.url = "/\\x0D" + Ramp(102)})},
      // clang-format on
  };
}

// gtest prints a parameter through a PrintTo found beside its type, so a failure names the case
// instead of dumping its fields.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class AccessLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(AccessLineTest, Builds) {
  RequestState state = ExampleRequest();
  // Each case starts from a fresh example request and changes only its own fields.
  GetParam().change(state);
  EXPECT_EQ(BuildAccessLine(state, kExampleResponseBytes, kMorning), GetParam().expected);
}

// The case names become the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AccessLineTest, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- flush

// An instance folder and a server directory of their own; Global.ini of the
// instance folder carries the Log settings.
class FlushLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before it touches a folder that was not created.
    ASSERT_TRUE(instance_.ok() && server_.ok());
    // The process-wide folders are set so that the settings lookup reads this test's Global.ini.
    Process().InstanceFolder = instance_.path();
    Process().ServerDirectory = server_.path();
  }

  // Rewrites Global.ini. Each version has its own length, so the settings
  // reader never takes a rewrite for the file it read before.
  void SetLog(const std::string& lines) {
    ++version_;
    // The first rewrite begins "; #" and the second "; ##". An empty `lines` leaves only the
    // section header, so the defaults apply.
    instance_.Write("Global.ini", "; " + std::string(version_, '#') + "\n[Log]\n" + lines + "\n");
  }

  bool Flush(const std::string& text, platform::DateTime when = kMorning) {
    log_.Append(text);
    return FlushLog(log_, instance_.path(), when);
  }

  std::string DayFile(int n, const std::string& day = "20240302") const {
    return instance_.path() + "/History/" + day + "/" + day + "." + std::to_string(n) + ".txt";
  }
  // "<missing>" makes an absent file fail the comparison visibly rather than read as empty.
  std::string Content(int n) const { return platform::ReadFile(DayFile(n)).value_or("<missing>"); }

  testing::TempDir instance_;
  testing::TempDir server_;
  // Separate from ProcessLog(), so these flushes see only the text the test appended.
  PendingLog log_;
  int version_ = 0;
};

TEST_F(FlushLogTest, FirstFlushOfADayCreatesFolderAndFileZeroWithHeader) {
  EXPECT_TRUE(Flush("* one;\r\n"));
  EXPECT_EQ(Content(0), std::string(kLogHeader) + "* one;\r\n");
  // There is no file 1, since eight bytes are far under the default 512 KB limit.
  EXPECT_FALSE(platform::PathExists(DayFile(1)));
  EXPECT_TRUE(log_.Empty());
}

TEST_F(FlushLogTest, LaterFlushesAppendByteForByte) {
  Flush("* one;\r\n");
  // Bytes above 0x7F are written unchanged, after the earlier text.
  Flush(std::string("* two \xc4\xe3;\r\n"));
  EXPECT_EQ(Content(0), std::string(kLogHeader) + "* one;\r\n* two \xc4\xe3;\r\n");
}

TEST_F(FlushLogTest, NothingPendingWritesNothing) {
  EXPECT_FALSE(FlushLog(log_, instance_.path(), kMorning));
  // The Empty check comes before any folder is made, so History is not created.
  EXPECT_FALSE(platform::PathExists(instance_.path() + "/History"));
}

TEST_F(FlushLogTest, LinesHeldOverMidnightGoToTheNewDay) {
  Flush("* late;\r\n");
  // Two seconds past midnight the day is 20240303, whose file 0 is started with its own header.
  Flush("* after midnight;\r\n", platform::DateTime{2024, 3, 3, 0, 0, 2, 0});
  EXPECT_EQ(platform::ReadFile(DayFile(0, "20240303")).value_or(""),
            std::string(kLogHeader) + "* after midnight;\r\n");
}

struct SizeCase {
  std::string name;
  std::string max_size;              // the MaxSize line, "" for none
  std::vector<std::size_t> flushes;  // bytes of each flush
  std::vector<std::size_t> sizes;    // sizes of files 0, 1, ... afterwards
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FlushLogSizeTest : public FlushLogTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FlushLogSizeTest, StartsTheNextFileAtTheLimit) {
  SetLog(GetParam().max_size);
  // Each flush appends that many 'x' bytes; no line end is needed for the size count.
  for (std::size_t bytes : GetParam().flushes) Flush(std::string(bytes, 'x'));
  const std::vector<std::size_t>& sizes = GetParam().sizes;
  for (std::size_t n = 0; n < sizes.size(); ++n)
    EXPECT_EQ(platform::FileSize(DayFile(static_cast<int>(n))), static_cast<int64_t>(sizes[n]))
        << "file " << n;
  // No file follows the last one listed.
  EXPECT_FALSE(platform::PathExists(DayFile(static_cast<int>(sizes.size()))));
}

constexpr std::size_t kHeader = kLogHeader.size();
constexpr std::size_t kDefaultLimit = 512 * 1024;

// With h as the header size: MaxSize=0 makes every file full, so 10 bytes fill file 0 and start
// file 1, and 20 fill file 1 and start file 2, leaving h+10, h+20 and h. MaxSize=-5 counts as 1024
// bytes: 1023 bytes stay in file 0, while 1024 bytes start file 1, which the 7 bytes then fill to
// h+7. By default, 512 KB - 100 bytes plus 102 pass the limit by 2, and the next 5 bytes go to
// file 1.
INSTANTIATE_TEST_SUITE_P(Cases, FlushLogSizeTest,
                         ::testing::Values(SizeCase{.name = "ZeroStartsANewFileAfterEveryFlush",
                                                    .max_size = "MaxSize=0",
                                                    .flushes = {10, 20},
                                                    .sizes = {kHeader + 10, kHeader + 20, kHeader}},
                                           SizeCase{.name = "NotANumberCountsAsZero",
                                                    .max_size = "MaxSize=big",
                                                    .flushes = {10},
                                                    .sizes = {kHeader + 10, kHeader}},
                                           SizeCase{.name = "NegativeCountsAsOneKilobyteBelow",
                                                    .max_size = "MaxSize=-5",
                                                    .flushes = {1024 - kHeader - 1},
                                                    .sizes = {1023}},
                                           SizeCase{.name = "NegativeCountsAsOneKilobyteAt",
                                                    .max_size = "MaxSize=-5",
                                                    .flushes = {1024 - kHeader, 7},
                                                    .sizes = {1024, kHeader + 7}},
                                           SizeCase{.name = "DefaultOneByteBelowTheLimit",
                                                    .max_size = "",
                                                    .flushes = {kDefaultLimit - kHeader - 1},
                                                    .sizes = {kDefaultLimit - 1}},
                                           SizeCase{
                                               .name = "DefaultPastTheLimitByOneFlush",
                                               .max_size = "",
                                               .flushes = {kDefaultLimit - kHeader - 100, 102, 5},
                                               .sizes = {kDefaultLimit + 2, kHeader + 5}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FlushLogTest, WriteLogOffKeepsThePendingTextUntilSwitchedOn) {
  SetLog("WriteLog=0");
  // With WriteLog=0 the flush returns before taking the text, so nothing is written and the text
  // stays.
  EXPECT_FALSE(Flush("* held;\r\n"));
  EXPECT_FALSE(platform::PathExists(instance_.path() + "/History"));
  EXPECT_FALSE(log_.Empty());

  SetLog("WriteLog=1");
  // Nothing is appended here; only the held text is written.
  EXPECT_TRUE(FlushLog(log_, instance_.path(), kMorning));
  EXPECT_EQ(Content(0), std::string(kLogHeader) + "* held;\r\n");
}

TEST_F(FlushLogTest, TextThatCannotBeWrittenStaysForTheNextFlush) {
  // A folder where the day's folder should be: nothing can be written.
  ASSERT_TRUE(platform::CreateDirectory(instance_.File("History")));
  instance_.Write("History/20240302", "not a folder");
  EXPECT_FALSE(Flush("* one;\r\n"));
  // This flush takes the restored "one" and the new "two" together and restores both, in order.
  EXPECT_FALSE(Flush("* two;\r\n"));
  EXPECT_FALSE(log_.Empty());

  ASSERT_TRUE(platform::DeleteFile(instance_.File("History/20240302")));
  EXPECT_TRUE(FlushLog(log_, instance_.path(), kMorning));
  // Both lines arrive once, oldest first, after the header.
  EXPECT_EQ(Content(0), std::string(kLogHeader) + "* one;\r\n* two;\r\n");
  EXPECT_TRUE(log_.Empty());
}

TEST_F(FlushLogTest, TextKeptPendingIsBoundedAndTheLossIsLogged) {
  // The lines are 1024 bytes, and kPendingLogLimit (16 MiB) is a multiple of 1024, so the limit
  // falls on a line boundary.
  const std::string line = std::string(1022, 'x') + "\r\n";
  std::string many;
  while (many.size() < kPendingLogLimit + 4000) many += line;
  // Restore on an empty log leaves 4096 bytes over the limit, and the CR LF of the fourth line
  // ends exactly at the cut.
  log_.Restore(many);
  const std::string kept = log_.Take();
  // The four oldest lines go, whole.
  const std::string note =
      "* [I] Log lines lost: 4096 bytes could not be written to the history;\r\n";
  ASSERT_EQ(kept.rfind(note, 0), 0u) << kept.substr(0, 100);
  // The note is not counted in the limit.
  EXPECT_EQ(kept.size() - note.size(), kPendingLogLimit);
  EXPECT_EQ(kept.substr(note.size(), line.size()), line);
}

TEST_F(FlushLogTest, WriteLogOffAddsNoAccessLines) {
  // Take empties the process log, which earlier code may have filled.
  ProcessLog().Take();
  // -1 is below 1, so no access line is added.
  SetLog("WriteLog=-1");
  LogAnsweredRequest(ExampleRequest(), 10);
  EXPECT_TRUE(ProcessLog().Empty());

  // Any value of 1 or more switches logging on, and 2 does.
  SetLog("WriteLog=2");
  LogAnsweredRequest(ExampleRequest(), 10);
  EXPECT_NE(ProcessLog().Take().find(" GET /index.html HTTP/1.1 200 OK "), std::string::npos);
}

}  // namespace
}  // namespace zelmor
