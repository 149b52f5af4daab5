#include "manager/script_runner.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/system_actions.h"
#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::manager {
namespace {

// Records every action as one line of text and answers with preset outcomes.
class RecordingActions final : public ScriptActions {
 public:
  // The logged number is what AttributeBits produced, so the log shows the masked value rather
  // than the script's text.
  bool SetAttributes(const std::string& file, int attributes) override {
    calls.push_back("Attr|" + file + "|" + std::to_string(attributes));
    return succeed;
  }
  bool DeleteFile(const std::string& file) override {
    calls.push_back("Del|" + file);
    return succeed;
  }
  // Run returns nothing, so this log line is the only evidence of the parameter text built from
  // the arguments.
  void Run(const std::string& program, const std::string& parameters) override {
    calls.push_back("Run|" + program + "|" + parameters);
  }
  UnzipResult Unzip(const std::string& archive, const std::string& destination) override {
    calls.push_back("Unzip|" + archive + "|" + destination);
    return unzip;
  }

  // succeed answers both SetAttributes and DeleteFile; unzip answers Unzip alone.
  bool succeed = true;
  UnzipResult unzip = UnzipResult::kSuccess;
  std::vector<std::string> calls;
};

// How the fake answers: every action succeeds, every action fails, or Unzip
// reports a parameter error.
enum class Answer { kYes, kNo, kParameterError };

struct ScriptCase {
  std::string name;
  std::string script;
  std::string this_text;
  // One answer sets both the bool results and the UnzipResult; ReportsAndActs holds the mapping.
  Answer answer;
  // The report is compared whole, and calls must match in call order.
  std::string report;
  std::vector<std::string> calls;
};

class ScriptRunnerTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptRunnerTest, ReportsAndActs) {
  const ScriptCase& c = GetParam();
  RecordingActions actions;
  // succeed is true only for kYes, so kParameterError also makes Attr and Del fail.
  actions.succeed = c.answer == Answer::kYes;
  actions.unzip = c.answer == Answer::kYes  ? UnzipResult::kSuccess
                  : c.answer == Answer::kNo ? UnzipResult::kFailed
                                            : UnzipResult::kParameterError;
  EXPECT_EQ(RunScript(c.script, c.this_text, actions), c.report);
  EXPECT_EQ(actions.calls, c.calls);
}

