// Handler libraries end to end: the built server with the example upload
// and API libraries and the test handler library in its DLL folder, POST
// forms sent with curl, API calls over raw sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <regex>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/handler_texts.h"

namespace zelmor::e2e {
namespace {

using testing::EchoedTexts;
using testing::FailedCall;
using testing::HandlerEntry;
using testing::Items;

// Copies of the test library for the cache test: one more than the cache holds.
constexpr int kCacheCopies = 21;

// The last response of curl -i output (after any "100 Continue" head).
std::string LastResponse(const std::string& output) {
  size_t start = 0;
  for (size_t at = output.find("HTTP/1.1 "); at != std::string::npos;
       at = output.find("HTTP/1.1 ", at + 1)) {
    if (output.compare(at, 12, "HTTP/1.1 100") != 0) {
      start = at;
      break;
    }
  }
  return output.substr(start);
}

int64_t UnixFromHttpDate(const std::string& text) {
  std::tm fields{};
  if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields) == nullptr) return -1;
  return timegm(&fields);
}

std::string ApiEntry(const std::string& url, const std::string& link, const std::string& name,
                     const std::string& extra = "") {
  return "<api><Url>" + url + "</Url><Link>" + link + "</Link><Name>" + name + "</Name>" + extra +
         "</api>";
}

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path lib = LibDir();
    for (const char* name : {"handler_upload.so", "handler_api.so", "test_handler.so"})
      fs::copy_file(lib / name, server_.server_dir() / "DLL" / name);
    for (int n = 1; n <= kCacheCopies; ++n)
      fs::copy_file(lib / "test_handler.so", server_.server_dir() / "DLL" / CopyName(n));
    WriteRunDll("upload?echo?go?missing?lost?nobody?null?ordinal?slow",
                HandlerEntry("upload", "/upload", "handler_upload.so", "handle_upload") +
                    HandlerEntry("echo", "/echo", "test_handler.so", "echo_texts") +
                    HandlerEntry("slow", "/slow", "test_handler.so", "answer_slowly") +
                    HandlerEntry("go", "/go", "test_handler.so", "answer_redirect") +
                    HandlerEntry("ordinal", "/gone", "test_handler.so", "#7") +
                    HandlerEntry("missing", "/missing-library", "absent.so", "answer_redirect") +
                    HandlerEntry("lost", "/missing-export", "test_handler.so", "absent") +
                    HandlerEntry("null", "/null", "test_handler.so", "answer_null") +
                    HandlerEntry("hidden", "/hidden", "test_handler.so", "answer_redirect"));
    // ApiDll.xml is read at start: every API of the tests, in ascending order.
    std::string apis =
        ApiEntry("/api/echo", "handler_api.so", "#2", "<Submit>a;b</Submit>") +
        ApiEntry("/api/file", "handler_upload.so", "upload_file",
                 "<Submit>id</Submit><Mime>bin</Mime>") +
        ApiEntry("/api/time", "handler_api.so", "api_time", "<Submit>tz</Submit><Mime>json</Mime>");
    for (int n = 1; n <= kCacheCopies; ++n)
      apis += ApiEntry(CountPath(n), CopyName(n), "count_calls");
    apis += ApiEntry("/e/half", "handler_api.so", "api_time",
                     "<Mime>json</Mime><Expires>0.5</Expires>") +
            ApiEntry("/e/ninety", "handler_api.so", "api_time",
                     "<Mime>json</Mime><Expires>90</Expires>") +
            ApiEntry("/e/no-name", "handler_api.so", "");
    WriteText(server_.instance() / "ApiDll.xml", "<Main><Api>" + apis + "</Api></Main>");
    WriteText(work_ / "a.txt", "file content\r\nline 2\n");
    WriteText(work_ / "\xE4\xB8\xAD\xE6\x96\x87.txt", "chinese name\n");
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
  }

  static std::string CopyName(int n) { return "copy" + std::to_string(n) + ".so"; }
  static std::string CountPath(int n) {
    return "/c/" + std::string(n < 10 ? "0" : "") + std::to_string(n);
  }
  void WriteRunDll(const std::string& post, const std::string& list) {
    WriteText(server_.instance() / "RunDll.xml",
              "<Main><Post>" + post + "</Post><list>" + list + "</list></Main>");
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  std::string Post(std::vector<std::string> args, const std::string& path) {
    args.insert(args.begin(), "-i");
    args.push_back(Url(path));
    return LastResponse(Curl(work_, args));
  }
  std::string Get(const std::string& path, const std::string& headers = "") {
    Client client(server_.port());
    client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    return client.ReadResponse(kCurlSeconds * 1000);
  }

  // The download links of an upload page, in page order.
  static std::vector<std::string> Links(const std::string& page) {
    std::vector<std::string> links;
    const std::regex link("href=\"(/api/file\\?id=[0-9a-f]{32})\"");
    for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it)
      links.push_back((*it)[1]);
    return links;
  }

  // Every file below the site folder, relative.
  std::vector<std::string> SiteFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(server_.site_dir()))
      files.push_back(fs::relative(entry.path(), server_.site_dir()).string());
    std::sort(files.begin(), files.end());
    return files;
  }

  ServerProcess server_;
  fs::path work_ = server_.root() / "work";
};

