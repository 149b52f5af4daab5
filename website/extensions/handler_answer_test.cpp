#include "website/extensions/handler_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "website/core/parse_head.h"
#include "website/core/status_text.h"
#include "website/extensions/test_server_dirs.h"

namespace zelmor {
namespace {

TEST(TakeReplyTest, StatusFromTheCallOrTheFirstWordOfTheFile) {
  testing::ServerDirs dirs;
  ASSERT_TRUE(dirs.ok());
  struct Case {
    std::string name{};
    std::string failure{};  // of the call; "" when the handler answered
    std::string file_first_word{};
    std::string expected{};
    int expected_code{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "handler answered", .failure = "", .file_first_word = "404_Not_Found",
       .expected = "404 Not Found", .expected_code = 404},
      {.name = "the call failed", .failure = "no such handler", .file_first_word = "200_OK",
       .expected = "500 Internal Server Error", .expected_code = 500},
      {.name = "created", .failure = "", .file_first_word = "201_Created",
       .expected = "201 Created", .expected_code = 201},
      // status.ini knows 200 as OK: a bare code still goes out bare.
      {.name = "a bare code", .failure = "", .file_first_word = "200",
       .expected = "200", .expected_code = 200},
      {.name = "a code and a blank", .failure = "", .file_first_word = "200_",
       .expected = "200 ", .expected_code = 200},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerCall call;
    call.failure = c.failure;
    call.response_path = dirs.dir().Write(
        "Tmp/answer.tmp", c.file_first_word + " / HTTP/1.1\r\nX-A: 1\r\n\r\nbody");
    RequestState state;
    TakeReply(state, ReadReply(call));
    EXPECT_TRUE(state.handler.is_dynamic);
    EXPECT_EQ(state.answer.status.text, c.expected);
    EXPECT_EQ(state.answer.status.code, c.expected_code);
    if (c.failure.empty()) {
      EXPECT_EQ(state.answer.body, "body");
      EXPECT_EQ(GetHeader(state.handler.output, "X-A"), "1");
    } else {
      EXPECT_EQ(state.answer.body, "DLL Error: " + c.failure);
    }
    EXPECT_TRUE(state.answer.resource_path.empty());  // not an API answer
  }
}

}  // namespace
}  // namespace zelmor
