/*
 * Tests the line tokenizer, the CR LF line splitter and the round trip of run parameters through
 * their text form. The table cases are named after the rule each one shows.
 */
#include "manager/script_tokenizer.h"

#include <gtest/gtest.h>

#include "manager/run_parameters.h"

namespace zelmor::manager {
namespace {

struct TokenCase {
  std::string name;
  std::string line;
  std::vector<std::string> tokens;
};

class TokenizeLineTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeLineTest, SplitsLikeTheScriptLanguage) {
  EXPECT_EQ(TokenizeLine(GetParam().line), GetParam().tokens);
}

// These cases contrast the empty-token rules: a space always ends a token, even an empty one, but
// an empty token at the very end is dropped.
const std::vector<TokenCase> kTokenCases = {
    {"Empty", "", {}},
    {"Plain", "Attr x.txt 35", {"Attr", "x.txt", "35"}},
    {"DoubleSpaceMakesEmptyToken", "Del  a", {"Del", "", "a"}},
    {"TrailingSpaceAddsNothing", "Del ", {"Del"}},
    {"LeadingSpaceMakesEmptyCommand", " Del", {"", "Del"}},
    {"QuotesGroupAndVanish", "Del \"a b\"", {"Del", "a b"}},
    {"QuotesInsideAWord", "a\"b c\"d", {"ab cd"}},
    {"EmptyQuotesAtEndAddNothing", "Del \"\"", {"Del"}},
    {"UnclosedQuoteRunsToTheEnd", "Del \"a b", {"Del", "a b"}},
    {"TabsAreOrdinary", "Del\ta", {"Del\ta"}},
    {"DoubleByteTextPassesThrough", "Del \xd6\xd0\xce\xc4.txt", {"Del", "\xd6\xd0\xce\xc4.txt"}},
};

INSTANTIATE_TEST_SUITE_P(Lines, TokenizeLineTest, ::testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return info.param.name; });

TEST(SplitScriptLinesTest, OnlyCarriageReturnLineFeedEndsALine) {
  // Four pieces result. The final CR LF leaves an empty last line, and the lone LF and CR stay
  // inside the third piece.
  EXPECT_EQ(SplitScriptLines("a\r\n\r\nb\nc\rd\r\n"),
            (std::vector<std::string>{"a", "", "b\nc\rd", ""}));
}

TEST(RunParametersTest, TextSplitsBackIntoTheSameParameters) {
  const std::vector<std::vector<std::string>> sets = {
      {}, {"a b.txt"}, {"", "x"}, {"one", "two words", ""}, {"\xd6\xd0 \xce\xc4"}};
  for (const auto& parameters : sets) {
    // Empty parameters and parameters containing spaces must survive the text form unchanged.
    EXPECT_EQ(SplitRunParameters(RunParameterText(parameters)), parameters);
  }
  // Each parameter is quoted and followed by one space, including after the last one.
  EXPECT_EQ(RunParameterText({"a b.txt"}), "\"a b.txt\" ");
}

}  // namespace
}  // namespace zelmor::manager
