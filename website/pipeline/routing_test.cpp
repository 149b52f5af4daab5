#include "website/pipeline/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/formats/xml_reader.h"
#include "tests/support/temp_dir.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/status_text.h"

namespace zelmor {
namespace {

// A server directory with status texts and 400/500 pages showing their
// fields, a site with one file, and an API registry with /a and /b.
class RoutingTest : public ::testing::Test {
 protected:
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
  void TearDown() override {
    ProcessState& process = Process();
    process.ServerDirectory.clear();
    process.InstanceFolder.clear();
    process.SiteDirectory.clear();
    process.ApiTable.clear();
    process.ApiRegistry.reset();
  }

  static RequestState Request(std::string method, std::string path) {
    RequestState state;
    state.head.Method = std::move(method);
    state.head.Path = std::move(path);
    state.host = "example.com";
    state.answer.status = StatusFromText("200 OK");
    state.answer.content_encoding = "identity";
    return state;
  }

  testing::TempDir dir_;
};

TEST_F(RoutingTest, PostIsAnsweredByTheFailedPostDispatch) {
  RequestState state = Request("POST", "/a");  // an API path: POST still goes to POST handling
  RouteRequest(state);
  EXPECT_TRUE(state.handler.is_dynamic);
  EXPECT_EQ(state.handler.api_index, 0);
  EXPECT_EQ(state.answer.status.text, "500 Internal Server Error");
  EXPECT_EQ(state.answer.body,
            "DLL Error: RunDll.xml cannot be open, or all the POST requests are not allowed.");
  EXPECT_EQ(GetHeader(state.handler.output, "Content-Type"), "text/html");
  EXPECT_TRUE(state.answer.resource_path.empty());
}

TEST_F(RoutingTest, GetAndHeadOnAnApiPathAnswerAsAnApiWithoutLibrary) {
  struct Case {
    std::string name{};
    std::string method{};
    std::string path{};
    int index{};
    std::string resource_path{};
    double expires{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "with Mime and Expires", .method = "GET", .path = "/a", .index = 1, .resource_path = ".json",
       .expires = 2.5},
      {.name = "without them", .method = "GET", .path = "/B", .index = 2, .resource_path = ".", .expires = 0},
      {.name = "HEAD, as the GET", .method = "HEAD", .path = "/A", .index = 1, .resource_path = ".json",
       .expires = 2.5},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state = Request(c.method, c.path);
    EXPECT_TRUE(CallsHandler(state));
    RouteRequest(state);
    EXPECT_EQ(state.handler.api_index, c.index);
    EXPECT_TRUE(state.handler.is_dynamic);
    EXPECT_EQ(state.answer.status.text, "500 Internal Server Error");
    EXPECT_EQ(state.answer.body, "DLL Error: " + c.path + " was an invalid api.");
    EXPECT_EQ(state.answer.resource_path, c.resource_path);
    EXPECT_DOUBLE_EQ(state.handler.api_expires, c.expires);
  }
}

TEST_F(RoutingTest, OtherGetsGoToTheStaticResources) {
  RequestState state = Request("GET", "/page.html");
  RouteRequest(state);
  EXPECT_EQ(state.handler.api_index, 0);
  EXPECT_FALSE(state.handler.is_dynamic);
  EXPECT_EQ(state.answer.status.text, "200 OK");
  EXPECT_EQ(state.answer.resource_path, dir_.File("site/page.html"));
}

}  // namespace
}  // namespace zelmor
