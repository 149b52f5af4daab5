/*
 * Tests StatusPage and EscapeHtml against templates written into a temporary server directory.
 * Each placeholder case rewrites the 404 template and compares the filled page. The other tests
 * cover escaping, raw values, missing templates, where templates are read from and edits between
 * calls. The fixture sets the shared process folders and clears them afterwards, so later tests do
 * not inherit them.
 */
#include "website/core/status_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"

namespace zelmor {
namespace {

// "中文" in GB18030 and in UTF-8.
constexpr std::string_view kChineseGb = "\xD6\xD0\xCE\xC4";
constexpr std::string_view kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    Process().ServerDirectory = dir_.path();
    // This subfolder is not created here, so only TemplateComesFromTheServerDirectoryOnly gives it
    // content.
    Process().InstanceFolder = dir_.File("instance");
  }
  void TearDown() override {
    Process().ServerDirectory.clear();
    Process().InstanceFolder.clear();
  }

  void WriteTemplate(int code, std::string_view page) {
    // Creates WebsiteSettings before every write, since the first template of a test finds no such
    // folder.
    platform::CreateDirectory(dir_.File("WebsiteSettings"));
    platform::WriteFile(dir_.File("WebsiteSettings/" + std::to_string(code) + ".shtml"), page);
  }

  testing::TempDir dir_;
};

struct PageCase {
  std::string name;
  std::string page;
  StatusFields fields;
  std::string expected;
};

TEST_F(StatusPageTest, FillsPlaceholdersOfTheTemplate) {
  // With two fields of one name, the first replaces every occurrence and leaves none for the
  // second. A placeholder must match in name, case and its single blanks.
  const std::vector<PageCase> cases = {
      // clang-format off
      {.name = "every occurrence",
       .page = "<p><!-- URL --></p><a><!-- URL --></a>",
       .fields = {{"URL", "/missing"}},
       .expected = "<p>/missing</p><a>/missing</a>"},
      {.name = "several fields",
       .page = "<!-- URL --> on <!-- Host -->",
       .fields = {{"URL", "/a"}, {"Host", "example.com"}},
       .expected = "/a on example.com"},
      {.name = "no placeholders: unchanged",
       .page = "<html>plain</html>",
       .fields = {{"URL", "/a"}},
       .expected = "<html>plain</html>"},
      {.name = "unknown, misspaced and other-case placeholders stay",
       .page = "<!-- Detail --><!--URL--><!--  URL --><!-- url -->",
       .fields = {{"URL", "x"}},
       .expected = "<!-- Detail --><!--URL--><!--  URL --><!-- url -->"},
      {.name = "fields apply in order",
       .page = "<!-- URL -->",
       .fields = {{"URL", "first"}, {"URL", "second"}},
       .expected = "first"},
      {.name = "GB18030 values become UTF-8",
       .page = "<!-- URL -->",
       .fields = {{"URL", "/" + std::string(kChineseGb)}},
       .expected = "/" + std::string(kChineseUtf8)},
      {.name = "empty value removes the placeholder",
       .page = "[<!-- Explain -->]",
       .fields = {{"Explain", ""}},
       .expected = "[]"},
      // clang-format on
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTemplate(404, c.page);
    EXPECT_EQ(StatusPage(404, c.fields), c.expected);
  }
}

TEST_F(StatusPageTest, MarkupInValuesIsEscaped) {
  WriteTemplate(404, "<p><!-- URL --></p><p><!-- Host --></p>");
  EXPECT_EQ(StatusPage(404, {{"URL", "/<script>alert('x')</script>?a=1&b=\"2\""}, {"Host", "h"}}),
            "<p>/&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;?a=1&amp;b=&quot;2&quot;</p>"
            "<p>h</p>");
}

TEST_F(StatusPageTest, ValueCannotSmuggleALaterPlaceholder) {
  WriteTemplate(403, "<!-- URL -->|<!-- Host -->");
  // URL's value is escaped to &lt;!-- Host --&gt; before Host is substituted, so only the
  // template's own Host placeholder gets h.
  EXPECT_EQ(StatusPage(403, {{"URL", "<!-- Host -->"}, {"Host", "h"}}), "&lt;!-- Host --&gt;|h");
}

TEST_F(StatusPageTest, RawValuesAreNotConvertedButStillEscaped) {
  WriteTemplate(501, "<!-- X -->");
  // With raw the GB18030 bytes pass through unchanged while < is still escaped.
  EXPECT_EQ(StatusPage(501, {{"X", std::string(kChineseGb) + "<"}}, /*raw=*/true),
            std::string(kChineseGb) + "&lt;");
}

TEST_F(StatusPageTest, MissingTemplateGivesAnEmptyPage) {
  EXPECT_EQ(StatusPage(404, {{"URL", "/a"}}), "") << "no WebsiteSettings folder";
  WriteTemplate(404, "page");
  // The folder now exists but holds only 404, so code 500 still finds nothing.
  EXPECT_EQ(StatusPage(500, {{"Detail", "x"}}), "") << "no template for the code";
}

TEST_F(StatusPageTest, TemplateComesFromTheServerDirectoryOnly) {
  platform::CreateDirectory(dir_.File("instance"));
  platform::CreateDirectory(dir_.File("instance/WebsiteSettings"));
  platform::WriteFile(dir_.File("instance/WebsiteSettings/404.shtml"), "instance copy");
  // A template in the instance folder alone is ignored.
  EXPECT_EQ(StatusPage(404, {}), "");
  WriteTemplate(404, "server copy");
  EXPECT_EQ(StatusPage(404, {}), "server copy");
}

TEST_F(StatusPageTest, TemplateEditsApplyOnTheNextPage) {
  WriteTemplate(404, "old <!-- URL -->");
  EXPECT_EQ(StatusPage(404, {{"URL", "/a"}}), "old /a");
  WriteTemplate(404, "a new and longer <!-- URL -->");
  // The longer result shows the whole new file is read on the next call.
  EXPECT_EQ(StatusPage(404, {{"URL", "/a"}}), "a new and longer /a");
}

TEST(EscapeHtmlTest, ReplacesTheFiveMarkupCharactersOnly) {
  EXPECT_EQ(EscapeHtml("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
  // An already escaped entity is escaped again: EscapeHtml does not recognise entities.
  EXPECT_EQ(EscapeHtml("&amp;"), "&amp;amp;");
  const std::string other = "/a b/%20/\xE4\xB8\xAD;=+";
  // Slashes, blanks, percent signs, UTF-8 bytes and ;=+ pass unchanged.
  EXPECT_EQ(EscapeHtml(other), other);
}

}  // namespace
}  // namespace zelmor
