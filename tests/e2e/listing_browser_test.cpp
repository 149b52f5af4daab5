// A directory listing rendered by a real browser: headless Chromium loads the
// listing page served by the built program and dumps the DOM its script
// built. The entries, a Chinese name, a name full of characters that mean
// something in a script or in markup, and the sort links must all be there,
// in order. Skipped when /usr/bin/chromium is not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
// Upper bound for one page load, start-up of the browser included.
constexpr int kBrowserSeconds = 90;

// "中文.txt" in UTF-8.
const std::string kChineseName = "\xE4\xB8\xAD\xE6\x96\x87.txt";
// A name that ends a string literal, escapes the next character, and opens a
// comment and a script inside the script element if written unescaped.
const std::string kAwkwardName = "q\"b\\c<!--<script>x.txt";
// The same name as the DOM serialiser writes text content.
const std::string kAwkwardText = "q\"b\\c&lt;!--&lt;script&gt;x.txt";

class ListingInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
    const fs::path files = server_.site_dir() / "files";
    WriteText(files / "b.txt", "bbbbbbbbbb");
    WriteText(files / kChineseName, "zh");
    WriteText(files / kAwkwardName, "x");
    WriteText(files / ".hidden", "h");
    fs::create_directories(files / "sub");
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    profile_ = server_.root() / "chromium-profile";
    fs::create_directories(profile_);
  }

  // The DOM of `target` after its scripts ran.
  std::string DumpDom(const std::string& target) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + target;
    const std::string command =
        "timeout " + std::to_string(kBrowserSeconds) + "s " + kChromium +
        " --headless --no-sandbox --disable-gpu --disable-background-networking"
        " --disable-component-update --disable-sync --no-first-run"
        " --user-data-dir='" +
        profile_.string() + "' --dump-dom '" + url + "' 2>/dev/null";
    std::string dom;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return dom;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) dom.append(buffer, n);
    ::pclose(pipe);
    return dom;
  }

  // Positions of `texts` in `dom`, which must all be present and in order.
  static void ExpectInOrder(const std::string& dom, const std::vector<std::string>& texts) {
    size_t from = 0;
    for (const std::string& text : texts) {
      const size_t at = dom.find(text, from);
      EXPECT_NE(at, std::string::npos) << "missing or out of order: " << text;
      if (at == std::string::npos) return;
      from = at + text.size();
    }
  }

  ServerProcess server_;
  fs::path profile_;
};

TEST_F(ListingInBrowser, RendersEntriesNamesAndSortLinks) {
  const std::string dom = DumpDom("/files/");
  ASSERT_NE(dom.find("<tbody id=\"entries\">"), std::string::npos) << dom;

  // Parent link, the folder, then the files by lower-cased name.
  ExpectInOrder(dom, {
                         ">Parent directory</a>",
                         "class=\"dir\">sub/</a>",
                         "class=\"file\">b.txt</a>",
                         "class=\"file\">" + kAwkwardText + "</a>",
                         "class=\"file\">" + kChineseName + "</a>",
                     });
  EXPECT_EQ(dom.find(".hidden"), std::string::npos);
  EXPECT_NE(dom.find("1 folder, 3 files"), std::string::npos);
  // Links point at the entries themselves, escaped for a URL.
  EXPECT_NE(dom.find("href=\"%E4%B8%AD%E6%96%87.txt\""), std::string::npos);
  EXPECT_NE(dom.find("href=\"sub/\""), std::string::npos);
  // The sort links of the unsorted page.
  EXPECT_NE(dom.find("<a href=\"?C=N;O=D\">Name</a>"), std::string::npos);
  EXPECT_NE(dom.find("<a href=\"?C=M;O=A\">Last modified</a>"), std::string::npos);
  EXPECT_NE(dom.find("<a href=\"?C=S;O=A\">Size</a>"), std::string::npos);
  EXPECT_NE(dom.find("<span id=\"path\">/files/</span>"), std::string::npos);
}

TEST_F(ListingInBrowser, SortedPageOffersTheOtherOrder) {
  const std::string dom = DumpDom("/files/?C=N;O=D");
  ExpectInOrder(dom, {
                         "class=\"dir\">sub/</a>",
                         "class=\"file\">" + kChineseName + "</a>",
                         "class=\"file\">" + kAwkwardText + "</a>",
                         "class=\"file\">b.txt</a>",
                     });
  EXPECT_NE(dom.find("<a href=\"?C=N;O=A\">Name</a>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("aria-sort=\"descending\""), std::string::npos);
}

}  // namespace
}  // namespace zelmor::e2e
