/*
 * Tests XmlDocument by writing XML into a fresh temporary directory for each test, then loading it
 * with Load or Open and checking Find, Value and Line. The fixture creates that directory in SetUp
 * and deletes it in TearDown, so tests share no files. The file contents are UTF-8 or GB, while
 * paths and expected values are GB18030 program text. That way each check also covers the
 * conversion in both directions.
 */
#include "platform/formats/xml_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/files.h"

namespace zelmor::platform {
namespace {

// GB18030 and UTF-8 spellings of 上传 ("upload") and 中文.
const std::string kGbUpload = "\xc9\xcf\xb4\xab";
const std::string kUtf8Upload = "\xe4\xb8\x8a\xe4\xbc\xa0";
const std::string kGbChinese = "\xd6\xd0\xce\xc4";
const std::string kUtf8Chinese = "\xe4\xb8\xad\xe6\x96\x87";

class XmlReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/xml_reader_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(root_, ignored);
  }
  std::unique_ptr<XmlDocument> LoadText(const std::string& bytes) {
    std::string path = root_ + "/Registry.xml";
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(WriteFile(path, bytes));
    return XmlDocument::Load(path);
  }

  std::string root_;
};

TEST_F(XmlReaderTest, ResolvesElementPaths) {
  // The file holds UTF-8 names and text, while the cases query with kGbUpload and expect GB18030
  // results, so both conversions are checked.
  auto document = LoadText(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<Main>\n"
      "  <Post>upload?" +
      kUtf8Upload +
      "</Post>\n"
      "  <list>\n"
      "    <upload><Url>/up</Url><Link>up.so</Link><Name>#3</Name></upload>\n"
      "    <" +
      kUtf8Upload + "><Url>/" + kUtf8Chinese + "</Url></" + kUtf8Upload +
      ">\n"
      "  </list>\n"
      "  <Api>\n"
      "    <!-- the first api -->\n"
      "    <first>\n"
      "      <Url>\n        /a\n      </Url>\n"
      "      <Submit><![CDATA[id;name]]></Submit>\n"
      "      <Mime></Mime>\n"
      "    </first>\n"
      "    text between\n"
      "    <second><Url>/b</Url><Url>/ignored</Url></second>\n"
      "  </Api>\n"
      "</Main>\n");
  ASSERT_TRUE(document);

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> expected;
  };
  // The cases @0, @x and the huge number all reach the named-child branch, because Position
  // returns 0 for them; no child is literally named "@0", so each yields nullopt. "text between"
  // is the Api element's own text with its indentation trimmed.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "trailing slash ignored", .path = "Main/Post/",
       .expected = "upload?" + kGbUpload},
      {.name = "without trailing slash", .path = "Main/Post", .expected = "upload?" + kGbUpload},
      {.name = "named steps", .path = "Main/list/upload/Name", .expected = "#3"},
      {.name = "chinese element name", .path = "Main/list/" + kGbUpload + "/Url",
       .expected = "/" + kGbChinese},
      {.name = "position skips comments and text", .path = "Main/Api/@1/Url", .expected = "/a"},
      {.name = "second position", .path = "Main/Api/@2/Url", .expected = "/b"},
      {.name = "first child of a name wins", .path = "Main/Api/second/Url", .expected = "/b"},
      {.name = "cdata", .path = "Main/Api/@1/Submit", .expected = "id;name"},
      {.name = "empty element is present", .path = "Main/Api/@1/Mime", .expected = ""},
      {.name = "element with only children", .path = "Main/list", .expected = ""},
      {.name = "text between children", .path = "Main/Api", .expected = "text between"},
      {.name = "position past the end", .path = "Main/Api/@3/Url", .expected = std::nullopt},
      {.name = "position zero", .path = "Main/Api/@0/Url", .expected = std::nullopt},
      {.name = "position not a number", .path = "Main/Api/@x/Url", .expected = std::nullopt},
      {.name = "huge position", .path = "Main/Api/@99999999999999999999/Url",
       .expected = std::nullopt},
      {.name = "root name must match", .path = "Root/Post", .expected = std::nullopt},
      {.name = "names are case-sensitive", .path = "main/Post", .expected = std::nullopt},
      {.name = "missing element", .path = "Main/list/login/Url", .expected = std::nullopt},
      {.name = "empty step", .path = "Main//Post", .expected = std::nullopt},
      {.name = "empty path", .path = "", .expected = std::nullopt},
      {.name = "only a slash", .path = "/", .expected = std::nullopt},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(document->Find(c.path), c.expected) << c.name;
  }
  // Value turns a missing element into "", the same as the present but empty Mime, so only Find
  // tells the two apart.
  EXPECT_EQ(document->Value("Main/Missing"), "");
  EXPECT_EQ(document->Value("Main/list/upload/Link"), "up.so");
}

