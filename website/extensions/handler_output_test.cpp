#include "website/extensions/handler_output.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "website/core/parse_head.h"

namespace zelmor {
namespace {

TEST(HandlerOutputTest, StatusIsThreeDigitsAndAPrintableReason) {
  struct Case {
    std::string name;
    std::string first_word;
    std::optional<std::string> text;  // none: no status
    bool dropped;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "code and reason", .first_word = "404_Not_Found", .text = "404 Not Found",
       .dropped = false},
      {.name = "a reason of its own", .first_word = "299_Fine_Enough", .text = "299 Fine Enough",
       .dropped = false},
      {.name = "tab and GB18030 in the reason", .first_word = "200_O\tK\xD6\xD0",
       .text = "200 O\tK\xD6\xD0", .dropped = false},
      {.name = "no reason: the bare code", .first_word = "204", .text = "204", .dropped = false},
      {.name = "line feed in the reason", .first_word = "200_OK\nSet-Cookie:_x=1", .text = "200",
       .dropped = true},
      {.name = "NUL in the reason", .first_word = std::string("200_O\0K", 7), .text = "200",
       .dropped = true},
      {.name = "DEL in the reason", .first_word = "200_O\x7FK", .text = "200", .dropped = true},
      {.name = "letters", .first_word = "OK", .text = std::nullopt, .dropped = true},
      {.name = "two digits", .first_word = "20_OK", .text = std::nullopt, .dropped = true},
      {.name = "four digits", .first_word = "2000_OK", .text = std::nullopt, .dropped = true},
      {.name = "no blank after the code", .first_word = "200OK", .text = std::nullopt,
       .dropped = true},
      {.name = "leading zero", .first_word = "099_Low", .text = std::nullopt, .dropped = true},
      {.name = "control byte right after the code", .first_word = "200\r", .text = std::nullopt,
       .dropped = true},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DroppedLines dropped;
    const std::optional<ResponseStatus> status = CheckedHandlerStatus(c.first_word, dropped);
    ASSERT_EQ(status.has_value(), c.text.has_value());
    if (status) {
      EXPECT_EQ(status->text, *c.text);
      EXPECT_EQ(status->code, std::stoi(c.first_word.substr(0, 3)));
    }
    EXPECT_EQ(!dropped.empty(), c.dropped);
  }
}

TEST(HandlerOutputTest, UnsafeHeaderLinesAreDroppedOneByOne) {
  const RequestHead parsed = ParseHeadBytes(
      "200_OK / HTTP/1.1\r\n"
      "Content-Type: text/html\r\n"
      "Location: /a\nSet-Cookie: evil=1\r\n"
      "Set-Cookie: a=1\r\n"
      "Set-Cookie: b=2\x01\r\n"
      "Set-Cookie: c=3\r\n"
      "Content-length: 5\r\n"
      "TRANSFER-ENCODING: chunked\r\n"
      "Content-Encoding: gzip\r\n"
      "Connection: close\r\n"
      "Bad Name: x\r\n"
      "X-Tab: a\tb\r\n"
      "X-Bin: \xE4\xB8\xAD\r\n"
      "Expires: Thu, 01 Jan 2099 00:00:00 GMT\r\n"
      "\r\nbody",
      true, false);
  RequestHead output = parsed;
  DroppedLines dropped;
  DropUnsafeHeaderLines(output, dropped);
  EXPECT_EQ(output.HeaderNames, (std::vector<std::string>{"Content-Type", "Expires", "Set-Cookie",
                                                          "X-Bin", "X-Tab"}));
  EXPECT_EQ(GetHeader(output, "Set-Cookie", 0), "a=1\r\nc=3");
  EXPECT_EQ(GetHeader(output, "X-Tab"), "a\tb");
  EXPECT_EQ(output.Body, "body");
  EXPECT_EQ(dropped, (std::vector<std::string>{
                         "header Bad Name (not a header name)",
                         "header Connection (written by the server)",
                         "header Content-Encoding (written by the server)",
                         "header Content-length (written by the server)",
                         "header Location (control bytes)",
                         "header Set-Cookie (control bytes)",
                         "header TRANSFER-ENCODING (written by the server)",
                     }));
}

TEST(HandlerOutputTest, EachHandlerIsNotedOnceAndOnlyForDrops) {
  EXPECT_EQ(FirstDropNote("a.so f", {}), "");
  EXPECT_EQ(FirstDropNote("a.so f", {"header Date (written by the server)"}),
            "* [I] DLL a.so f answered lines that were not sent: "
            "header Date (written by the server);\r\n");
  EXPECT_EQ(FirstDropNote("a.so f", {"header Server (written by the server)"}), "");
  // Another export of the same library is another handler; its label is
  // cut to what the log may repeat.
  DroppedLines many(10, "x");
  EXPECT_EQ(FirstDropNote("a.so g\n;", many),
            "* [I] DLL a.so g?? answered lines that were not sent: "
            "x, x, x, x, x, x, x, x and 2 more;\r\n");
}

}  // namespace
}  // namespace zelmor
