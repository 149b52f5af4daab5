// A static site served by the built program: index files and listings, the
// trailing-slash redirect, hidden entries, 404 pages from the templates,
// 304 on the echoed Last-Modified, Chinese names, host control refusals and
// redirects (edited while the server runs), and the routing of POST and API
// paths while no handler library is registered.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

// "中文" and "说明" in UTF-8, as names on disk and in pages.
constexpr std::string_view kChinese = "\xE4\xB8\xAD\xE6\x96\x87";
constexpr std::string_view kChineseEscaped = "%E4%B8%AD%E6%96%87";
constexpr std::string_view kNotes = "\xE8\xAF\xB4\xE6\x98\x8E";

// Site layout:
//   a.txt, 中文.txt, .secret
//   home/index.html
//   docs/            no index: d.txt, 说明.txt, sub/
//   both/            index.a (hidden by attribute) and index.b
//   .hid/index.html
// and an API registry naming /api/x.
class StaticSite : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path site = server_.site_dir();
    WriteText(site / "a.txt", "hello");
    WriteText(site / (std::string(kChinese) + ".txt"), "zh");
    WriteText(site / ".secret", "secret");
    WriteText(site / "home/index.html", "<p>home</p>");
    WriteText(site / "docs/d.txt", "dd");
    WriteText(site / "docs" / (std::string(kNotes) + ".txt"), "notes");
    fs::create_directories(site / "docs/sub");
    WriteText(site / "both/index.a", "hidden index");
    WriteText(site / "both/index.b", "visible index");
    hidden_attribute_ =
        ::setxattr((site / "both/index.a").c_str(), "user.DOSATTRIB", "0x2", 3, 0) == 0;
    WriteText(site / ".hid/index.html", "hidden folder");
    WriteText(server_.instance() / "ApiDll.xml",
              "<Main><Api><A><Url>/api/x</Url></A></Api></Main>");
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    host_ = "127.0.0.1:" + std::to_string(server_.port());
  }

  // One request on a fresh connection; `head_only` for HEAD and 304.
  std::string Ask(const std::string& method, const std::string& target,
                  const std::string& extra_headers = "", bool head_only = false) {
    Client client(server_.port());
    EXPECT_TRUE(client.connected());
    client.Send(method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra_headers +
                (method == "POST" ? "Content-Length: 1\r\n\r\nx" : "\r\n"));
    return client.ReadResponse(kAnswerMs, head_only);
  }
  std::string Get(const std::string& target, const std::string& extra_headers = "") {
    return Ask("GET", target, extra_headers);
  }
  std::string Raw(const std::string& request, bool head_only = false) {
    Client client(server_.port());
    client.Send(request);
    return client.ReadResponse(kAnswerMs, head_only);
  }

  void WriteHostControl(const std::string& ini) {
    WriteText(server_.instance() / "HostControl.ini", ini);
  }

  ServerProcess server_;
  std::string host_;
  bool hidden_attribute_ = false;
};

TEST_F(StaticSite, FolderWithIndexServesTheIndex) {
  std::string response = Get("/home/");
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(response), "<p>home</p>");
}