TEST_F(XmlReaderTest, GbEncodedFileIsRead) {
  // The GB2312 declaration sends the bytes through Gb18030ToUtf8 before parsing.
  auto document = LoadText("<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Main><Name>" +
                           kGbChinese + "</Name></Main>");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->Find("Main/Name"), kGbChinese);
}

TEST_F(XmlReaderTest, UnreadableFilesDoNotLoad) {
  EXPECT_FALSE(XmlDocument::Load(root_ + "/missing.xml"));
  EXPECT_FALSE(LoadText(""));
  EXPECT_FALSE(LoadText("<Main><Post>x</Main>"));
  EXPECT_FALSE(LoadText("just text"));
  // A directory instead of a file also yields no document.
  EXPECT_FALSE(XmlDocument::Load(root_));
}

TEST_F(XmlReaderTest, SaysWhereAFileStopsParsing) {
  struct Case {
    std::string name;
    std::string bytes;
    int line;  // 0: no line to give
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "end tag of another element", .bytes = "<Main>\n<Post>x\n</Main>\n", .line = 3},
      {.name = "unclosed: the element left open", .bytes = "<Main>\r\n  <Api>\r\n", .line = 2},
      {.name = "attribute without quotes", .bytes = "<Main>\n\n<Url a=b>/a</Url></Main>", .line = 3},
      {.name = "no element at all", .bytes = "<!-- only a comment -->\n", .line = 0},
      {.name = "GB text before the fault", .bytes = "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<Main>" + kGbChinese + "\n<a></b></Main>", .line = 3},
      // clang-format on
  };
  for (const Case& c : cases) {
    const std::string path = root_ + "/Broken.xml";
    // Each case overwrites the same file.
    ASSERT_TRUE(WriteFile(path, c.bytes));
    const XmlLoad load = XmlDocument::Open(path);
    EXPECT_FALSE(load.document) << c.name;
    EXPECT_FALSE(load.missing) << c.name;
    EXPECT_FALSE(load.error.empty()) << c.name;
    // The parser's description is printed so a wrong line can be diagnosed.
    EXPECT_EQ(load.line, c.line) << c.name << ": " << load.error;
  }
  const XmlLoad missing = XmlDocument::Open(root_ + "/missing.xml");
  EXPECT_TRUE(missing.missing);
  EXPECT_FALSE(missing.document);
}

TEST_F(XmlReaderTest, KnowsTheLineOfAnElement) {
  auto document = LoadText(
      "<?xml version=\"1.0\"?>\r\n<Main>\r\n  <Api>\r\n    <b><Url>/b</Url></b>\r\n"
      "    <a>\r\n      <Url>/a</Url>\r\n    </a>\r\n  </Api>\r\n</Main>\r\n");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->Line("Main"), 2);
  EXPECT_EQ(document->Line("Main/Api/@1/Url"), 4);
  EXPECT_EQ(document->Line("Main/Api/@2"), 5);
  EXPECT_EQ(document->Line("Main/Api/@2/Url"), 6);
  // A missing element gives 0, not an error.
  EXPECT_EQ(document->Line("Main/Api/@3/Url"), 0);
}

}  // namespace
}  // namespace zelmor::platform