// Report numbers count every CR LF line, empty ones included. Cases that stop expect no calls from
// the lines after the stop.
const std::vector<ScriptCase> kCases = {
    {"EmptyLineStillCountsAndUnknownCommandStops",
     "Del C:\\a.txt\r\n\r\nFoo x\r\nDel later.txt",
     "",
     Answer::kYes,
     "[1][Info] \"Del\": Success.<br>[3][Error][Stop] \"Foo\" is not defined.<br>",
     {"Del|C:\\a.txt"}},
    {"TwoSpacesGiveAnEmptyArgument",
     "Del  a.txt\r\nDel b.txt",
     "",
     Answer::kYes,
     "[1][Error][Stop] \"Del\" has too many or too few arguments.<br>",
     {}},
    {"QuotedPathKeepsItsSpaces",
     "Del \"C:\\my dir\\a b.txt\"",
     "",
     Answer::kYes,
     "[1][Info] \"Del\": Success.<br>",
     {"Del|C:\\my dir\\a b.txt"}},
    {"RunWrapsEachParameterInQuotesAndASpace",
     "Run notepad.exe \"a b.txt\" c",
     "",
     Answer::kYes,
     "[1][Info] \"Run\": Done.<br>",
     {"Run|notepad.exe|\"a b.txt\" \"c\" "}},
    {"RunWithoutParametersGetsEmptyText",
     "Run notepad.exe",
     "",
     Answer::kNo,
     "[1][Info] \"Run\": Done.<br>",
     {"Run|notepad.exe|"}},
    {"RunWithoutProgramStops",
     "Run\r\nDel a.txt",
     "",
     Answer::kYes,
     "[1][Error][Stop] \"Run\" has too many or too few arguments.<br>",
     {}},
    {"ThisIsSubstitutedBeforeSplitting",
     "Del %this%\\old.log",
     "D:\\site",
     Answer::kYes,
     "[1][Info] \"Del\": Success.<br>",
     {"Del|D:\\site\\old.log"}},
    {"ThisWithSpacesSplitsUnlessQuoted",
     "Del %this%\r\nDel \"%this%\"",
     "a b",
     Answer::kYes,
     "[1][Error][Stop] \"Del\" has too many or too few arguments.<br>",
     {}},
    {"PlaceholderCaseCounts",
     "Del %THIS%",
     "x",
     Answer::kYes,
     "[1][Info] \"Del\": Success.<br>",
     {"Del|%THIS%"}},
    {"AttrKeepsReadOnlyHiddenSystemArchive",
     "Attr x.txt 35\r\nAttr x.txt 8\r\nAttr x.txt abc\r\nAttr x.txt -1",
     "",
     Answer::kYes,
     "[1][Info] \"Attr\": Success.<br>[2][Info] \"Attr\": Success.<br>"
     "[3][Info] \"Attr\": Success.<br>[4][Info] \"Attr\": Success.<br>",
     {"Attr|x.txt|35", "Attr|x.txt|0", "Attr|x.txt|0", "Attr|x.txt|39"}},
    {"AttrNeedsExactlyTwoArguments",
     "Attr x.txt",
     "",
     Answer::kYes,
     "[1][Error][Stop] \"Attr\" has too many or too few arguments.<br>",
     {}},
    {"FailuresDoNotEndTheRun",
     "Del a.txt\r\nAttr b.txt 1\r\nUnzip a.zip out",
     "",
     Answer::kNo,
     "[1][Error] \"Del\": Failed.<br>[2][Error] \"Attr\": Failed.<br>[3][Error] \"Unzip\": "
     "Failed.<br>",
     {"Del|a.txt", "Attr|b.txt|1", "Unzip|a.zip|out"}},
    {"UnzipParameterErrorDoesNotEndTheRun",
     "Unzip a.zip out\r\nRun x",
     "",
     Answer::kParameterError,
     "[1][Error] \"Unzip\": Parameter error.<br>[2][Info] \"Run\": Done.<br>",
     {"Unzip|a.zip|out", "Run|x|"}},
    {"UnzipNeedsExactlyTwoArguments",
     "Unzip a.zip out extra",
     "",
     Answer::kYes,
     "[1][Error][Stop] \"Unzip\" has too many or too few arguments.<br>",
     {}},
    {"QuotedEmptyTextFollowedBySpaceIsAnArgument",
     "Unzip \"\" out",
     "",
     Answer::kYes,
     "[1][Info] \"Unzip\": Success.<br>",
     {"Unzip||out"}},
    {"CommandNamesAreCaseSensitive",
     "del a.txt",
     "",
     Answer::kYes,
     "[1][Error][Stop] \"del\" is not defined.<br>",
     {}},
    {"LoneLineFeedDoesNotEndALine",
     "Del a\nDel b",
     "",
     Answer::kYes,
     "[1][Error][Stop] \"Del\" has too many or too few arguments.<br>",
     {}},
    {"TrailingLineEndAddsNothing",
     "Del a\r\n",
     "",
     Answer::kYes,
     "[1][Info] \"Del\": Success.<br>",
     {"Del|a"}},
    {"LeadingEmptyLinesShiftNumbers",
     "\r\n\r\nDel a",
     "",
     Answer::kYes,
     "[3][Info] \"Del\": Success.<br>",
     {"Del|a"}},
    {"BlankLineIsAnEmptyCommand",
     " \r\nDel a",
     "",
     Answer::kYes,
     "[1][Error][Stop] \"\" is not defined.<br>",
     {}},
    {"MarkupInCommandIsEscaped",
     "<b>&'x' y",
     "",
     Answer::kYes,
     "[1][Error][Stop] \"&lt;b&gt;&amp;&#39;x&#39;\" is not defined.<br>",
     {}},
    {"EmptyScriptGivesNoReport", "", "", Answer::kYes, "", {}},
};

// The case name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Scripts, ScriptRunnerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The same runner on this machine's files and processes. Each case runs in
// a child process inside a sandbox folder that is also its working
// directory, holding a file "y", a document "doc.txt", an executable
// "tool.sh" (it writes a file named by its first parameter) and a stand-in
// for xdg-open, first in PATH, that appends what it was asked to open to
// "opened.log". Cases marked kNobody run with the identity of uid and gid
// 65534 (when the suite runs as root) or as the suite's own non-root user.
enum class Identity { kSuite, kNobody };

struct FileState {
  std::string name;
  std::optional<int> attributes;  // nullopt: the file is gone
};

struct SystemCase {
  std::string name;
  Identity identity;
  std::string script;
  std::string report;
  // Only the listed files are checked; anything else in the sandbox is ignored.
  std::vector<FileState> after;
  std::vector<std::string> opened;   // what reached the opener; "<box>" is the sandbox
  std::vector<std::string> started;  // files the tool wrote
};

// Lets googletest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const SystemCase& c, std::ostream* out) { *out << c.name; }

constexpr uid_t kNobody = 65534;
// Exit code of a child that could not take the identity of kNobody.
constexpr int kCannotDrop = 77;