TEST_F(StaticSite, FolderWithoutIndexServesItsListing) {
  std::string response = Get("/docs/");
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(HeaderValue(response, "Content-Type").rfind("text/html", 0), 0u) << response;
  const std::string body = Body(response);
  EXPECT_NE(body.find("\"sub/\",\"d.txt\",\"" + std::string(kNotes) + ".txt\""), std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("?C=N;O=D","?C=M;O=A","?C=S;O=A")"), std::string::npos);
  EXPECT_NE(body.find("<span id=\"host\">" + host_ + "</span>"), std::string::npos);

  // Sorted by name, descending: folders and files each reversed.
  const std::string reversed = Body(Get("/docs/?C=N;O=D"));
  EXPECT_NE(reversed.find("\"sub/\",\"" + std::string(kNotes) + ".txt\",\"d.txt\""),
            std::string::npos)
      << reversed;
  EXPECT_NE(reversed.find(R"("?C=N;O=A","?C=M;O=A","?C=S;O=A")"), std::string::npos);
}

TEST_F(StaticSite, FolderWithoutSlashRedirectsKeepingTheQuery) {
  std::string plain = Get("/docs");
  EXPECT_EQ(StatusLine(plain), "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(HeaderValue(plain, "Location"), "//" + host_ + "/docs/");
  EXPECT_EQ(Body(plain), "301 Moved Permanently");

  std::string with_query = Get("/docs?x=1");
  EXPECT_EQ(HeaderValue(with_query, "Location"), "//" + host_ + "/docs/?x=1");
}

TEST_F(StaticSite, HeadOfAFolderRedirectsOrListsWithoutBody) {
  Client client(server_.port());
  client.Send("HEAD /docs HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: keep-alive\r\n\r\n");
  std::string redirect = client.ReadResponse(kAnswerMs, /*head_only=*/true);
  EXPECT_EQ(StatusLine(redirect), "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(HeaderValue(redirect, "Location"), "//" + host_ + "/docs/");
  EXPECT_EQ(Body(redirect), "");

  client.Send("HEAD /docs/ HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: keep-alive\r\n\r\n");
  std::string listing = client.ReadResponse(kAnswerMs, /*head_only=*/true);
  EXPECT_EQ(StatusLine(listing), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(listing), "");
  const std::string full = Body(Get("/docs/"));
  EXPECT_EQ(HeaderValue(listing, "Content-length"), std::to_string(full.size()));
  // Nothing but the head came: the next answer starts cleanly.
  EXPECT_EQ(client.ReadFor(300), "");
}

TEST_F(StaticSite, HiddenEntriesAreRefused) {
  struct Case {
    std::string name;
    std::string target;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "hidden file", .target = "/.secret"},
      {.name = "hidden folder", .target = "/.hid/"},
      {.name = "index in a hidden folder", .target = "/.hid/index.html"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string response = Get(c.target);
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(Body(response).find("<dd>" + c.target + "</dd>"), std::string::npos);
  }
  EXPECT_EQ(Body(Get("/")).find("secret"), std::string::npos);
  EXPECT_EQ(Body(Get("/")).find(".hid"), std::string::npos);
}

TEST_F(StaticSite, HiddenIndexIsRefusedBeforeAVisibleOne) {
  if (!hidden_attribute_) GTEST_SKIP() << "no extended attributes on this file system";
  std::string response = Get("/both/");
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(Body(response).find("visible index"), std::string::npos);
}

TEST_F(StaticSite, NotModifiedOnlyForTheEchoedDate) {
  const std::string first = Get("/a.txt");
  const std::string last_modified = HeaderValue(first, "Last-Modified");
  ASSERT_FALSE(last_modified.empty()) << first;

  std::string same = Ask("GET", "/a.txt", "If-Modified-Since: " + last_modified + "\r\n", true);
  EXPECT_EQ(StatusLine(same), "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(HeaderValue(same, "Last-Modified"), last_modified);
  EXPECT_EQ(HeaderValue(same, "Content-Type"), "");

  // The same instant in another form of the date.
  std::string other_form = last_modified.substr(0, last_modified.size() - 3) + "+0000";
  std::string other = Get("/a.txt", "If-Modified-Since: " + other_form + "\r\n");
  EXPECT_EQ(StatusLine(other), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(other), "hello");
}

TEST_F(StaticSite, ChineseNameByItsUtf8PercentEncoding) {
  std::string response = Get("/" + std::string(kChineseEscaped) + ".txt");
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(response), "zh");
  EXPECT_NE(Body(Get("/")).find("\"" + std::string(kChinese) + ".txt\""), std::string::npos);
}

TEST_F(StaticSite, MissingFileGetsThe404PageEscaped) {
  std::string response = Get("/no%3Cb%3E.txt");
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 404 Not Found");
  const std::string body = Body(response);
  EXPECT_NE(body.find("<title>404 Not Found</title>"), std::string::npos);
  EXPECT_NE(body.find("<dd>/no&lt;b&gt;.txt</dd>"), std::string::npos) << body;
  EXPECT_NE(body.find("<dd>" + host_ + "</dd>"), std::string::npos);
  EXPECT_EQ(body.find("<b>"), std::string::npos);
}

TEST_F(StaticSite, ByteThatIsNotUtf8NamesNoFile) {
  // Such a byte stands for U+FFFD and cuts the target nowhere: these name
  // files that do not exist, not a.txt or home/index.html.
  const std::vector<std::string> targets = {
      // clang-format off
      "/%FFa.txt",
      "/a.txt%FF",
      "/a.txt%FF?x=1",
      "/a.txt\xFF",
      "/home/%FFindex.html",
      "/home/index.html%FF",
      "/home/%C0%AFindex.html",
      // clang-format on
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    std::string response = Get(target);
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 404 Not Found");
    EXPECT_NE(Body(response).find("\xEF\xBF\xBD"), std::string::npos) << Body(response);
  }
  EXPECT_EQ(Body(Get("/home/index.html")), "<p>home</p>");
}

TEST_F(StaticSite, HostAndUrlRefusals) {
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string in_body;  // "" when the body must be empty
  };
  const std::string host = "Host: " + host_ + "\r\n";
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "no Host", .request = "GET /a.txt HTTP/1.1\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request", .in_body = "[Code -1] Host () is illegal."},
      {.name = "dot-dot", .request = "GET /a/../a.txt HTTP/1.1\r\n" + host + "\r\n",
       .status = "HTTP/1.1 400 Bad Request", .in_body = "[Code -2] URL (/a/../a.txt) is illegal."},
      {.name = "encoded CR", .request = "GET /a%0D.txt HTTP/1.1\r\n" + host + "\r\n",
       .status = "HTTP/1.1 400 Bad Request", .in_body = "[Code -2] URL ("},
      // The NUL would cut the name at the file system, the type coming from
      // after it: the content of a.txt served as text/html.
      {.name = "encoded NUL", .request = "GET /a.txt%00.html HTTP/1.1\r\n" + host + "\r\n",
       .status = "HTTP/1.1 400 Bad Request", .in_body = "[Code -2] URL (/a.txt"},
      {.name = "encoded tab", .request = "GET /a%09.txt HTTP/1.1\r\n" + host + "\r\n",
       .status = "HTTP/1.1 400 Bad Request", .in_body = "[Code -2] URL (/a"},
      {.name = "PUT", .request = "PUT /a.txt HTTP/1.1\r\n" + host + "\r\n",
       .status = "HTTP/1.1 501 Not Implemented", .in_body = "501"},
      {.name = "absolute-form target", .request = "GET http://x/a.txt HTTP/1.1\r\n" + host + "\r\n",
       .status = "HTTP/1.1 403 Forbidden", .in_body = ""},
      {.name = "target without slash", .request = "GET a.txt HTTP/1.1\r\n" + host + "\r\n",
       .status = "HTTP/1.1 400 Bad Request", .in_body = "[Code -4] URL (a.txt) is illegal."},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string response = Raw(c.request);
    EXPECT_EQ(StatusLine(response), c.status) << response;
    if (c.in_body.empty())
      EXPECT_EQ(Body(response), "");
    else
      EXPECT_NE(Body(response).find(c.in_body), std::string::npos) << Body(response);
  }
}

