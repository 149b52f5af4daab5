/*
 * Tests the API path in the order a request takes it. FindApiIn runs on tables given directly, and
 * SubmitValues on queries split by ParseQuery. FindApiHandler runs on registries loaded from small
 * ApiDll.xml files. CallApi calls a real handler library placed in temporary server directories.
 * Each table-driven case carries a name that SCOPED_TRACE attaches to any failure.
 */
#include "website/extensions/api_dispatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "website/core/parse_head.h"
#include "website/extensions/test_server_dirs.h"

namespace zelmor {
namespace {

TEST(FindApiTest, BinarySearchOverLowerCasedUrls) {
  struct Case {
    std::string name{};
    std::vector<std::string> table{};
    std::string path{};
    int expected{};
  };
  // For {"/b", "/a"} the first probe is "/b", which sorts after "/a", so high drops to -1 and 0
  // results. Lower-cased, the mixed-case table reads /api/one, /api/three, /api/two, /api/zz,
  // which is ascending, so "/api/TWO" is found third. Unsigned comparison puts 0xC0 after 'b'. The
  // last case shows that only ASCII letters are lowered, so 0xE0 does not match 0xC0.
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

TEST(SubmitValuesTest, OneValuePerSubmitNameInSubmitOrder) {
  struct Case {
    std::string name;
    std::string submit;
    std::string query;
    std::vector<std::string> expected;
  };
  // In the first case x appears twice and the earlier x=1 wins. In "a;;b" the empty middle piece
  // stays "" even though the query holds a parameter with an empty name.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "submit order, first duplicate wins", .submit = "x;y", .query = "y=2&x=1&x=3",
       .expected = {"1", "2"}},
      {.name = "names compared with case", .submit = "x", .query = "X=1", .expected = {""}},
      {.name = "query order does not matter", .submit = "id;name", .query = "name=kim&id=7",
       .expected = {"7", "kim"}},
      {.name = "absent parameters give empty values", .submit = "id;name", .query = "ID=7",
       .expected = {"", ""}},
      {.name = "a name submitted twice gets the same value", .submit = "a;a", .query = "a=1&a=2",
       .expected = {"1", "1"}},
      {.name = "empty piece matches nothing, not even an empty name", .submit = "a;;b",
       .query = "=5&a=1&b=2", .expected = {"1", "", "2"}},
      {.name = "trailing separator is an empty piece", .submit = "tz;", .query = "tz=8",
       .expected = {"8", ""}},
      {.name = "no names", .submit = "", .query = "a=1", .expected = {}},
      {.name = "parameter without value", .submit = "flag", .query = "flag", .expected = {""}},
      {.name = "value keeps its = signs", .submit = "q", .query = "q=a=b", .expected = {"a=b"}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names, values;
    ParseQuery(c.query, names, values);
    EXPECT_EQ(SubmitValues(c.submit, names, values), c.expected);
  }
}

TEST(FindApiHandlerTest, LinkAndNameMustBothBeThere) {
  struct Case {
    std::string name;
    std::string api;  // one child of <Api>
    std::optional<std::string> link;
  };
  // Each registry holds a single entry, so index 1 is that entry and index 2 never exists. A Name
  // of one blank must come back from Value as empty, because FindApiHandler only tests for
  // emptiness.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "both", .api = "<a><Url>/a</Url><Link>x.so</Link><Name>f</Name></a>",
       .link = "x.so"},
      {.name = "Link missing", .api = "<a><Url>/a</Url><Name>f</Name></a>",
       .link = std::nullopt},
      {.name = "Name missing", .api = "<a><Url>/a</Url><Link>x.so</Link></a>",
       .link = std::nullopt},
      {.name = "Link empty", .api = "<a><Url>/a</Url><Link/><Name>f</Name></a>",
       .link = std::nullopt},
      {.name = "Name only blanks", .api = "<a><Url>/a</Url><Link>x.so</Link><Name> </Name></a>",
       .link = std::nullopt},
      // clang-format on
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto registry = platform::XmlDocument::Load(
        dir.Write("ApiDll.xml", "<Main><Api>" + c.api + "</Api></Main>"));
    ASSERT_NE(registry, nullptr);
    const std::optional<HandlerTarget> target = FindApiHandler(registry.get(), 1);
    ASSERT_EQ(target.has_value(), c.link.has_value());
    if (target) {
      EXPECT_EQ(target->link, *c.link);
    }
    EXPECT_FALSE(FindApiHandler(registry.get(), 2).has_value());
  }
  EXPECT_FALSE(FindApiHandler(nullptr, 1).has_value());
}

class CallApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dirs_.ok());
    ASSERT_TRUE(dirs_.AddLibrary("handler_api.so", "handler_api.so"));
    // Entry 1 points at the test library's export #2 with Submit "id;name". Entry 2 has an empty
    // Link, so FindApiHandler rejects it.
    Process().ApiRegistry = platform::XmlDocument::Load(
        dirs_.WriteRegistry("ApiDll.xml",
                            "<Main><Api>"
                            "<e><Url>/api/echo</Url><Link>handler_api.so</Link><Name>#2</Name>"
                            "<Submit>id;name</Submit></e>"
                            "<x><Url>/api/x</Url><Link></Link><Name>f</Name></x>"
                            "</Api></Main>"));
    ASSERT_NE(Process().ApiRegistry, nullptr);
    // These fixed head fields are what the echo handler reports back, and the body assertions look
    // for them.
    head_.Method = "GET";
    head_.HeaderNames = {"Host"};
    head_.HeaderValues = {"example.com"};
  }

  testing::ServerDirs dirs_;
  RequestHead head_;
};

TEST_F(CallApiTest, HandlerGetsTheSubmitValuesEachFollowedBySemicolon) {
  head_.Path = "/api/echo";
  std::vector<std::string> names, values;
  ParseQuery("name=kim&id=7", names, values);
  const std::vector<std::string> args = SubmitArguments(1, names, values);
  EXPECT_EQ(args, (std::vector<std::string>{"7", "kim"}));

  // The handler's answer is written to a file. ParseHead reads it back, and the body is searched
  // for each echoed field.
  const HandlerCall call = CallApi(1, "10.0.0.1", args, head_);
  ASSERT_TRUE(call.failure.empty()) << call.failure;
  const std::string body = ParseHead(call.response_path, true, false).Body;
  EXPECT_NE(body.find("\"args\": [\"7\", \"kim\"]"), std::string::npos) << body;
  EXPECT_NE(body.find("\"path\": \"/api/echo\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"client\": \"10.0.0.1\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"headers\": {\"Host\": \"example.com\"}"), std::string::npos) << body;
}

TEST_F(CallApiTest, EntryWithoutLibraryIsAnInvalidApi) {
  head_.Path = "/API/X";
  // Index 2 has an empty Link and index 3 has no entry at all. Both give the same failure, built
  // from the request path as given, upper case kept.
  EXPECT_EQ(CallApi(2, "", {}, head_).failure, "/API/X was an invalid api.");
  EXPECT_EQ(CallApi(3, "", {}, head_).failure, "/API/X was an invalid api.");
}

}  // namespace
}  // namespace zelmor