// Takes the identity of uid and gid 65534 with no supplementary groups;
// nothing to do for a suite that is not root.
bool DropToNobody() {
  // Groups and gid are dropped while still root, because after setresuid to 65534 the process can
  // no longer change them. The final geteuid check confirms the switch.
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0 && geteuid() == kNobody;
}

// Waits up to thirty seconds for a condition that a started program
// fulfils (a bound for a failing run only).
template <typename Condition>
bool Eventually(Condition condition) {
  // 3000 polls of 10 ms give the thirty-second bound. A passing condition returns on its first
  // true poll.
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the final sleep.
  return condition();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ending in a newline counts as a line. A half-written last line from the opener is
  // not counted yet, and any text after the last newline is dropped.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

class SystemScriptTest : public ::testing::TestWithParam<SystemCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    box_ = dir_.File("box");
    ASSERT_TRUE(platform::CreateDirectory(box_));
    // Only root needs to widen access. The temp dir becomes traversable by others (0755), and the
    // box is handed to 65534 so a kNobody child can create files in it.
    if (geteuid() == 0) {
      // The sandbox belongs to the identity that runs the case.
      ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
      if (GetParam().identity == Identity::kNobody && chown(box_.c_str(), kNobody, kNobody) != 0)
        GTEST_SKIP() << "cannot hand the sandbox to uid 65534, so cannot run as a non-root user";
    }
  }

  // Runs the case's script in a child and returns its report; nullopt when
  // the child could not take its identity.
  std::optional<std::string> RunInChild(const SystemCase& c) {
    int fds[2];
    // A failed pipe yields a report that matches no expected one, so the case fails rather than
    // skips.
    if (pipe(fds) != 0) return std::string("<no pipe>");
    pid_t child = fork();
    if (child == 0) {
      // The child keeps only the write end.
      close(fds[0]);
      // Identity is dropped before PrepareBox, so the sandbox files belong to the case's user. The
      // owner cases rely on this.
      if (c.identity == Identity::kNobody && !DropToNobody()) _exit(kCannotDrop);
      if (chdir(box_.c_str()) != 0 || !PrepareBox()) _exit(1);
      SystemActions actions;
      // The sandbox path is the %this% text, so scripts can name files by absolute path.
      std::string report = RunScript(c.script, box_, actions);
      bool written = write(fds[1], report.data(), report.size()) == ssize_t(report.size());
      // _exit skips atexit handlers and stdio flushing, so the child does not run the test
      // framework's teardown.
      _exit(written ? 0 : 1);
    }
    // The parent must close its write end, or read would never see end-of-file.
    close(fds[1]);
    std::string report;
    char buffer[4096];
    // Reading to end-of-file before waitpid keeps a long report from blocking the child on a full
    // pipe.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;)
      report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Only kCannotDrop becomes nullopt and a skip; any other failure gives a report that cannot
    // match.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDrop) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("<child failed>");
    return report;
  }

  // Runs in the child, in the sandbox, with the identity of the case.
  bool PrepareBox() const {
    // The opener appends its first argument as one line to opened.log by absolute path, so the log
    // lands in the sandbox whatever the opener's working directory.
    std::string opener = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + box_ + "/opened.log\n";
    // The tool writes its own path to a .part file and then renames it. The target thus appears
    // whole or not at all to the PathExists poll.
    std::string tool = "#!/bin/sh\nprintf '%s' \"$0\" > \"$1.part\" && mv \"$1.part\" \"$1\"\n";
    if (!platform::CreateDirectory("bin") || !platform::WriteFile("bin/xdg-open", opener) ||
        !platform::WriteFile("tool.sh", tool) || !platform::WriteFile("y", "y") ||
        !platform::WriteFile("doc.txt", "not a program"))
      return false;
    const char* path = std::getenv("PATH");
    std::string search = box_ + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin");
    return chmod("bin/xdg-open", 0755) == 0 && chmod("tool.sh", 0755) == 0 &&
           setenv("PATH", search.c_str(), 1) == 0;
  }

  // `text` with "<box>" standing for the sandbox folder.
  std::string ReplaceBox(const std::string& text) const {
    size_t at = text.find("<box>");
    // Only the first "<box>" is replaced; 5 is the length of "<box>".
    return at == std::string::npos ? text : text.substr(0, at) + box_ + text.substr(at + 5);
  }
  std::vector<std::string> Opened(size_t expected) const {
    std::string log = box_ + "/opened.log";
    // Waits until the log holds at least the expected count of lines, then sorts because detached
    // openers may append in any order.
    Eventually([&] { return Lines(platform::ReadFile(log).value_or("")).size() >= expected; });
    std::vector<std::string> opened = Lines(platform::ReadFile(log).value_or(""));
    std::sort(opened.begin(), opened.end());
    return opened;
  }

  testing::TempDir dir_;
  std::string box_;
};

