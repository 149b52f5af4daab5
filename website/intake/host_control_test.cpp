#include "website/intake/host_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"
#include "website/core/status_text.h"

namespace zelmor {
namespace {

constexpr std::string_view kStatusIni =
    "[default]\n301=Moved Permanently\n302=Found\n307=Temporary Redirect\n"
    "308=Permanent Redirect\n400=Bad Request\n403=Forbidden\n501=Not Implemented\n";

// HostControl.ini with redirects on for example.com, plus more [Control] keys.
std::string RedirectOn(std::string_view more_control = "") {
  return "[Control]\nAllowRedirect=1\n" + std::string(more_control) +
         "[Redirect]\nexample.com=https://other.test%s%s\n";
}

// Server directory with status texts and pages that show their fields, and
// an instance folder for the site's own HostControl.ini.
class HostControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    Process().ServerDirectory = dir_.path();
    Process().InstanceFolder = dir_.File("instance");
    platform::CreateDirectory(dir_.File("instance"));
    platform::CreateDirectory(dir_.File("WebsiteSettings"));
    dir_.Write("status.ini", kStatusIni);
    dir_.Write("WebsiteSettings/400.shtml", "<!-- Explain -->");
    dir_.Write("WebsiteSettings/403.shtml", "<!-- URL -->|<!-- Host -->");
    dir_.Write("WebsiteSettings/501.shtml", "not implemented");
  }
  void TearDown() override {
    Process().ServerDirectory.clear();
    Process().InstanceFolder.clear();
  }

  void WriteHostControl(std::string_view ini) { dir_.Write("instance/HostControl.ini", ini); }

  testing::TempDir dir_;
};

TEST(ValidateRequestTest, AcceptsOnlyGetPostHeadOnSlashPaths) {
  struct Case {
    std::string name{};
    std::string method{};
    std::string path{};
    int expected{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "GET", .method = "GET", .path = "/", .expected = 0},
      {.name = "POST", .method = "POST", .path = "/form", .expected = 0},
      {.name = "HEAD", .method = "HEAD", .path = "/a", .expected = 0},
      {.name = "backslash start", .method = "GET", .path = "\\a", .expected = 0},
      {.name = "PUT", .method = "PUT", .path = "/a", .expected = 501},
      {.name = "OPTIONS *: method first", .method = "OPTIONS", .path = "*", .expected = 501},
      {.name = "lower-case get", .method = "get", .path = "/", .expected = 501},
      {.name = "no leading slash", .method = "GET", .path = "x", .expected = 400},
      {.name = "empty path", .method = "GET", .path = "", .expected = 400},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head;
    head.Method = c.method;
    head.Path = c.path;
    EXPECT_EQ(ValidateRequest(head), c.expected);
  }
}

TEST(ExpandRedirectTargetTest, ExpandsOnlyTwoStringsAndPercentPercent) {
  struct Case {
    std::string name{};
    std::string target{};
    std::string expected{};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "path then query", .target = "https://h%s%s", .expected = "https://h/x?y=1"},
      {.name = "no placeholder", .target = "https://h/moved", .expected = "https://h/moved"},
      {.name = "one placeholder", .target = "https://h%s", .expected = "https://h/x"},
      {.name = "percent percent", .target = "https://h/100%%%s", .expected = "https://h/100%/x"},
      {.name = "escaped percent before s", .target = "%%s", .expected = "%s"},
      {.name = "third %s copied", .target = "%s%s%s", .expected = "/x?y=1%s"},
      {.name = "other sequences copied",
       .target = "%d%n%x%p%.99999s%s",
       .expected = "%d%n%x%p%.99999s/x"},
      {.name = "lone trailing percent", .target = "h%", .expected = "h%"},
      {.name = "empty", .target = "", .expected = ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpandRedirectTarget(c.target, "/x", "?y=1"), c.expected);
  }
}

struct HostCase {
  std::string name{};
  std::string ini{};  // the site's HostControl.ini
  std::string method = "GET";
  std::string path = "/x";
  std::string query{};
  std::string host = "example.com";
  // Expected outcome.
  bool passes = false;
  std::string status{};
  std::string body{};
  std::string location{};
  std::string host_after = "example.com";
  std::string path_after = "/x";
};

