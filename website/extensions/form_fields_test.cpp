#include "website/extensions/form_fields.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files/files.h"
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

// Items of a list whose every item is followed by "|?|".
std::vector<std::string> Items(std::string_view list) {
  std::vector<std::string> items;
  for (size_t at; (at = list.find("|?|")) != std::string_view::npos; list.remove_prefix(at + 3))
    items.emplace_back(list.substr(0, at));
  return items;
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 07777;
}

// A form read and written as the handler would receive it.
struct Collected {
  FormRefusal refusal = FormRefusal::kNone;
  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::vector<std::string> data;  // the content of each path
  std::string failure;
};

class FormFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(spool_.ok() && tmp_.ok()); }

  Collected Collect(std::string_view content_type, const std::string& body) {
    const MultipartParts parts = SplitMultipart(content_type, body, kMaxFormParts);
    const FormFields fields = ReadFormFields(parts);
    Collected collected;
    collected.refusal = fields.refusal;
    if (fields.refusal != FormRefusal::kNone) return collected;
    const FieldFiles files = WriteFormFields(fields, spool_.path(), tmp_.path());
    collected.failure = files.failure;
    collected.names = Items(files.names);
    collected.paths = Items(files.paths);
    for (const std::string& path : collected.paths)
      collected.data.push_back(platform::ReadFile(path).value_or("(unreadable)"));
    return collected;
  }

  size_t TmpFiles() const {
    return platform::ListDirectory(tmp_.path(), "*", platform::EntryKind::kAny).size();
  }

  testing::TempDir spool_;
  testing::TempDir tmp_;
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
    const Collected fields = Collect(c.content_type, c.body);
    EXPECT_EQ(fields.refusal, FormRefusal::kNone);
    EXPECT_EQ(fields.failure, "");
    EXPECT_EQ(fields.names, c.names);
    EXPECT_EQ(fields.data, c.data);
  }
}

TEST_F(FormFieldsTest, NamesOfOnePartShareOneFileOfItsContent) {
  std::string disposition = "form-data";
  for (int i = 0; i < 1000; ++i) disposition += "; name=n" + std::to_string(i);
  const std::string content(4096, 'c');
  const Collected fields =
      Collect(kType, Part(disposition + "; filename=f.txt", content) + "--B--\r\n");
  ASSERT_EQ(fields.refusal, FormRefusal::kTooLarge);  // 1001 fields

  disposition = "form-data";
  for (int i = 0; i < 999; ++i) disposition += "; name=n" + std::to_string(i);
  const Collected shared =
      Collect(kType, Part(disposition + "; filename=f.txt", content) + "--B--\r\n");
  ASSERT_EQ(shared.refusal, FormRefusal::kNone);
  ASSERT_EQ(shared.names.size(), 1000u);
  EXPECT_EQ(shared.names[998], "name-n998");
  EXPECT_EQ(shared.names[999], "filename-n998");
  for (size_t i = 0; i < 999; ++i) ASSERT_EQ(shared.paths[i], shared.paths[0]);
  EXPECT_EQ(shared.data[0], content);
  EXPECT_EQ(shared.data[999], "f.txt");
  EXPECT_EQ(TmpFiles(), 2u);  // the content once, the file name once
}

TEST_F(FormFieldsTest, FormsBeyondTheBoundsOrWithBrokenNamesAreRefused) {
  auto many_parts = [](int count) {
    std::string body;
    for (int i = 0; i < count; ++i) body += Part("form-data; name=p", "v");
    return body + "--B--\r\n";
  };
  auto long_head = [](size_t head_bytes) {
    // "Content-Disposition: form-data; name=a" CR LF, an X-Pad line, the blank line.
    const std::string start = "Content-Disposition: form-data; name=a\r\nX-Pad: ";
    const std::string pad(head_bytes - start.size() - 4, 'x');
    return "--B\r\n" + start + pad + "\r\n\r\nv\r\n--B--\r\n";
  };
  struct Case {
    std::string name;
    std::string body;
    FormRefusal refusal;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "as many parts as allowed", .body = many_parts(1000), .refusal = FormRefusal::kNone},
      {.name = "one part more", .body = many_parts(1001), .refusal = FormRefusal::kTooLarge},
      {.name = "part head at the bound", .body = long_head(kMaxPartHeadBytes),
       .refusal = FormRefusal::kNone},
      {.name = "part head over the bound", .body = long_head(kMaxPartHeadBytes + 1),
       .refusal = FormRefusal::kTooLarge},
      {.name = "a big part without blank line",
       .body = "--B\r\n" + std::string(kMaxPartHeadBytes + 1, 'h') + "\r\n--B--\r\n",
       .refusal = FormRefusal::kTooLarge},
      {.name = "name holding the separator", .body = Part("form-data; name=\"a|?|b\"", "v"),
       .refusal = FormRefusal::kIllegalName},
      {.name = "name ending in the separator's start", .body = Part("form-data; name=\"a|?\"", "v"),
       .refusal = FormRefusal::kIllegalName},
      {.name = "name holding a NUL", .body = Part(std::string("form-data; name=\"a\0b\"", 21), "v"),
       .refusal = FormRefusal::kIllegalName},
      {.name = "bars and question marks elsewhere are fine",
       .body = Part("form-data; name=\"|a?|\"", "v"), .refusal = FormRefusal::kNone},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RemoveDirectoryTree(tmp_.path());
    platform::CreateDirectory(tmp_.path());
    const Collected fields = Collect(kType, c.body);
    EXPECT_EQ(fields.refusal, c.refusal);
    // A refused form writes nothing.
    if (c.refusal != FormRefusal::kNone) {
      EXPECT_EQ(TmpFiles(), 0u);
    }
  }
}

TEST_F(FormFieldsTest, FilesAreForThisAccountOnly) {
  const Collected fields = Collect(kType, Part("form-data; name=a", "x") + "--B--\r\n");
  ASSERT_EQ(fields.paths.size(), 1u);
  EXPECT_EQ(ModeOf(fields.paths[0]), 0600u);
  const std::vector<std::string> scratch =
      platform::ListDirectory(spool_.path(), "*.tmp", platform::EntryKind::kFiles);
  ASSERT_EQ(scratch.size(), 1u);
  EXPECT_EQ(ModeOf(spool_.File(scratch[0])), 0600u);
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
  const std::string body = Part("form-data; name=a", "x") + "--B--\r\n";
  const MultipartParts parts = SplitMultipart(kType, body);
  const FormFields fields = ReadFormFields(parts);
  const FieldFiles no_spool = WriteFormFields(fields, spool_.File("gone"), tmp_.path());
  EXPECT_TRUE(no_spool.names.empty());
  EXPECT_TRUE(no_spool.paths.empty());
  EXPECT_EQ(no_spool.failure,
            "Failed to write data in \"" + spool_.File("gone") + "\", data length is 43.");
  const FieldFiles no_tmp = WriteFormFields(fields, spool_.path(), tmp_.File("gone"));
  EXPECT_TRUE(no_tmp.names.empty());
  EXPECT_EQ(no_tmp.failure, "Failed to write data in \"" + tmp_.File("gone") + "\", data length is 1.");
}

}  // namespace
}  // namespace zelmor