TEST_F(Handlers, FormPostSavesTheFilesOutsideTheSiteAndHandsThemOut) {
  const std::string response =
      Post({"-F", "user=bob", "-F", "doc=@" + (work_ / "a.txt").string(), "-F",
            "doc2=@" + (work_ / "\xE4\xB8\xAD\xE6\x96\x87.txt").string()},
           "/upload");
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(HeaderValue(response, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(HeaderValue(response, "X-Content-Type-Options"), "nosniff");
  const std::string page = Body(response);
  EXPECT_NE(page.find("Sent by bob."), std::string::npos) << page;
  EXPECT_NE(page.find(">a.txt</a> (21 bytes)"), std::string::npos) << page;
  EXPECT_NE(page.find(">\xE4\xB8\xAD\xE6\x96\x87.txt</a>"), std::string::npos) << page;
  EXPECT_TRUE(SiteFiles().empty());

  // Each link hands its file out as a download.
  const std::vector<std::string> links = Links(page);
  ASSERT_EQ(links.size(), 2u) << page;
  const std::string first = Get(links[0]);
  EXPECT_EQ(StatusLine(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(first), "file content\r\nline 2\n");
  EXPECT_EQ(HeaderValue(first, "Content-Disposition"),
            "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt");
  const std::string second = Get(links[1]);
  EXPECT_EQ(Body(second), "chinese name\n");
  EXPECT_EQ(HeaderValue(second, "Content-Disposition"),
            "attachment; filename=\"______.txt\"; "
            "filename*=UTF-8''%E4%B8%AD%E6%96%87.txt");
}

TEST_F(Handlers, UploadedPagesNeverBecomePagesOfTheSite) {
  WriteText(work_ / "x.html", "<script>alert(document.cookie)</script>");
  const std::string response =
      Post({"-F", "doc=@" + (work_ / "x.html").string(), "-F",
            "home=@" + (work_ / "x.html").string() + ";filename=index.html"},
           "/upload");
  ASSERT_EQ(StatusLine(response), "HTTP/1.1 200 OK") << response;
  // Nothing lands in the site: its paths stay missing or listings.
  EXPECT_TRUE(SiteFiles().empty());
  EXPECT_EQ(StatusLine(Get("/uploads/x.html")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(Get("/x.html")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Body(Get("/")).find("alert"), std::string::npos);
  // What comes back is a download that no browser runs.
  for (const std::string& link : Links(Body(response))) {
    const std::string download = Get(link);
    EXPECT_EQ(Body(download), "<script>alert(document.cookie)</script>");
    EXPECT_EQ(HeaderValue(download, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(HeaderValue(download, "Content-Disposition").rfind("attachment;", 0), 0u);
    EXPECT_EQ(HeaderValue(download, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(HeaderValue(download, "Content-Security-Policy"), "default-src 'none'; sandbox");
  }
  EXPECT_EQ(Links(Body(response)).size(), 2u);
}

TEST_F(Handlers, SecondUploadOfANameNeverReplacesTheFirst) {
  WriteText(work_ / "first" / "same.txt", "first person's file");
  WriteText(work_ / "second" / "same.txt", "second person's file");
  const std::vector<std::string> first =
      Links(Body(Post({"-F", "doc=@" + (work_ / "first" / "same.txt").string()}, "/upload")));
  const std::vector<std::string> second =
      Links(Body(Post({"-F", "doc=@" + (work_ / "second" / "same.txt").string()}, "/upload")));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(Body(Get(first[0])), "first person's file");
  EXPECT_EQ(Body(Get(second[0])), "second person's file");
}

TEST_F(Handlers, UploadsAreCappedAndCrossSiteFormsRefused) {
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i)
    eleven.insert(eleven.end(),
                  {"-F", "f" + std::to_string(i) + "=@" + (work_ / "a.txt").string()});
  WriteText(work_ / "big.bin", std::string((16 << 20) + 1, 'b'));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status_line;
    size_t links;
    std::string page_part;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "more files than a form may save", .args = eleven,
       .status_line = "HTTP/1.1 400 Bad Request", .links = 10,
       .page_part = "a form saves at most 10 files"},
      {.name = "a file over the size cap",
       .args = {"-F", "doc=@" + (work_ / "big.bin").string()},
       .status_line = "HTTP/1.1 400 Bad Request", .links = 0,
       .page_part = "big.bin: the file is over 16 MiB"},
      {.name = "a long user name is not shown",
       .args = {"-F", "user=" + std::string(65, 'u'), "-F", "doc=@" + (work_ / "a.txt").string()},
       .status_line = "HTTP/1.1 400 Bad Request", .links = 1,
       .page_part = "user: longer than 64 bytes"},
      {.name = "posted from another site",
       .args = {"-H", "Origin: http://evil.example", "-F", "doc=@" + (work_ / "a.txt").string()},
       .status_line = "HTTP/1.1 403 Forbidden", .links = 0,
       .page_part = "takes uploads from this site's own pages only"},
      {.name = "a fetch that says cross-site",
       .args = {"-H", "Sec-Fetch-Site: cross-site", "-F", "doc=@" + (work_ / "a.txt").string()},
       .status_line = "HTTP/1.1 403 Forbidden", .links = 0,
       .page_part = "takes uploads from this site's own pages only"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = Post(c.args, "/upload");
    EXPECT_EQ(StatusLine(response), c.status_line);
    EXPECT_EQ(HeaderValue(response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Links(Body(response)).size(), c.links);
    EXPECT_NE(Body(response).find(c.page_part), std::string::npos) << Body(response);
    EXPECT_EQ(Body(response).find(std::string(65, 'u')), std::string::npos);
  }
  // A form of the site's own pages is taken.
  EXPECT_EQ(StatusLine(Post({"-H", "Origin: http://127.0.0.1:" + std::to_string(server_.port()),
                             "-F", "doc=@" + (work_ / "a.txt").string()},
                            "/upload")),
            "HTTP/1.1 200 OK");
}

TEST_F(Handlers, EchoNeverShowsCredentialsAndJsonCannotEndAScript) {
  const std::string echo =
      Get("/api/echo?a=%3C/script%3E%3Cscript%3Ex()%3C/script%3E%E2%80%A8%E2%80%A9",
          "Cookie: session=s3cret\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"
          "Proxy-Authorization: Basic cHJveHk=\r\nX-Seen: yes\r\n");
  ASSERT_EQ(StatusLine(echo), "HTTP/1.1 200 OK");
  const std::string body = Body(echo);
  for (const char* secret : {"s3cret", "dXNlcjpwYXNz", "cHJveHk=", "Cookie", "Authorization"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
  EXPECT_NE(body.find("\"X-Seen\": \"yes\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"args\": [\"\\u003c/script\\u003e\\u003cscript\\u003ex()"
                      "\\u003c/script\\u003e\\u2028\\u2029\", \"\"]"),
            std::string::npos)
      << body;
  for (const char* raw : {"<", ">", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    EXPECT_EQ(body.find(raw), std::string::npos) << body;
  EXPECT_EQ(HeaderValue(echo, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(HeaderValue(Get("/api/time"), "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(HeaderValue(Get("/api/file?id=0"), "X-Content-Type-Options"), "nosniff");

  // The registry that ships names no echo, and the upload form echoes nothing.
  EXPECT_EQ(ReadText(fs::path(SourceDir()) / "examples" / "ApiDll.xml").find("echo"),
            std::string::npos);
  const std::string upload =
      Post({"-H", "Cookie: session=s3cret", "-F", "echo=1", "-F", "user=bob"}, "/upload");
  EXPECT_EQ(Body(upload).find("s3cret"), std::string::npos) << Body(upload);
}

TEST_F(Handlers, HandlerReceivesTheNineTexts) {
  const std::string response =
      Post({"-F", "echo=1", "-F", "user=bob", "-F",
            "doc=@" + (work_ / "\xE4\xB8\xAD\xE6\x96\x87.txt").string(), "-H", "X-Test: a b"},
           "/ECHO");
  ASSERT_EQ(StatusLine(response), "HTTP/1.1 200 OK") << response;
  const std::vector<std::string> texts = EchoedTexts(Body(response));
  ASSERT_EQ(texts.size(), 9u) << Body(response);
  EXPECT_EQ(texts[0], "test_handler.so");
  EXPECT_EQ(texts[1], server_.server_dir().string());
  EXPECT_EQ(texts[2], server_.site_dir().string());
  EXPECT_EQ(texts[3], "/ECHO");
  EXPECT_EQ(texts[4], "127.0.0.1");

  // Header names sorted by their lower-cased form, values in step.
  const std::vector<std::string> names = Items(texts[5], "\r\n\r\n");
  const std::vector<std::string> values = Items(texts[6], "\r\n\r\n");
  ASSERT_EQ(names.size(), values.size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](std::string a, std::string b) {
    for (auto* s : {&a, &b})
      for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a < b;
  }));
  const auto test_header = std::find(names.begin(), names.end(), "X-Test");
  ASSERT_NE(test_header, names.end());
  EXPECT_EQ(values[static_cast<size_t>(test_header - names.begin())], "a b");
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Type"), names.end());

  // Fields and their files in Tmp; the file name arrives as GB18030.
  EXPECT_EQ(texts[7], "name-echo|?|name-user|?|name-doc|?|filename-doc|?|");
  const std::vector<std::string> files = Items(texts[8], "|?|");
  ASSERT_EQ(files.size(), 4u);
  std::vector<std::string> data;
  for (const std::string& file : files) {
    EXPECT_EQ(fs::path(file).parent_path(), server_.server_dir() / "Tmp");
    EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(), std::regex("[0-9a-f]+\\.tmp")))
        << file;
    data.push_back(ReadText(file));
  }
  EXPECT_EQ(data, (std::vector<std::string>{"1", "bob", "chinese name\n", "\xD6\xD0\xCE\xC4.txt"}));
}

TEST_F(Handlers, ClientPathsOnlyNameTheDownload) {
  struct Case {
    std::string name;
    std::string sent;   // file name in the form
    std::string shown;  // name on the page and of the download, or "" when refused
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "parent steps", .sent = "../../escape.txt", .shown = "escape.txt"},
      {.name = "absolute path", .sent = "/tmp/abs.txt", .shown = "abs.txt"},
      {.name = "client path with backslashes", .sent = "C:\\\\Users\\\\me\\\\win.txt",
       .shown = "win.txt"},
      {.name = "quote and control in the name", .sent = "a\\\"b.txt", .shown = "a\"b.txt"},
      {.name = "dot dot alone", .sent = "..", .shown = ""},
      {.name = "hidden name", .sent = ".htaccess", .shown = ""},
      {.name = "ends in a slash", .sent = "dir/", .shown = ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = Post(
        {"-F", "doc=@" + (work_ / "a.txt").string() + ";filename=\"" + c.sent + "\""}, "/upload");
    EXPECT_EQ(StatusLine(response),
              c.shown.empty() ? "HTTP/1.1 400 Bad Request" : "HTTP/1.1 200 OK");
    const std::vector<std::string> links = Links(Body(response));
    ASSERT_EQ(links.size(), c.shown.empty() ? 0u : 1u);
    if (links.empty()) continue;
    const std::string disposition = HeaderValue(Get(links[0]), "Content-Disposition");
    EXPECT_NE(disposition.find("filename*=UTF-8''"), std::string::npos) << disposition;
    // The ASCII form never holds a quote or a path step of the client's.
    const std::string ascii = disposition.substr(0, disposition.find(';', 12));
    EXPECT_EQ(std::count(ascii.begin(), ascii.end(), '"'), 2) << disposition;
    EXPECT_EQ(ascii.find('/'), std::string::npos) << disposition;
  }
  // Nothing was written by a name anywhere: not in the site, not beside it.
  EXPECT_TRUE(SiteFiles().empty());
  for (const auto& entry : fs::recursive_directory_iterator(server_.root())) {
    const std::string name = entry.path().filename().string();
    for (const char* sent : {".htaccess", "escape.txt", "abs.txt", "win.txt"})
      EXPECT_NE(name, sent) << entry.path();
  }
}

TEST_F(Handlers, HandlerFileNamesItsStatusAndHeaders) {
  const std::string redirect = Post({"-d", "x=1"}, "/go");
  EXPECT_EQ(StatusLine(redirect), "HTTP/1.1 302 Found");
  EXPECT_EQ(HeaderValue(redirect, "Location"), "/done.html");
  EXPECT_EQ(HeaderValue(redirect, "Content-length"), "0");

  const std::string gone = Post({"-d", "x=1"}, "/gone");  // export "#7"
  EXPECT_EQ(StatusLine(gone), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Body(gone), "nothing here");
}

TEST_F(Handlers, FailedCallsAnswer500WithTheirReason) {
  const std::vector<FailedCall> cases = {
      // clang-format off
      {.name = "no entry", .path = "/elsewhere",
       .detail = "DLL Error: /elsewhere was not recorded in RunDll.xml."},
      {.name = "listed but not enabled", .path = "/hidden",
       .detail = "DLL Error: /hidden was not recorded in RunDll.xml."},
      {.name = "missing library", .path = "/missing-library",
       .detail = "DLL Error: Failed to start the DLL command."},
      {.name = "missing export", .path = "/missing-export",
       .detail = "DLL Error: Failed to start the DLL command."},
      {.name = "no response", .path = "/null",
       .detail = "DLL Error: The DLL command returned no response."},
      // clang-format on
  };
  ExpectFailedCalls(cases, [&](const std::string& path) { return Post({"-d", "x=1"}, path); });
  EXPECT_NE(Body(Get("/e/no-name")).find("DLL Error: /e/no-name was an invalid api."),
            std::string::npos);
}

TEST_F(Handlers, ApiAnswersJsonWithItsSubmitValues) {
  const std::string time = Get("/API/Time?tz=8");
  EXPECT_EQ(StatusLine(time), "HTTP/1.1 200 OK");
  EXPECT_TRUE(std::regex_match(
      Body(time), std::regex("\\{\"time\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+08:00\", "
                             "\"tz\": 8\\}\n")))
      << Body(time);
  const std::string echo = Get("/api/echo?b=2&A=9&a=%E4%B8%AD&a=3");
  EXPECT_NE(Body(echo).find("\"args\": [\"\xE4\xB8\xAD\", \"2\"]"), std::string::npos)
      << Body(echo);
}

TEST_F(Handlers, TwentyFirstLibraryUnloadsTheFirst) {
  EXPECT_EQ(Body(Get(CountPath(1))), "1");
  EXPECT_EQ(Body(Get(CountPath(1))), "2");  // held: its counter goes on
  for (int n = 2; n <= kCacheCopies; ++n) ASSERT_EQ(Body(Get(CountPath(n))), "1");
  EXPECT_EQ(Body(Get(CountPath(1))), "1");  // loaded afresh
  EXPECT_EQ(Body(Get(CountPath(3))), "2");  // still held
}

TEST_F(Handlers, ApiExpiresCountsWholeMinutes) {
  // Half a minute is no whole minute: no Expires header at all.
  const std::string half = Get("/e/half");
  EXPECT_EQ(StatusLine(half), "HTTP/1.1 200 OK");
  EXPECT_EQ(HeaderValue(half, "Expires"), "") << half;
  const std::string ninety = Get("/e/ninety");
  const int64_t date = UnixFromHttpDate(HeaderValue(ninety, "Date"));
  const int64_t expires = UnixFromHttpDate(HeaderValue(ninety, "Expires"));
  ASSERT_GT(date, 0);
  EXPECT_NEAR(static_cast<double>(expires - date), 90 * 60, 2);
}

TEST_F(Handlers, HeadOnAnApiPathIsAnsweredAsTheGetWithoutItsBody) {
  // Uptime checkers ask with HEAD. Its answer is the GET's head; no body
  // follows it, so the next answer on the connection is whole.
  Client client(server_.port());
  const std::string request = " /api/echo?a=same HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  client.Send("GET" + request);
  const std::string get = client.ReadResponse();
  client.Send("HEAD" + request);
  const std::string head = client.ReadResponse(kAnswerMs, /*head_only=*/true);
  client.Send("GET /api/echo?a=after HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string after = client.ReadResponse();
  EXPECT_EQ(StatusLine(get), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK") << head;
  EXPECT_EQ(HeaderValue(head, "Content-Type"), HeaderValue(get, "Content-Type"));
  EXPECT_EQ(HeaderValue(head, "Content-length"), HeaderValue(get, "Content-length"));
  EXPECT_NE(HeaderValue(get, "Content-length"), "0");
  EXPECT_EQ(StatusLine(after), "HTTP/1.1 200 OK") << after;
  EXPECT_NE(Body(after).find("\"args\": [\"after\""), std::string::npos) << after;
}

TEST_F(Handlers, ABrokenPostRegistryIsSaidOnceUntilItIsMended) {
  const std::string history_line = "* [I] RunDll.xml, line 2: does not parse (";
  WriteText(server_.instance() / "RunDll.xml", "<Main>\n<Post>echo</Mian>\n");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(StatusLine(Post({"-d", "x=1"}, "/echo")), "HTTP/1.1 500 Internal Server Error");
  // Both requests are in the history when it is flushed; the fault once.
  ASSERT_TRUE(Eventually(kStartMs, [&] {
    return Count(HistoryText(server_.instance()), "POST /echo") == 2;
  })) << HistoryText(server_.instance());
  EXPECT_EQ(Count(HistoryText(server_.instance()), history_line), 1u);
  EXPECT_EQ(Count(server_.Stderr(), "1: RunDll.xml, line 2: does not parse ("), 1u)
      << server_.Stderr();

  // Mended, it serves; broken again, it is said again.
  WriteRunDll("echo", HandlerEntry("echo", "/echo", "test_handler.so", "echo_texts"));
  EXPECT_EQ(StatusLine(Post({"-d", "x=1"}, "/echo")), "HTTP/1.1 200 OK");
  WriteText(server_.instance() / "RunDll.xml", "<Main>\n<Post>echo</Mian>\n");
  EXPECT_EQ(StatusLine(Post({"-d", "x=1"}, "/echo")), "HTTP/1.1 500 Internal Server Error");
  ASSERT_TRUE(Eventually(
      kStartMs, [&] { return Count(HistoryText(server_.instance()), "POST /echo") == 4; }));
  EXPECT_EQ(Count(HistoryText(server_.instance()), history_line), 2u);
}

TEST_F(Handlers, AMissingPostRegistryAnswers500WithoutAPathOfTheServer) {
  // A site added by hand has no RunDll.xml.
  fs::remove(server_.instance() / "RunDll.xml");
  const std::string response = Post({"-d", "x=1"}, "/upload");
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(Body(response).find("RunDll.xml cannot be open, or all the POST requests are not "
                                "allowed."),
            std::string::npos);
  for (const fs::path& folder : {server_.root(), server_.server_dir(), server_.instance()})
    EXPECT_EQ(response.find(folder.string()), std::string::npos) << folder;
}

TEST(HandlerRegistries, AnApiRegistryThatServesLessThanItListsIsSaidOnceAtStart) {
  struct Case {
    std::string name;
    std::string registry;
    std::string says;  // after the site's id on standard error, after "* [I] " in the log
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "out of order", .registry = "<Main>\n<Api>\n<b><Url>/b</Url></b>\n<a><Url>/a</Url></a>\n</Api></Main>",
       .says = "ApiDll.xml, line 4: API 2 (/a) is listed after /b: APIs must be listed in ascending order"},
      {.name = "does not parse", .registry = "<Main>\n<Api>\n<a><Url>/a</Url></a>\n</Main>",
       .says = "ApiDll.xml, line 4: does not parse ("},
      // clang-format on
  };
  for (const Case& c : cases) {
    ServerProcess server;
    WriteText(server.site_dir() / "a", "the file /a");
    WriteText(server.instance() / "ApiDll.xml", c.registry);
    ASSERT_TRUE(server.Start()) << c.name << server.Stderr();
    // The lookup is as it was: /a is not found, so it is a file of the site.
    Client client(server.port());
    client.Send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(Body(client.ReadResponse()), "the file /a") << c.name;
    EXPECT_EQ(Count(server.Stderr(), "1: " + c.says), 1u) << c.name << server.Stderr();
    EXPECT_TRUE(Eventually(
        kStartMs, [&] { return Count(HistoryText(server.instance()), "* [I] " + c.says) == 1; }))
        << c.name << HistoryText(server.instance());
  }
}

TEST_F(Handlers, LargeUploadGetsAnInterimContinue) {
  // Over 1 MiB curl sends "Expect: 100-continue" and, without the interim
  // answer, waits a second before it sends the body.
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  WriteText(work_ / "big.bin", content);
  const std::string output =
      Curl(work_, {"-i", "-F", "doc=@" + (work_ / "big.bin").string(), Url("/upload")});
  EXPECT_EQ(output.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u)
      << output.substr(0, 200);
  const std::vector<std::string> links = Links(output);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(Body(Get(links[0])), content);
}

TEST_F(Handlers, ConcurrentCallsEachGetTheirOwnAnswer) {
  constexpr int kClients = 8;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] { answers[i] = Get("/api/echo?a=" + std::to_string(i)); });
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_NE(Body(answers[i]).find("\"args\": [\"" + std::to_string(i) + "\", \"\"]"),
              std::string::npos)
        << answers[i];
}

TEST_F(Handlers, BytesSentWhileAHandlerRunsWaitWithTheClient) {
  // While the handler takes its time (until the test releases it), the
  // client sends on and on: what it sends is not spooled meanwhile (the
  // server stops reading), so the spool does not grow without bound behind
  // a running request.
  constexpr size_t kFlood = 32 << 20;  // far more than the sockets hold
  constexpr int64_t kSpoolBound = 1 << 20;
  Client client(server_.port());
  ASSERT_TRUE(client.connected());
  client.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
  // The flood starts once the first request is taken (its stamped spool
  // file exists): bytes past a POST's declared body in the same arrival
  // would drop the connection instead.
  const fs::path spool = server_.Spool(ServerProcess::kFirstClientRay);
  auto accepted = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(spool, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("Data.") && name != "Data.tmp") return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(kAnswerMs, accepted));
  std::atomic<bool> sending{true};
  std::thread flood([&] {
    client.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kFlood) +
                "\r\n\r\n" + std::string(kFlood, 'f'));
    sending = false;
  });
  int64_t largest = 0;
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    largest =
        std::max<int64_t>(largest, static_cast<int64_t>(fs::file_size(spool / "Data.tmp", ec)));
  }
  EXPECT_LT(largest, kSpoolBound);
  EXPECT_TRUE(sending) << "the whole flood was taken while the handler ran";
  WriteText(server_.server_dir() / "Tmp" / "slow_release", "");
  EXPECT_EQ(Body(client.ReadResponse()), "slow");
  // Then the flood is taken in, and answered as the request it is.
  flood.join();
  EXPECT_EQ(Body(client.ReadResponse()), "slow");
}

}  // namespace
}  // namespace zelmor::e2e