TEST_F(HostControlTest, DecidesInOrderHostPathRedirectAllowProxyMethod) {
  const std::vector<HostCase> cases = {
      // clang-format off
      {.name = "plain request passes", .passes = true, .status = "200 OK"},
      {.name = "missing Host",
       .host = "",
       .status = "400 Bad Request",
       .body = "[Code -1] Host () is illegal.",
       .host_after = "#No_Host"},
      {.name = "Host twice shows both values",
       .host = "a\r\nb",
       .status = "400 Bad Request",
       .body = "[Code -1] Host (a\r\nb) is illegal.",
       .host_after = "#No_Host"},
      {.name = "bad host hides bad path",
       .path = "/a/../b",
       .host = "",
       .status = "400 Bad Request",
       .body = "[Code -1] Host () is illegal.",
       .host_after = "#No_Host",
       .path_after = "/a/../b"},
      {.name = "dot-dot segment",
       .path = "/a/../b",
       .status = "400 Bad Request",
       .body = "[Code -2] URL (/a/../b) is illegal.",
       .path_after = "#No_URL"},
      {.name = "slash dot-dot inside a name",
       .path = "/a/..b",
       .status = "400 Bad Request",
       .body = "[Code -2] URL (/a/..b) is illegal.",
       .path_after = "#No_URL"},
      {.name = "dots without slash pass", .path = "/a..b", .passes = true, .status = "200 OK",
       .path_after = "/a..b"},
      {.name = "decoded CR",
       .path = "/a\rb",
       .status = "400 Bad Request",
       .body = "[Code -2] URL (/a\rb) is illegal.",
       .path_after = "#No_URL"},
      {.name = "decoded LF",
       .path = "/a\nb",
       .status = "400 Bad Request",
       .body = "[Code -2] URL (/a\nb) is illegal.",
       .path_after = "#No_URL"},
      {.name = "decoded NUL before an extension",
       .path = std::string("/a.txt\0.html", 12),
       .status = "400 Bad Request",
       .body = std::string("[Code -2] URL (/a.txt\0.html) is illegal.", 40),
       .path_after = "#No_URL"},
      {.name = "decoded tab",
       .path = "/a\tb",
       .status = "400 Bad Request",
       .body = "[Code -2] URL (/a\tb) is illegal.",
       .path_after = "#No_URL"},
      {.name = "decoded unit separator, the last control byte",
       .path = "/a\x1f" "b",
       .status = "400 Bad Request",
       .body = "[Code -2] URL (/a\x1f" "b) is illegal.",
       .path_after = "#No_URL"},
      {.name = "blank and bytes above 0x7e pass",
       .path = "/a b\x7f\xd6\xd0",
       .passes = true,
       .status = "200 OK",
       .path_after = "/a b\x7f\xd6\xd0"},
      {.name = "redirect of GET keeps path and query",
       .ini = RedirectOn(),
       .query = "y=1",
       .status = "301 Moved Permanently",
       .body = "301 Moved Permanently",
       .location = "https://other.test/x?y=1"},
      {.name = "redirect of HEAD uses RedirectCode",
       .ini = RedirectOn(),
       .method = "HEAD",
       .status = "301 Moved Permanently",
       .body = "301 Moved Permanently",
       .location = "https://other.test/x"},
      {.name = "redirect of POST uses PostRedirectCode",
       .ini = RedirectOn(),
       .method = "POST",
       .query = "y=1",
       .status = "308 Permanent Redirect",
       .body = "308 Permanent Redirect",
       .location = "https://other.test/x?y=1"},
      {.name = "configured codes",
       .ini = RedirectOn("RedirectCode=302\n"),
       .status = "302 Found",
       .body = "302 Found",
       .location = "https://other.test/x"},
      {.name = "host key matched without case",
       .ini = RedirectOn(),
       .host = "EXAMPLE.com",
       .status = "301 Moved Permanently",
       .body = "301 Moved Permanently",
       .location = "https://other.test/x",
       .host_after = "EXAMPLE.com"},
      {.name = "printf sequences in the target are text",
       .ini = "[Control]\nAllowRedirect=1\n[Redirect]\nexample.com=/%n%d%s\n",
       .status = "301 Moved Permanently",
       .body = "301 Moved Permanently",
       .location = "/%n%d/x"},
      {.name = "AllowRedirect=0 ignores the entry",
       .ini = "[Control]\nAllowRedirect=0\n[Redirect]\nexample.com=https://other.test%s\n",
       .passes = true,
       .status = "200 OK"},
      {.name = "switch 01 is not on",
       .ini = "[Control]\nAllowRedirect=01\n[Redirect]\nexample.com=https://other.test%s\n",
       .passes = true,
       .status = "200 OK"},
      {.name = "other host not redirected",
       .ini = RedirectOn(),
       .host = "third.test",
       .passes = true,
       .status = "200 OK",
       .host_after = "third.test"},
      {.name = "host not listed under AllowControl",
       .ini = "[Control]\nAllowControl=1\n",
       .status = "403 Forbidden",
       .body = "/x|example.com"},
      {.name = "host listed with 0",
       .ini = "[Control]\nAllowControl=1\n[Allow]\nexample.com=0\n",
       .status = "403 Forbidden",
       .body = "/x|example.com"},
      {.name = "host listed with 1",
       .ini = "[Control]\nAllowControl=1\n[Allow]\nexample.com=1\n",
       .passes = true,
       .status = "200 OK"},
      {.name = "refused markup is escaped",
       .ini = "[Control]\nAllowControl=1\n",
       .path = "/<b>",
       .host = "h'&",
       .status = "403 Forbidden",
       .body = "/&lt;b&gt;|h&#39;&amp;",
       .host_after = "h'&",
       .path_after = "/<b>"},
      {.name = "a Host that is no host is escaped in its 400",
       .host = "h\"<b>",
       .status = "400 Bad Request",
       .body = "[Code -1] Host (h&quot;&lt;b&gt;) is illegal.",
       .host_after = "#No_Host"},
      {.name = "redirect wins over the Allow section",
       .ini = RedirectOn("AllowControl=1\n"),
       .status = "301 Moved Permanently",
       .body = "301 Moved Permanently",
       .location = "https://other.test/x"},
      {.name = "absolute-form target",
       .path = "http://other.test/x",
       .status = "403 Forbidden",
       .path_after = "http://other.test/x"},
      {.name = "CONNECT",
       .method = "CONNECT",
       .path = "other.test:443",
       .status = "403 Forbidden",
       .path_after = "other.test:443"},
      {.name = "Allow section before the method",
       .ini = "[Control]\nAllowControl=1\n",
       .method = "PUT",
       .status = "403 Forbidden",
       .body = "/x|example.com"},
      {.name = "PUT", .method = "PUT", .status = "501 Not Implemented", .body = "not implemented"},
      {.name = "OPTIONS *",
       .method = "OPTIONS",
       .path = "*",
       .status = "501 Not Implemented",
       .body = "not implemented",
       .path_after = "*"},
      {.name = "target without slash",
       .path = "x<i>",
       .status = "400 Bad Request",
       .body = "[Code -4] URL (x&lt;i&gt;) is illegal.",
       .path_after = "x<i>"},
      // clang-format on
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostControl(c.ini);
    RequestState state;
    state.head.Method = c.method;
    state.head.Path = c.path;
    state.head.Query = c.query;
    state.host = c.host;
    state.answer.status = StatusFromText("200 OK");

    EXPECT_EQ(ApplyHostControl(state), c.passes);
    EXPECT_EQ(state.answer.status.text, c.status);
    EXPECT_EQ(state.answer.body, c.body);
    EXPECT_EQ(state.answer.location, c.location);
    EXPECT_EQ(state.host, c.host_after);
    EXPECT_EQ(state.head.Path, c.path_after);
  }
}

