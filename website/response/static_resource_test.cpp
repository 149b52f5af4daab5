/*
 * Tests static resolution and the content fill against a real temporary site and server directory
 * that SetUp builds afresh for each test. The status texts and the 403, 404, 423 and folder
 * templates written there make each page echo its URL and Host fields, so a whole body can be
 * compared as a plain string. Each test builds a RequestState with Request, runs ResolveStatic,
 * FillBody or FillBodyWith, and compares status text, body, resource path and location. The paths
 * set on Process() are shared state: SetUp must set them before any resolution, and TearDown
 * clears them again.
 */
#include "website/response/static_resource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"
#include "website/core/status_text.h"
#include "website/response/response_head.h"

namespace zelmor {
namespace {

// "中文" in GB18030 (program text); the platform layer names the file in UTF-8.
constexpr std::string_view kChineseGb = "\xD6\xD0\xCE\xC4";

// 5 << 30 is 5,368,709,120 bytes, more than 2^32, so the fill must carry the length as int64_t all
// the way into the file slice.
constexpr int64_t kFiveGiB = int64_t{5} << 30;

// Gives no file for any path. FillBodyWith calls it only when resolution kept neither a resource
// nor a file, so only cases that set resource_path by hand reach it.
std::optional<platform::ReadableFile> CannotOpen(std::string_view) { return std::nullopt; }

// A site and a server directory whose pages show their fields:
//   a.txt, empty.txt, .secret, 中文.txt
//   docs/            folder without index (redirect target, listing)
//   empty/           empty folder
//   withindex/       index.htm and index.html
//   skipdir/         index.a/ (a folder) and index.b
//   .hid/            hidden folder holding index.html and x.txt
//   .well-known/acme/token
class StaticResourceTest : public ::testing::Test {
 protected:
  // A missing temporary directory stops the test here, before any path below it is used.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ProcessState& process = Process();
    process.ServerDirectory = dir_.File("server");
    process.InstanceFolder = dir_.File("server/instance");
    process.SiteDirectory = dir_.File("site");
    // Each parent is listed before its children. skipdir/index.a is a folder whose name matches
    // the index pattern, and the test expects resolution to pass over it and take index.b.
    for (const char* folder :
         {"server", "server/instance", "server/WebsiteSettings", "site", "site/docs", "site/empty",
          "site/withindex", "site/skipdir", "site/skipdir/index.a", "site/.hid", "site/.well-known",
          "site/.well-known/acme"})
      ASSERT_TRUE(platform::CreateDirectory(dir_.File(folder)));
    // These texts become the status texts compared below, such as "404 Not Found". The templates
    // make an error body read as "404 /nope.txt example.com:8080".
    dir_.Write("server/status.ini",
               "[default]\n301=Moved Permanently\n304=Not Modified\n403=Forbidden\n"
               "404=Not Found\n423=Locked\n");
    dir_.Write("server/WebsiteSettings/403.shtml", "403 <!-- URL --> <!-- Host -->");
    dir_.Write("server/WebsiteSettings/404.shtml", "404 <!-- URL --> <!-- Host -->");
    dir_.Write("server/WebsiteSettings/423.shtml", "locked");
    dir_.Write("server/WebsiteSettings/folder.shtml", "list:<!-- FileList -->");
    dir_.Write("site/a.txt", "hello");
    dir_.Write("site/empty.txt", "");
    dir_.Write("site/.secret", "secret");
    // The file is named with the bytes of kChineseGb, and resolution is expected to find it by
    // those same bytes in the request path.
    dir_.Write("site/" + std::string(kChineseGb) + ".txt", "zh");
    dir_.Write("site/docs/d.txt", "d");
    dir_.Write("site/withindex/index.html", "html");
    // index.html is written before index.htm, yet the "first by name" case expects index.htm. The
    // choice therefore follows byte order of names ("htm" before "html"), not write order.
    dir_.Write("site/withindex/index.htm", "htm");
    dir_.Write("site/skipdir/index.b", "b");
    dir_.Write("site/.hid/index.html", "hidden index");
    dir_.Write("site/.hid/x.txt", "inside hidden");
    dir_.Write("site/.well-known/acme/token", "token");
  }
  // Clears the process paths so that no later code resolves against a directory that is being
  // removed.
  void TearDown() override {
    ProcessState& process = Process();
    process.ServerDirectory.clear();
    process.InstanceFolder.clear();
    process.SiteDirectory.clear();
  }

