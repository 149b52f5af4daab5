/*
 * Tests FileExtension against a table of paths, including GB18030 multi-byte names. It then tests
 * ChooseContentType against Content-Type.ini files written into temporary server and instance
 * folders. The fixture points the process-wide InstanceFolder and ServerDirectory at those folders
 * and clears both in TearDown. Each test writes only the entries it needs, so the fallbacks
 * through ".*" and ".shtml" can be seen case by case.
 */
#include "website/response/content_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"
#include "website/core/status_text.h"

namespace zelmor {
namespace {

struct ExtensionCase {
  std::string name;
  std::string path;
  std::string extension;
};

TEST(FileExtensionTest, Table) {
  // In "/site/x.\x81\x5c" the lead byte 0x81 is followed by a non-digit, so it takes two bytes and
  // the 0x5C inside it is no separator. In "\x81\x30\x81\x30" the digit second byte makes one
  // four-byte character. A lone 0x81 at the end is cut short and kept in the extension.
  const std::vector<ExtensionCase> cases = {
      // clang-format off
      {.name = "last dot wins", .path = "/site/a/b.tar.gz", .extension = "gz"},
      {.name = "no dot gives the whole name", .path = "/site/README", .extension = "README"},
      {.name = "trailing dot gives empty", .path = "/site/file.", .extension = ""},
      {.name = "dot in a folder does not count", .path = "/site/dir.d/README",
       .extension = "README"},
      {.name = "backslash separates", .path = "C:\\site\\page.HTML", .extension = "HTML"},
      {.name = "hidden name", .path = "/site/.profile", .extension = "profile"},
      {.name = "bare name", .path = "index.htm", .extension = "htm"},
      {.name = "empty path", .path = "", .extension = ""},
      {.name = "path ending in a separator", .path = "/site/dir/", .extension = ""},
      // GB18030: 0x81 0x5C is one character whose trail byte equals "\".
      {.name = "trail byte like a backslash is no separator", .path = "/site/x.\x81\x5c",
       .extension = "\x81\x5c"},
      {.name = "trail byte in a name without dot", .path = "/site/\x81\x5c" "abc",
       .extension = "\x81\x5c" "abc"},
      {.name = "four-byte character", .path = "/site/a.\x81\x30\x81\x30",
       .extension = "\x81\x30\x81\x30"},
      {.name = "cut character at the end", .path = "/site/a.b\x81", .extension = "b\x81"},
      // clang-format on
  };
  for (const ExtensionCase& c : cases) EXPECT_EQ(FileExtension(c.path), c.extension) << c.name;
}

// Content-Type.ini in a temporary server directory; the instance folder is
// a separate, initially empty folder.
class ChooseContentTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Both folders are created up front, so a test that writes no file still looks up existing,
    // empty folders.
    ASSERT_TRUE(platform::CreateDirectory(dir_.File("instance")));
    ASSERT_TRUE(platform::CreateDirectory(dir_.File("server")));
    Process().InstanceFolder = dir_.File("instance");
    Process().ServerDirectory = dir_.File("server");
  }
  void TearDown() override {
    Process().InstanceFolder.clear();
    Process().ServerDirectory.clear();
  }
  // Prepends the section header, because lookups read only the "Content-Type" section.
  void WriteTypes(std::string_view folder, std::string_view lines) {
    dir_.Write(std::string(folder) + "/Content-Type.ini",
               "[Content-Type]\r\n" + std::string(lines));
  }

  testing::TempDir dir_;
};

struct TypeCase {
  std::string name;
  std::string resource;  // ResourcePath
  std::string status;
  bool dynamic;
  std::string api_mime;
  std::string type;
};

