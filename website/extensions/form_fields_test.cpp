#include "website/extensions/form_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor {
namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=B";

// A part as a browser sends it.
std::string Part(std::string_view disposition, std::string_view content,
                 std::string_view extra_header = "") {
  std::string part = "--B\r\nContent-Disposition: " + std::string(disposition) + "\r\n";
  if (!extra_header.empty()) part += std::string(extra_header) + "\r\n";
  return part + "\r\n" + std::string(content) + "\r\n";
}

class FormFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(spool_.ok()); }

  FormFields Collect(std::string_view content_type, const std::string& body) {
    return CollectFormFields(SplitMultipart(content_type, body), spool_.path());
  }

  testing::TempDir spool_;
};

TEST_F(FormFieldsTest, PartsGiveNameAndFileNameFields) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::vector<std::string> names;
    std::vector<std::string> data;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "text field and file field",
       .content_type = std::string(kType),
       .body = Part("form-data; name=\"user\"", "bob") +
               Part("form-data; name=\"doc\"; filename=\"a.txt\"", "C",
                    "Content-Type: text/plain") +
               "--B--\r\n",
       .names = {"name-user", "name-doc", "filename-doc"},
       .data = {"bob", "C", "a.txt"}},
      {.name = "missing final CR LF keeps the closing delimiter in the content",
       .content_type = std::string(kType),
       .body = Part("form-data; name=\"a\"", "x") + "--B--",
       .names = {"name-a"},
       .data = {"x\r\n--B--"}},
      {.name = "no boundary: no fields",
       .content_type = "multipart/form-data",
       .body = Part("form-data; name=\"a\"", "x") + "--B--\r\n",
       .names = {},
       .data = {}},
      {.name = "a part without name takes the latest name of the request",
       .content_type = std::string(kType),
       .body = Part("form-data; name=\"first\"", "1") + Part("form-data; filename=\"f.bin\"", "2") +
               "--B--\r\n",
       .names = {"name-first", "filename-first"},
       .data = {"1", "f.bin"}},
      {.name = "a file name before any name gets an empty one",
       .content_type = std::string(kType),
       .body = Part("form-data; filename=\"f\"", "2") + "--B--\r\n",
       .names = {"filename-"},
       .data = {"f"}},
      {.name = "file name before name in one part",
       .content_type = std::string(kType),
       .body = Part("form-data; name=\"a\"", "1") +
               Part("form-data; filename=\"f\"; name=\"b\"", "2") + "--B--\r\n",
       .names = {"name-a", "filename-a", "name-b"},
       .data = {"1", "f", "2"}},
      {.name = "parameter names in any case, quotes removed anywhere",
       .content_type = std::string(kType),
       .body = Part("form-data; NAME=u\"se\"r; FileName=\"x\"\"y\"", "v") + "--B--\r\n",
       .names = {"name-user", "filename-user"},
       .data = {"v", "xy"}},
      {.name = "empty values add nothing",
       .content_type = std::string(kType),
       .body = Part("form-data; name=\"\"; filename=\"\"", "v") +
               Part("form-data; name=\"doc\"; filename=\"\"", "") + "--B--\r\n",
       .names = {"name-doc"},
       .data = {""}},
      {.name = "ampersand splits the disposition too",
       .content_type = std::string(kType),
       .body = Part("form-data; name=\"a\"; filename=\"x&y.txt\"", "v") + "--B--\r\n",
       .names = {"name-a", "filename-a"},
       .data = {"v", "x"}},
      {.name = "two names in one part both get the content",
       .content_type = std::string(kType),
       .body = Part("form-data; name=a; name=b", "v") + "--B--\r\n",
       .names = {"name-a", "name-b"},
       .data = {"v", "v"}},
      {.name = "a part without disposition adds nothing",
       .content_type = std::string(kType),
       .body = "--B\r\nContent-Type: text/plain\r\n\r\nv\r\n" + Part("form-data; name=a", "w") +
               "--B--\r\n",
       .names = {"name-a"},
       .data = {"w"}},
      {.name = "a part without blank line adds nothing",
       .content_type = std::string(kType),
       .body = "--B\r\nContent-Disposition: form-data; name=a\r\n--B--\r\n",
       .names = {},
       .data = {}},
      {.name = "content keeps blank lines and binary bytes",
       .content_type = std::string(kType),
       .body = Part("form-data; name=bin", std::string("\r\n\r\n\0\xff", 6)) + "--B--\r\n",
       .names = {"name-bin"},
       .data = {std::string("\r\n\r\n\0\xff", 6)}},
      {.name = "a UTF-8 file name arrives as GB18030",
       .content_type = std::string(kType),
       .body = Part("form-data; name=\"doc\"; filename=\"\xE4\xB8\xAD.txt\"", "v") + "--B--\r\n",
       .names = {"name-doc", "filename-doc"},
       .data = {"v", "\xD6\xD0.txt"}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FormFields fields = Collect(c.content_type, c.body);
    EXPECT_EQ(fields.names, c.names);
    EXPECT_EQ(fields.data, c.data);
  }
}

TEST_F(FormFieldsTest, OneScratchFileHoldsTheLastPartAsARequest) {
  const std::string body =
      Part("form-data; name=a", "first") + Part("form-data; name=b", "second") + "--B--\r\n";
  Collect(kType, body);
  const std::vector<std::string> files =
      platform::ListDirectory(spool_.path(), "*.tmp", platform::EntryKind::kFiles);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(platform::ReadFile(spool_.File(files[0])),
            "POST  HTTP/1.1\r\nContent-Disposition: form-data; name=b\r\n\r\nsecond");
}

TEST_F(FormFieldsTest, PartThatCannotBeWrittenFailsTheForm) {
  const FormFields fields = CollectFormFields(
      SplitMultipart(kType, Part("form-data; name=a", "x") + "--B--\r\n"), spool_.File("gone"));
  EXPECT_TRUE(fields.names.empty());
  EXPECT_TRUE(fields.data.empty());
  EXPECT_EQ(fields.failure,
            "Failed to write data in \"" + spool_.File("gone") + "\", data length is 43.");
}

}  // namespace
}  // namespace zelmor