  // The absolute path as resolution builds it: the site directory joined with a path that begins
  // with "/".
  std::string Site(std::string_view relative) const {
    return dir_.File("site") + std::string(relative);
  }

  // Starts at "200 OK" because resolution replaces a status only when it is below a floor (300,
  // 400 or 423). The host carries its port, which shows up in error pages and redirects.
  static RequestState Request(std::string method, std::string path, std::string query = "") {
    RequestState state;
    state.head.Method = std::move(method);
    state.head.Path = std::move(path);
    state.head.Query = std::move(query);
    state.host = "example.com:8080";
    state.answer.status = StatusFromText("200 OK");
    state.answer.content_encoding = "identity";
    return state;
  }

  // Replaces all headers with this one, so GetHeader finds it as the first and only line of that
  // name.
  static void SetHeader(RequestState& state, std::string name, std::string value) {
    state.head.HeaderNames = {std::move(name)};
    state.head.HeaderValues = {std::move(value)};
  }

  testing::TempDir dir_;
};

// The defaults describe a plain served file: GET, 200, no body yet (FillBody decides it later) and
// no location.
struct ResolveCase {
  std::string name{};
  std::string method = "GET";
  std::string path{};
  std::string query{};
  std::string status = "200 OK";
  std::string body{};
  std::string resource{};  // below the site directory; "" for none
  std::string location{};
};

TEST_F(StaticResourceTest, ResolvesFilesFoldersAndRefusals) {
  const std::vector<ResolveCase> cases = {
      // clang-format off
      {.name = "file", .path = "/a.txt", .resource = "/a.txt"},
      {.name = "empty file", .path = "/empty.txt", .resource = "/empty.txt"},
      {.name = "Chinese file name", .path = "/" + std::string(kChineseGb) + ".txt",
       .resource = "/" + std::string(kChineseGb) + ".txt"},
      {.name = "missing file", .path = "/nope.txt", .status = "404 Not Found",
       .body = "404 /nope.txt example.com:8080"},
      {.name = "hidden file", .path = "/.secret", .status = "403 Forbidden",
       .body = "403 /.secret example.com:8080"},
      {.name = "file inside a hidden folder", .path = "/.hid/x.txt", .status = "403 Forbidden",
       .body = "403 /.hid/x.txt example.com:8080"},
      {.name = "file below .well-known", .path = "/.well-known/acme/token",
       .resource = "/.well-known/acme/token"},
      {.name = ".well-known itself is not listed", .path = "/.well-known/",
       .status = "403 Forbidden", .body = "403 /.well-known/ example.com:8080"},
      {.name = "folder without slash", .path = "/docs", .status = "301 Moved Permanently",
       .body = "301 Moved Permanently", .resource = "/docs",
       .location = "//example.com:8080/docs/"},
      {.name = "folder without slash keeps the query", .path = "/docs", .query = "x=1",
       .status = "301 Moved Permanently", .body = "301 Moved Permanently", .resource = "/docs",
       .location = "//example.com:8080/docs/?x=1"},
      {.name = "HEAD of a folder: same redirect, no body", .method = "HEAD", .path = "/docs",
       .status = "301 Moved Permanently", .resource = "/docs",
       .location = "//example.com:8080/docs/"},
      {.name = "index file: first by name", .path = "/withindex/",
       .resource = "/withindex/index.htm"},
      {.name = "index folder skipped", .path = "/skipdir/", .resource = "/skipdir/index.b"},
      {.name = "listing", .path = "/docs/", .body = "list:\"d.txt\""},
      {.name = "listing of an empty folder", .path = "/empty/", .body = "list:"},
      {.name = "missing folder", .path = "/gone/", .status = "404 Not Found",
       .body = "404 /gone/ example.com:8080"},
      {.name = "a file asked as a folder", .path = "/a.txt/", .status = "404 Not Found",
       .body = "404 /a.txt/ example.com:8080"},
      {.name = "hidden folder", .path = "/.hid/", .status = "403 Forbidden",
       .body = "403 /.hid/ example.com:8080"},
      // clang-format on
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state = Request(c.method, c.path, c.query);
    ResolveStatic(state);
    EXPECT_EQ(state.answer.status.text, c.status);
    EXPECT_EQ(state.answer.body, c.body);
    // An empty resource means nothing was kept. A folder redirect still keeps the folder, as the
    // "/docs" cases show.
    EXPECT_EQ(state.answer.resource_path, c.resource.empty() ? "" : Site(c.resource));
    EXPECT_EQ(state.answer.location, c.location);
  }
}

// The redirect names the host as the client sent it: an IPv6 address keeps
// its brackets, in the record and on the wire.
TEST_F(StaticResourceTest, AFoldersSlashRedirectKeepsABracketedHost) {
  // Each host is copied verbatim between "//" and the path. Nothing splits off or rebuilds the
  // port, so the brackets survive.
  const struct {
    std::string host, location;
  } cases[] = {
      {"[::1]:8080", "//[::1]:8080/docs/"},
      {"[2001:db8::1]", "//[2001:db8::1]/docs/"},
      {"[::ffff:127.0.0.1]:80", "//[::ffff:127.0.0.1]:80/docs/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    RequestState state = Request("GET", "/docs");
    state.host = c.host;
    ResolveStatic(state);
    EXPECT_EQ(state.answer.status.text, "301 Moved Permanently");
    EXPECT_EQ(state.answer.location, c.location);
    EXPECT_EQ(EncodeLocation(state.answer.location), c.location);
  }
}

TEST_F(StaticResourceTest, RootServesItsIndexOrItsListing) {
  RequestState listing = Request("GET", "/");
  ResolveStatic(listing);
  EXPECT_EQ(listing.answer.status.text, "200 OK");
  // rfind from position 0 tests only the prefix, so the test also requires the "docs/" entry to
  // come first.
  EXPECT_EQ(listing.answer.body.rfind("list:\"docs/\",", 0), 0u) << listing.answer.body;
  EXPECT_EQ(listing.answer.body.find(".hid"), std::string::npos);
  EXPECT_EQ(listing.answer.body.find(".secret"), std::string::npos);

  // Written only after the first request, because ResolveDirectory scans the folder again on each
  // request. The root then resolves to index.html and leaves the body empty for FillBody.
  dir_.Write("site/index.html", "home");
  RequestState index = Request("GET", "/");
  ResolveStatic(index);
  EXPECT_EQ(index.answer.resource_path, Site("/index.html"));
  EXPECT_TRUE(index.answer.body.empty());
}

// For the root, the 404 step is skipped, and a missing entry then counts as hidden and gives 403.
// Paths below the root find nothing and give 404.
TEST_F(StaticResourceTest, AMissingSiteDirectoryRefusesItsRootAndFindsNothingBelow) {
  Process().SiteDirectory = dir_.File("no-such-site");
  const std::vector<ResolveCase> cases = {
      // clang-format off
      {.name = "the root", .path = "/", .status = "403 Forbidden",
       .body = "403 / example.com:8080"},
      {.name = "a folder below", .path = "/docs/", .status = "404 Not Found",
       .body = "404 /docs/ example.com:8080"},
      {.name = "a file below", .path = "/a.txt", .status = "404 Not Found",
       .body = "404 /a.txt example.com:8080"},
      // clang-format on
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state = Request(c.method, c.path, c.query);
    ResolveStatic(state);
    EXPECT_EQ(state.answer.status.text, c.status);
    EXPECT_EQ(state.answer.body, c.body);
    EXPECT_TRUE(state.answer.resource_path.empty());
  }
}

// index.a comes before index.htm by name, so it is the first match. ResolveDirectory answers 403
// at the first hidden match and never tries the next one.
TEST_F(StaticResourceTest, HiddenIndexIsRefusedEvenWithAVisibleOneAfterIt) {
  dir_.Write("site/withindex/index.a", "hidden by attribute");
  // The attribute value is passed on unchanged. A file system that refuses it skips the test
  // instead of failing it.
  if (!platform::SetAttributes(Site("/withindex/index.a"), 2))
    GTEST_SKIP() << "no extended attributes on this file system";
  RequestState state = Request("GET", "/withindex/");
  ResolveStatic(state);
  EXPECT_EQ(state.answer.status.text, "403 Forbidden");
  EXPECT_TRUE(state.answer.resource_path.empty());
}

TEST_F(StaticResourceTest, NotModifiedOnlyForTheByteEqualDate) {
  // Built with the same HttpDateUnix call that NotModifiedSince uses, so the first case is
  // byte-equal and gives 304.
  const std::string last_modified = HttpDateUnix(platform::LastWriteTime(Site("/a.txt"))->seconds);
  struct Case {
    std::string name{};
    std::string path{};
    std::string since{};
    std::string status{};
    std::string location{};
  };
  // Drops the last four characters, " GMT", and appends " +0000". That is the same instant in
  // other bytes, so no 304. Lower-casing fails the byte comparison in the same way.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "echoed Last-Modified", .path = "/a.txt", .since = last_modified,
       .status = "304 Not Modified"},
      {.name = "same instant, other form", .path = "/a.txt",
       .since = last_modified.substr(0, last_modified.size() - 4) + " +0000",
       .status = "200 OK"},
      {.name = "lower-cased", .path = "/a.txt", .since = ToLowerAscii(last_modified),
       .status = "200 OK"},
      {.name = "no header", .path = "/a.txt", .since = "", .status = "200 OK"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state = Request("GET", c.path);
    if (!c.since.empty()) SetHeader(state, "If-Modified-Since", c.since);
    ResolveStatic(state);
    EXPECT_EQ(state.answer.status.text, c.status);
    // Resolution never sets a body for a file, whether the answer is 304 or 200.
    EXPECT_TRUE(state.answer.body.empty());
    EXPECT_EQ(state.answer.location, c.location);
  }
}

// Resolution looks at the file once and the body is that very file: size,
// time and bytes stay those of the file resolved, even when the name is
// replaced before the answer is built.
TEST_F(StaticResourceTest, TheBodyIsTheFileAsItWasResolved) {
  RequestState state = Request("GET", "/a.txt");
  ResolveStatic(state);
  ASSERT_TRUE(state.answer.resource.has_value());
  const platform::FileTime written = state.answer.resource->written;
  // Replacing the file after resolution changes the name's target. FillBody uses the file and info
  // that Keep stored, so the length stays 5 ("hello"), not the replacement's 20.
  dir_.Write("site/a.new", "a longer replacement");
  ASSERT_TRUE(platform::ReplaceFile(Site("/a.new"), Site("/a.txt")));
  FillBody(state);
  ASSERT_TRUE(state.answer.body_from_file);
  EXPECT_EQ(state.answer.BodyLength(), 5);
  EXPECT_EQ(ResourceSize(state.answer), 5);
  // ResourceWriteTime reads the kept resource first, so it reports the time of the resolved file,
  // not the replacement's.
  EXPECT_EQ(ResourceWriteTime(state.answer)->nanoseconds, written.nanoseconds);
  ASSERT_NE(state.answer.resource_file, nullptr);
  char bytes[5] = {};
  EXPECT_EQ(state.answer.resource_file->ReadAt(0, bytes, 5), 5);
  EXPECT_EQ(std::string(bytes, 5), "hello");
}

struct FillCase {
  std::string name{};
  std::string resource{};  // below the site directory
  // The real opener by default. Only the unreadable cases swap it.
  FileOpener open = &platform::ReadableFile::Open;
  std::string status_before = "200 OK";
  // Expected.
  bool from_file = false;
  int64_t length = 0;
  std::string status = "200 OK";
  std::string body{};
};

TEST_F(StaticResourceTest, FillBodyNamesTheFileOrReportsItLocked) {
  dir_.Write("site/big.bin", "");
  // Extends the empty file to 5 GiB without writing its bytes.
  ASSERT_TRUE(platform::TruncateFile(Site("/big.bin"), kFiveGiB));
  // With CannotOpen: the empty file has size 0, which fails the ">= 1" test, so there is no 423. A
  // status of 500 is not below 423 and stays. 304 is below 423, so the 423 page replaces it. The
  // folder case ends with no body and no slice.
  const std::vector<FillCase> cases = {
      // clang-format off
      {.name = "readable file", .resource = "/a.txt", .from_file = true, .length = 5},
      {.name = "5 GiB sparse file", .resource = "/big.bin", .from_file = true,
       .length = kFiveGiB},
      {.name = "empty file", .resource = "/empty.txt", .from_file = true, .length = 0},
      {.name = "unreadable file", .resource = "/a.txt", .open = &CannotOpen,
       .status = "423 Locked", .body = "locked"},
      {.name = "unreadable empty file is just empty", .resource = "/empty.txt",
       .open = &CannotOpen},
      {.name = "unreadable under a status of 423 or more", .resource = "/a.txt",
       .open = &CannotOpen, .status_before = "500 Internal Server Error",
       .status = "500 Internal Server Error"},
      {.name = "unreadable 304 becomes 423", .resource = "/a.txt", .open = &CannotOpen,
       .status_before = "304 Not Modified", .status = "423 Locked", .body = "locked"},
      {.name = "folder (after a 304) gives nothing", .resource = "/docs",
       .status_before = "304 Not Modified", .status = "304 Not Modified"},
      // clang-format on
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only resource_path is set, never resource. FillBodyWith must therefore open the file itself
    // through c.open, which is what lets CannotOpen take effect.
    RequestState state = Request("GET", c.resource);
    state.answer.resource_path = Site(c.resource);
    state.answer.status = StatusFromText(c.status_before);
    FillBodyWith(state, c.open);
    EXPECT_EQ(state.answer.body_from_file, c.from_file);
    // For a file body the length is that of the one slice; otherwise it is the size of the text
    // body.
    EXPECT_EQ(state.answer.BodyLength(),
              c.from_file ? c.length : static_cast<int64_t>(c.body.size()));
    if (c.from_file) {
      ASSERT_EQ(state.answer.file_slices.size(), 1u);
      EXPECT_EQ(state.answer.file_slices[0].offset, 0);
      EXPECT_EQ(state.answer.file_slices[0].length, c.length);
    }
    EXPECT_EQ(state.answer.status.text, c.status);
    EXPECT_EQ(state.answer.body, c.body);
  }
}

// Each case trips exactly one early-return condition of FillBodyWith. The body must stay as
// prepared and the status at 200.
TEST_F(StaticResourceTest, FillBodyLeavesDecidedAnswersAlone) {
  struct Case {
    std::string name{};
    void (*prepare)(RequestState&);
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "body already decided", .prepare = [](RequestState& s) { s.answer.body = "x"; }},
      {.name = "handler answer", .prepare = [](RequestState& s) { s.handler.is_dynamic = true; }},
      {.name = "redirect", .prepare = [](RequestState& s) { s.answer.location = "//h/docs/"; }},
      {.name = "no file behind it", .prepare = [](RequestState& s) { s.answer.resource_path.clear(); }},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state = Request("GET", "/a.txt");
    state.answer.resource_path = Site("/a.txt");
    c.prepare(state);
    const std::string body = state.answer.body;
    // The failing opener runs first. Had either call passed the guard, /a.txt (5 bytes) would have
    // given the 423 page, or FillBody would have set body_from_file.
    FillBodyWith(state, &CannotOpen);
    FillBody(state);
    EXPECT_FALSE(state.answer.body_from_file);
    EXPECT_EQ(state.answer.body, body);
    EXPECT_EQ(state.answer.status.text, "200 OK");
  }
}

}  // namespace
}  // namespace zelmor