TEST_P(SystemScriptTest, ReportsAndLeavesTheFiles) {
  const SystemCase& c = GetParam();
  std::optional<std::string> report = RunInChild(c);
  // A nullopt report means the child exited with kCannotDrop.
  if (!report) GTEST_SKIP() << "running as root but cannot switch to uid 65534 in a child";
  EXPECT_EQ(*report, c.report);
  // GetAttributes returns nullopt for a missing file, which matches the "gone" marker in
  // FileState.
  for (const FileState& file : c.after)
    EXPECT_EQ(platform::GetAttributes(box_ + "/" + file.name), file.attributes) << file.name;
  for (const std::string& name : c.started)
    EXPECT_TRUE(Eventually([&] { return platform::PathExists(box_ + "/" + name); })) << name;
  std::vector<std::string> opened;
  for (const std::string& text : c.opened) opened.push_back(ReplaceBox(text));
  std::sort(opened.begin(), opened.end());
  // Both sides are sorted, so only the set of opened texts and their counts matter.
  EXPECT_EQ(Opened(opened.size()), opened);
}

// kSuite cases may run as root, yet ReadOnlyFileSurvivesDelForAnyUser still expects Del to fail.
// The Run cases tell apart names that reach the opener from names started as programs.
const std::vector<SystemCase> kSystemCases = {
    // clang-format off
    {"OwnerClearsReadOnlyAgain", Identity::kNobody, "Attr y 1\r\nAttr y 0", "[1][Info] \"Attr\": Success.<br>[2][Info] \"Attr\": Success.<br>", {{"y", 0}}, {}, {}},
    {"OwnerChangesEveryBitOfAReadOnlyFile", Identity::kNobody, "Attr y 1\r\nAttr y 2\r\nAttr y 1\r\nAttr y 35\r\nAttr y 33", "[1][Info] \"Attr\": Success.<br>[2][Info] \"Attr\": Success.<br>[3][Info] \"Attr\": Success.<br>[4][Info] \"Attr\": Success.<br>[5][Info] \"Attr\": Success.<br>", {{"y", 33}}, {}, {}},
    {"OwnerCannotDeleteAReadOnlyFileUntilCleared", Identity::kNobody, "Attr y 3\r\nDel y\r\nAttr y 2\r\nDel y", "[1][Info] \"Attr\": Success.<br>[2][Error] \"Del\": Failed.<br>[3][Info] \"Attr\": Success.<br>[4][Info] \"Del\": Success.<br>", {{"y", std::nullopt}}, {}, {}},
    {"ReadOnlyFileSurvivesDelForAnyUser", Identity::kSuite, "Attr %this%/y 1\r\nDel %this%/y", "[1][Info] \"Attr\": Success.<br>[2][Error] \"Del\": Failed.<br>", {{"y", 1}}, {}, {}},
    {"WritableFileIsDeleted", Identity::kNobody, "Del y\r\nDel y", "[1][Info] \"Del\": Success.<br>[2][Error] \"Del\": Failed.<br>", {{"y", std::nullopt}}, {}, {}},
    {"UrlGoesToTheOpener", Identity::kSuite, "Run http://example.test/a?b=c", "[1][Info] \"Run\": Done.<br>", {}, {"http://example.test/a?b=c"}, {}},
    {"MailtoGoesToTheOpenerWithoutItsParameters", Identity::kNobody, "Run mailto:someone@example.test \"x y\"", "[1][Info] \"Run\": Done.<br>", {}, {"mailto:someone@example.test"}, {}},
    {"BareNameOfAnExecutableHereIsStarted", Identity::kSuite, "Run tool.sh bare", "[1][Info] \"Run\": Done.<br>", {}, {}, {"bare"}},
    {"DotSlashNameOfAnExecutableIsStarted", Identity::kNobody, "Run ./tool.sh dotted", "[1][Info] \"Run\": Done.<br>", {}, {}, {"dotted"}},
    {"DocumentGoesToTheOpener", Identity::kSuite, "Run doc.txt ignored\r\nRun %this%/bin", "[1][Info] \"Run\": Done.<br>[2][Info] \"Run\": Done.<br>", {}, {"doc.txt", "<box>/bin"}, {}},
    // clang-format on
};

INSTANTIATE_TEST_SUITE_P(Scripts, SystemScriptTest, ::testing::ValuesIn(kSystemCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelmor::manager
