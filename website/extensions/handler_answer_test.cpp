#include "website/extensions/handler_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "website/core/parse_head.h"
#include "website/core/status_text.h"

namespace zelmor {
namespace {

TEST(TakeReplyTest, StatusFromTheCallOrTheFirstWordOfTheFile) {
  struct Case {
    std::string name{};
    std::string call_status{};
    std::string file_first_word{};
    std::string expected{};
    int expected_code{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "handler answered", .call_status = "200 OK", .file_first_word = "404_Not_Found",
       .expected = "404 Not Found", .expected_code = 404},
      {.name = "the call failed", .call_status = "500 Internal Server Error",
       .file_first_word = "200_OK", .expected = "500 Internal Server Error", .expected_code = 500},
      {.name = "bare 200", .call_status = "200", .file_first_word = "201_Created",
       .expected = "201 Created", .expected_code = 201},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state;
    HandlerReply reply{
        StatusFromText(c.call_status),
        ParseHeadBytes(c.file_first_word + " / HTTP/1.1\r\nX-A: 1\r\n\r\nbody", true, false)};
    TakeReply(state, std::move(reply));
    EXPECT_EQ(state.answer.status.text, c.expected);
    EXPECT_EQ(state.answer.status.code, c.expected_code);
    EXPECT_EQ(state.answer.body, "body");
    EXPECT_EQ(GetHeader(state.handler.output, "X-A"), "1");
    EXPECT_TRUE(state.answer.resource_path.empty());  // not an API answer
  }
}

}  // namespace
}  // namespace zelmor
