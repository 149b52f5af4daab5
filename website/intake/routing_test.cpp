/*
 * Checks request routing against a temporary server directory and API registry that are set up in
 * the process-wide state. FindApiIn is driven over small tables to show how the binary search
 * behaves with case, prefixes, ordering and non-ASCII bytes. TakeHandlerOutput is checked for
 * which status text wins. RouteRequest is checked on each branch: POST, HEAD and GET on an API
 * path, and a GET on a static file. In this setup no handler library answers, so every dynamic
 * request ends with the 500 page.
 */
#include "website/intake/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/xml_reader.h"
#include "tests/support/temp_dir.h"
#include "website/intake/parse_head.h"
#include "website/intake/process_state.h"

namespace zelmor {
namespace {

// Worked case for "out of order": low 0, high 1, middle 0 probes "/b", which is above "/a", so
// high becomes -1 and the result is 0. In the mixed-case table the probe at 1 is "/api/three",
// which is below "/api/two", so low becomes 2 and the next probe at 2 matches, giving 3.
TEST(FindApiTest, BinarySearchOverLowerCasedUrls) {
  struct Case {
    std::string name{};
    std::vector<std::string> table{};
    std::string path{};
    int expected{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "first, case ignored", .table = {"/a", "/b"}, .path = "/A", .expected = 1},
      {.name = "second", .table = {"/a", "/b"}, .path = "/b", .expected = 2},
      {.name = "absent", .table = {"/a", "/b"}, .path = "/c", .expected = 0},
      {.name = "out of order is not found", .table = {"/b", "/a"}, .path = "/a", .expected = 0},
      {.name = "empty table", .table = {}, .path = "/a", .expected = 0},
      {.name = "prefix is another entry", .table = {"/a", "/ab"}, .path = "/a", .expected = 1},
      {.name = "longer entry", .table = {"/a", "/ab"}, .path = "/ab", .expected = 2},
      {.name = "mixed-case table in lower-cased order",
       .table = {"/API/One", "/api/three", "/Api/Two", "/api/zz"},
       .path = "/api/TWO",
       .expected = 3},
      {.name = "bytes compare unsigned",
       .table = {"/a", "/b", "/\xC0\xC1"},
       .path = "/\xC0\xC1",
       .expected = 3},
      {.name = "path not lowered beyond ASCII",
       .table = {"/\xC0"},
       .path = "/\xE0",
       .expected = 0},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindApiIn(c.table, c.path), c.expected);
  }
}

// A slot whose status is not 200 wins over the file's first word. A bare "200" still counts as
// 200, so the file word is taken, with "_" turned into blanks.
TEST(TakeHandlerOutputTest, StatusFromTheSlotOrTheFirstWordOfTheFile) {
  struct Case {
    std::string name{};
    std::string handler_status{};
    std::string file_first_word{};
    std::string expected{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "handler answered", .handler_status = "200 OK", .file_first_word = "404_Not_Found",
       .expected = "404 Not Found"},
      {.name = "slot holds a failure", .handler_status = "500 Internal Server Error",
       .file_first_word = "200_OK", .expected = "500 Internal Server Error"},
      {.name = "bare 200 slot", .handler_status = "200", .file_first_word = "201_Created",
       .expected = "201 Created"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state;
    state.HandlerStatus = c.handler_status;
    // The file's first word lands in Method. Passing false as the third argument keeps its case,
    // so "404_Not_Found" is not upper-cased.
    state.HandlerOutput =
        ParseHeadBytes(c.file_first_word + " / HTTP/1.1\r\nX-A: 1\r\n\r\nbody", true, false);
    TakeHandlerOutput(state);
    EXPECT_EQ(state.StatusText, c.expected);
    EXPECT_EQ(state.ResponseBody, "body");
    // ApiIndex stays 0, so no Mime or Expires is read and ResourcePath is left alone.
    EXPECT_TRUE(state.ResourcePath.empty());  // not an API answer
  }
}

// A server directory with status texts and 400/500 pages showing their
// fields, a site with one file, and an API registry with /a and /b.
class RoutingTest : public ::testing::Test {
 protected:
  // The 400 and 500 pages hold nothing but their field, so a response body equals the raw Explain
  // or Detail text. Only the first API entry has Mime and Expires. ApiTable must be ascending by
  // lower-cased Url, as FindApiIn requires.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ProcessState& process = Process();
    process.ServerDirectory = dir_.path();
    process.InstanceFolder = dir_.File("instance");
    process.SiteDirectory = dir_.File("site");
    platform::CreateDirectory(dir_.File("instance"));
    platform::CreateDirectory(dir_.File("site"));
    platform::CreateDirectory(dir_.File("WebsiteSettings"));
    dir_.Write("status.ini", "[default]\n400=Bad Request\n500=Internal Server Error\n");
    dir_.Write("WebsiteSettings/400.shtml", "<!-- Explain -->");
    dir_.Write("WebsiteSettings/500.shtml", "<!-- Detail -->");
    dir_.Write("site/page.html", "page");
    const std::string registry =
        dir_.Write("instance/ApiDll.xml",
                   "<Main><Api><One><Url>/a</Url><Mime>json</Mime><Expires>2.5</Expires></One>"
                   "<Two><Url>/b</Url></Two></Api></Main>");
    process.ApiRegistry = platform::XmlDocument::Load(registry);
    ASSERT_NE(process.ApiRegistry, nullptr);
    process.ApiTable = {"/a", "/b"};
  }
  // The process state is shared by every test in the binary, so each field set in SetUp is cleared
  // here.
  void TearDown() override {
    ProcessState& process = Process();
    process.ServerDirectory.clear();
    process.InstanceFolder.clear();
    process.SiteDirectory.clear();
    process.ApiTable.clear();
    process.ApiRegistry.reset();
  }

  // StatusText starts as "200 OK" so that a route which leaves it alone can be told apart from one
  // that sets it.
  static RequestState Request(std::string method, std::string path) {
    RequestState state;
    state.Head.Method = std::move(method);
    state.Head.Path = std::move(path);
    state.Host = "example.com";
    state.StatusText = "200 OK";
    state.ContentEncoding = "identity";
    return state;
  }

  testing::TempDir dir_;
};

// POST is handled before any API lookup, so ApiIndex stays 0 even though "/a" is registered. The
// expected text is the dispatch failure shown through the Detail field.
TEST_F(RoutingTest, PostIsAnsweredByTheFailedPostDispatch) {
  RequestState state = Request("POST", "/a");  // an API path: POST still goes to POST handling
  RouteRequest(state);
  EXPECT_TRUE(state.IsDynamic);
  EXPECT_EQ(state.ApiIndex, 0);
  EXPECT_EQ(state.HandlerStatus, "500 Internal Server Error");
  EXPECT_EQ(state.StatusText, "500 Internal Server Error");
  EXPECT_EQ(state.ResponseBody,
            "DLL Error: RunDll.xml cannot be open, or all the POST requests are not allowed.");
  EXPECT_EQ(GetHeader(state.HandlerOutput, "Content-Type"), "text/html");
  EXPECT_TRUE(state.ResourcePath.empty());
}

// "/A" is found at index 1 despite its case. The request is refused before IsDynamic is set.
TEST_F(RoutingTest, HeadOnAnApiPathIsRefused) {
  RequestState state = Request("HEAD", "/A");
  RouteRequest(state);
  EXPECT_EQ(state.ApiIndex, 1);
  EXPECT_FALSE(state.IsDynamic);
  EXPECT_EQ(state.StatusText, "400 Bad Request");
  EXPECT_EQ(state.ResponseBody, "[Code -3] Cannot use HEAD in the API source.");
}

// With no library loaded the call fails, and the body is the 500 Detail text. ResourcePath is "."
// plus Mime, which is just "." when Mime is absent. A missing Expires reads as 0.
TEST_F(RoutingTest, GetOnAnApiPathAnswersAsAnApiWithoutLibrary) {
  struct Case {
    std::string name{};
    std::string path{};
    int index{};
    std::string resource_path{};
    double expires{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "with Mime and Expires", .path = "/a", .index = 1, .resource_path = ".json",
       .expires = 2.5},
      {.name = "without them", .path = "/B", .index = 2, .resource_path = ".", .expires = 0},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state = Request("GET", c.path);
    RouteRequest(state);
    EXPECT_EQ(state.ApiIndex, c.index);
    EXPECT_TRUE(state.IsDynamic);
    EXPECT_EQ(state.StatusText, "500 Internal Server Error");
    EXPECT_EQ(state.ResponseBody, "DLL Error: " + c.path + " was an invalid api.");
    EXPECT_EQ(state.ResourcePath, c.resource_path);
    EXPECT_DOUBLE_EQ(state.ApiExpires, c.expires);
  }
}

// "/page.html" is not in ApiTable, so the static resolver maps it under SiteDirectory and keeps
// the preset status.
TEST_F(RoutingTest, OtherGetsGoToTheStaticResources) {
  RequestState state = Request("GET", "/page.html");
  RouteRequest(state);
  EXPECT_EQ(state.ApiIndex, 0);
  EXPECT_FALSE(state.IsDynamic);
  EXPECT_EQ(state.StatusText, "200 OK");
  EXPECT_EQ(state.ResourcePath, dir_.File("site/page.html"));
}

}  // namespace
}  // namespace zelmor