TEST_F(StaticSite, HostControlEditsApplyAtOnce) {
  WriteHostControl("[Control]\nAllowControl=1\n");
  std::string refused = Get("/a.txt");
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(Body(refused).find("<dd>/a.txt</dd>"), std::string::npos);

  WriteHostControl("[Control]\nAllowControl=1\n[Allow]\n" + host_ + "=1\n");
  EXPECT_EQ(Body(Get("/a.txt")), "hello");

  WriteHostControl("[Control]\nAllowRedirect=1\n[Redirect]\n" + host_ + "=http://other.test%s%s\n");
  std::string get = Get("/x?y=1");
  EXPECT_EQ(StatusLine(get), "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(HeaderValue(get, "Location"), "http://other.test/x?y=1");
  EXPECT_EQ(Body(get), "301 Moved Permanently");
  std::string post = Ask("POST", "/x?y=1");
  EXPECT_EQ(StatusLine(post), "HTTP/1.1 308 Permanent Redirect");

  // A target with printf sequences is text, and the server lives on.
  WriteHostControl("[Control]\nAllowRedirect=1\n[Redirect]\n" + host_ + "=/%n%n%s%s%s\n");
  std::string odd = Get("/x");
  EXPECT_EQ(StatusLine(odd), "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(HeaderValue(odd, "Location"), "/%25n%25n/x%25s");
  WriteHostControl("");
  EXPECT_EQ(Body(Get("/a.txt")), "hello");
}

TEST_F(StaticSite, PostAndApiPathsWithoutHandlers) {
  std::string post = Ask("POST", "/form");
  EXPECT_EQ(StatusLine(post), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(HeaderValue(post, "Content-Type"), "text/html");
  EXPECT_NE(Body(post).find(
                "DLL Error: RunDll.xml cannot be open, or all the POST requests are not allowed."),
            std::string::npos);

  std::string get = Get("/API/X");
  EXPECT_EQ(StatusLine(get), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(Body(get).find("DLL Error: /API/X was an invalid api."), std::string::npos);

  // HEAD is answered as the GET, without its body.
  std::string head = Ask("HEAD", "/API/X", "", /*head_only=*/true);
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(HeaderValue(head, "Content-length"), HeaderValue(get, "Content-length"));
}

}  // namespace
}  // namespace zelmor::e2e