// Only what the site would serve is sent on to HTTPS: the Host is a host,
// and the per-host redirect and the allowed hosts come first.
TEST_F(HostControlTest, PlainRequestsGoToHttpsWhileItServesWithRedirectHttp) {
  const struct {
    const char* name;
    int https_port;  // 0: HTTPS is off
    bool redirect_http;
    bool tls;  // the request came in over TLS
    std::string method, path, host, ini;
    std::string status, location;
  } cases[] = {
      {"GET", 8443, true, false, "GET", "/x", "example.com:8080", "", "301 Moved Permanently",
       "https://example.com:8443/x?y=1"},
      {"POST too", 443, true, false, "POST", "/x", "example.com", "", "301 Moved Permanently",
       "https://example.com/x?y=1"},
      {"after the per-host redirect", 8443, true, false, "GET", "/x", "example.com", RedirectOn(),
       "301 Moved Permanently", "https://other.test/x?y=1"},
      {"after the allowed hosts", 8443, true, false, "GET", "/x", "evil.example",
       "[Control]\nAllowControl=1\n[Allow]\nexample.com=1\n", "403 Forbidden", ""},
      {"an allowed host", 8443, true, false, "GET", "/x", "Example.com",
       "[Control]\nAllowControl=1\n[Allow]\nexample.com=1\n", "301 Moved Permanently",
       "https://Example.com:8443/x?y=1"},
      {"a bracketed IPv6 host", 8443, true, false, "GET", "/x", "[::1]:8080", "",
       "301 Moved Permanently", "https://[::1]:8443/x?y=1"},
      {"an allowed bracketed IPv6 host", 443, true, false, "GET", "/x", "[2001:db8::1]:8080",
       "[Control]\nAllowControl=1\n[Allow]\n[2001:db8::1]:8080=1\n", "301 Moved Permanently",
       "https://[2001:db8::1]/x?y=1"},
      {"over TLS already", 8443, true, true, "GET", "/x", "example.com", "", "200 OK", ""},
      {"RedirectHttp=0", 8443, false, false, "GET", "/x", "example.com", "", "200 OK", ""},
      {"HTTPS off", 0, true, false, "GET", "/x", "example.com", "", "200 OK", ""},
      {"after the Host check", 8443, true, false, "GET", "/x", "", "", "400 Bad Request", ""},
      {"a Host that is no host", 8443, true, false, "GET", "/x", "evil.example/", "",
       "400 Bad Request", ""},
      {"a proxy request is refused, not sent on", 8443, true, false, "GET", "http://a.test/x",
       "example.com", "", "403 Forbidden", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostControl(c.ini);
    Process().HttpsPort = c.https_port;
    Process().RedirectHttp = c.redirect_http;
    RequestState state;
    state.client.tls = c.tls;
    state.head.Method = c.method;
    state.head.Path = c.path;
    state.head.Query = "y=1";
    state.head.Target = c.path + "?y=1";
    state.host = c.host;
    state.answer.status = StatusFromText("200 OK");
    ApplyHostControl(state);
    EXPECT_EQ(state.answer.status.text, c.status);
    EXPECT_EQ(state.answer.location, c.location);
  }
  Process().HttpsPort = 0;
  Process().RedirectHttp = false;
}

TEST(IsHostValueTest, OnlyANameOrAddressWithMaybeAPort) {
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      // clang-format off
      {"example.org", true},
      {"Example.ORG:8080", true},
      {"127.0.0.1:", true},  // an empty port is a port (RFC 3986 3.2.3)
      {"a-b_c~d.e", true},
      {"[::1]", true},
      {"[2001:db8::1]:443", true},
      {"[::ffff:127.0.0.1]:80", true},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"", false},
      {":80", false},
      {"evil.example/", false},
      {"evil.example/x", false},
      {"user@evil.example", false},
      {"evil.example:80@other", false},
      {"a b", false},
      {"a\tb", false},
      {"a\x01" "b", false},
      {"\xD6\xD0.example", false},
      {"a:b", false},
      {"a:123456", false},
      {"a:80:81", false},
      {"a:80/", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"[::1]:8o", false},
      {"[fe80::1%25eth0]", false},
      {"[v1.x]", false},
      {"a\\b", false},
      {"a?b", false},
      {"a#b", false},
      // clang-format on
  };
  for (const auto& c : cases) EXPECT_EQ(IsHostValue(c.host), c.valid) << c.host;
}