TEST_F(ChooseContentTypeTest, Table) {
  // The ".=" entry serves both a name ending in a dot and POST output, since each gives an empty
  // word and so the key ".".
  WriteTypes("server",
             ".*=application/octet-stream\r\n"
             ".shtml=text/html; charset=utf-8\r\n"
             ".htm=text/html\r\n"
             ".gz=application/gzip\r\n"
             ".README=text/plain\r\n"
             ".=text/x-nameless\r\n"
             ".mp4=video/mp4\r\n"
             ".png=image/png\r\n"
             ".json=application/json\r\n");
  // "PHOTO.PNG" finding ".png" shows that keys are compared without regard to case. A 206 stays
  // below 300 and keeps the file type, while 301, 404 and 416 all take ".shtml" whatever the file.
  // In the dynamic cases the resource path is ignored and only api_mime forms the key.
  const std::vector<TypeCase> cases = {
      // clang-format off
      {.name = "last extension", .resource = "/s/a/b.tar.gz", .status = "200", .dynamic = false,
       .api_mime = "", .type = "application/gzip"},
      {.name = "whole name without dot", .resource = "/s/README", .status = "200",
       .dynamic = false, .api_mime = "", .type = "text/plain"},
      {.name = "trailing dot looks up the dot alone", .resource = "/s/file.", .status = "200",
       .dynamic = false, .api_mime = "", .type = "text/x-nameless"},
      {.name = "key case is ignored", .resource = "/s/PHOTO.PNG", .status = "200",
       .dynamic = false, .api_mime = "", .type = "image/png"},
      {.name = "unknown extension takes the default", .resource = "/s/x.xyz", .status = "200",
       .dynamic = false, .api_mime = "", .type = "application/octet-stream"},
      {.name = "partial answer keeps the file type", .resource = "/s/video.mp4", .status = "206",
       .dynamic = false, .api_mime = "", .type = "video/mp4"},
      {.name = "listing is a page", .resource = "", .status = "200", .dynamic = false,
       .api_mime = "", .type = "text/html"},
      {.name = "404 takes the status page type", .resource = "", .status = "404",
       .dynamic = false, .api_mime = "", .type = "text/html; charset=utf-8"},
      {.name = "416 of a png takes the status page type", .resource = "/s/a.png",
       .status = "416", .dynamic = false, .api_mime = "", .type = "text/html; charset=utf-8"},
      {.name = "redirect takes the status page type", .resource = "/s/docs", .status = "301",
       .dynamic = false, .api_mime = "", .type = "text/html; charset=utf-8"},
      {.name = "api type word", .resource = ".json", .status = "200", .dynamic = true,
       .api_mime = "json", .type = "application/json"},
      {.name = "post output looks up the dot alone", .resource = "", .status = "200",
       .dynamic = true, .api_mime = "", .type = "text/x-nameless"},
      // clang-format on
  };
  for (const TypeCase& c : cases) {
    RequestState state;
    state.answer.resource_path = c.resource;
    state.answer.status = StatusFromText(c.status);
    state.handler.is_dynamic = c.dynamic;
    state.handler.api_mime = c.api_mime;
    ChooseContentType(state);
    EXPECT_EQ(state.answer.content_type, c.type) << c.name;
  }
}

TEST_F(ChooseContentTypeTest, OnlyDefaultServesEveryFileAndStatusPage) {
  // With only ".*" present, ".html" falls back to it. A 404 asks for ".shtml", which is missing,
  // and also falls back to ".*".
  WriteTypes("server", ".*=application/x-all\r\n");
  RequestState file;
  file.answer.resource_path = "/s/page.html";
  file.answer.status = StatusFromText("200");
  ChooseContentType(file);
  EXPECT_EQ(file.answer.content_type, "application/x-all");
  RequestState page;
  page.answer.status = StatusFromText("404");
  ChooseContentType(page);
  EXPECT_EQ(page.answer.content_type, "application/x-all");
}

// No ini file exists in either folder, so ".*" yields the empty fallback. That empty text then
// becomes the fallback for every other key.
TEST_F(ChooseContentTypeTest, NoFileGivesEmptyTypes) {
  RequestState state;
  state.answer.resource_path = "/s/page.html";
  state.answer.status = StatusFromText("200");
  ChooseContentType(state);
  EXPECT_EQ(state.answer.content_type, "");
  RequestState page;
  page.answer.status = StatusFromText("404");
  ChooseContentType(page);
  EXPECT_EQ(page.answer.content_type, "");
}

// The same ".png" key in both folders shows that the instance folder's value is taken over the
// server directory's. The ".*" entry is written only on the server side, so it stays available.
TEST_F(ChooseContentTypeTest, InstanceFolderEntryWins) {
  WriteTypes("server", ".*=application/octet-stream\r\n.png=image/png\r\n");
  WriteTypes("instance", ".png=image/x-site-png\r\n");
  RequestState state;
  state.answer.resource_path = "/s/a.png";
  state.answer.status = StatusFromText("200");
  ChooseContentType(state);
  EXPECT_EQ(state.answer.content_type, "image/x-site-png");
}

}  // namespace
}  // namespace zelmor
