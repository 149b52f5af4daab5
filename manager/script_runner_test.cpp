#include "manager/script_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmor::manager {
namespace {

// Records every action as one line of text and answers with preset outcomes.
class RecordingActions final : public ScriptActions {
 public:
  bool SetAttributes(const std::string& file, int attributes) override {
    calls.push_back("Attr|" + file + "|" + std::to_string(attributes));
    return succeed;
  }
  bool DeleteFile(const std::string& file) override {
    calls.push_back("Del|" + file);
    return succeed;
  }
  void Run(const std::string& program, const std::string& parameters) override {
    calls.push_back("Run|" + program + "|" + parameters);
  }
  UnzipResult Unzip(const std::string& archive, const std::string& destination) override {
    calls.push_back("Unzip|" + archive + "|" + destination);
    return unzip;
  }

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
  Answer answer;
  std::string report;
  std::vector<std::string> calls;
};

class ScriptRunnerTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptRunnerTest, ReportsAndActs) {
  const ScriptCase& c = GetParam();
  RecordingActions actions;
  actions.succeed = c.answer == Answer::kYes;
  actions.unzip = c.answer == Answer::kYes  ? UnzipResult::kSuccess
                  : c.answer == Answer::kNo ? UnzipResult::kFailed
                                            : UnzipResult::kParameterError;
  EXPECT_EQ(RunScript(c.script, c.this_text, actions), c.report);
  EXPECT_EQ(actions.calls, c.calls);
}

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

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptRunnerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelmor::manager