// An IPv6 host is named in HostControl.ini as a Host header writes it, in
// brackets and with its port when it has one; names match lower-cased.
TEST_F(HostControlTest, BracketedHostsAreAllowedAndRedirectedByTheirOwnKeys) {
  WriteHostControl(
      "[Control]\nAllowControl=1\nAllowRedirect=1\n"
      "[Allow]\n[::1]:8080=1\n127.0.0.1:8080=1\n"
      "[Redirect]\n[2001:db8::1] = http://[::1]:8080%s\n");
  const struct {
    std::string host, status, location;
  } cases[] = {
      {"[::1]:8080", "200 OK", ""},
      {"127.0.0.1:8080", "200 OK", ""},
      {"[::1]:8081", "403 Forbidden", ""},
      {"[::1]", "403 Forbidden", ""},
      {"[2001:DB8::1]", "301 Moved Permanently", "http://[::1]:8080/x"},
      {"[2001:db8::1]:80", "403 Forbidden", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    RequestState state;
    state.head.Method = "GET";
    state.head.Path = "/x";
    state.host = c.host;
    state.answer.status = StatusFromText("200 OK");
    EXPECT_EQ(ApplyHostControl(state), c.status == "200 OK");
    EXPECT_EQ(state.answer.status.text, c.status);
    EXPECT_EQ(state.answer.location, c.location);
  }
}

TEST_F(HostControlTest, EditsApplyToTheNextRequest) {
  RequestState state;
  state.head.Method = "GET";
  state.head.Path = "/x";
  state.host = "example.com";
  WriteHostControl("");
  EXPECT_TRUE(ApplyHostControl(state));

  WriteHostControl("[Control]\nAllowControl=1\n");
  RequestState second = state;
  EXPECT_FALSE(ApplyHostControl(second));
  EXPECT_EQ(second.answer.status.text, "403 Forbidden");
}

TEST_F(HostControlTest, SiteCopyOverridesSharedCopyKeyByKey) {
  // The shared copy turns redirects on and names the target; the site copy
  // only changes the code.
  dir_.Write("HostControl.ini", RedirectOn());
  WriteHostControl("[Control]\nRedirectCode=307\n");
  RequestState state;
  state.head.Method = "GET";
  state.head.Path = "/x";
  state.host = "example.com";
  EXPECT_FALSE(ApplyHostControl(state));
  EXPECT_EQ(state.answer.status.text, "307 Temporary Redirect");
  EXPECT_EQ(state.answer.location, "https://other.test/x");
}

}  // namespace
}  // namespace zelmor
