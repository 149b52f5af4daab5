// Forms and handler answers against hostile input, end to end: the built
// server with the test handler library, raw requests over sockets. What one
// evil form does to the site's memory, what a handler that copies request
// bytes into its answer puts on the wire, who may read the form data left
// in Tmp, and a handler that throws.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/handler_texts.h"

namespace zelmor::e2e {
namespace {

using testing::EchoedTexts;
using testing::FailedCall;
using testing::HandlerEntry;
using testing::Items;
using testing::Part;

// What separates the items of a list an echo answer holds.
constexpr std::string_view kListSeparator = "|?|";

// The resident size a site may reach while it takes one evil form.
constexpr int64_t kResidentBoundKiB = 512 * 1024;

std::string FormRequest(const std::string& path, const std::string& body,
                        const std::string& extra_headers = "") {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=B\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The head of a response, its lines without their line ends.
std::vector<std::string> HeadLines(const std::string& response) {
  std::vector<std::string> lines;
  const std::string head = response.substr(0, response.find("\r\n\r\n"));
  size_t start = 0;
  for (size_t at; (at = head.find("\r\n", start)) != std::string::npos; start = at + 2)
    lines.push_back(head.substr(start, at - start));
  lines.push_back(head.substr(start));
  return lines;
}

// Lines of the head whose name is `name` (as written).
size_t LinesNamed(const std::string& response, const std::string& name) {
  size_t n = 0;
  for (const std::string& line : HeadLines(response))
    if (line.rfind(name + ":", 0) == 0) ++n;
  return n;
}

// The peak resident size of a process (VmHWM), KiB; -1 when unknown.
int64_t PeakResidentKiB(pid_t pid) {
  const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::strtoll(status.c_str() + at + 6, nullptr, 10);
}

class HandlerSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"test_handler.so", "handler_api.so"})
      fs::copy_file(LibDir() / fs::path(name), server_.server_dir() / "DLL" / name);
    // A working library beside the DLL folder, which no <Link> may reach.
    fs::copy_file(LibDir() / fs::path("test_handler.so"), server_.server_dir() / "outside.so");
    WriteText(server_.instance() / "RunDll.xml",
              "<Main><Post>echo?reflect?throw?outside?libc</Post><list>" +
                  HandlerEntry("echo", "/echo", "test_handler.so", "echo_texts") +
                  HandlerEntry("reflect", "/reflect", "test_handler.so", "answer_reflect") +
                  HandlerEntry("throw", "/throw", "test_handler.so", "answer_throw") +
                  HandlerEntry("outside", "/outside", "../outside.so", "echo_texts") +
                  HandlerEntry("libc", "/libc", "test_handler.so", "system") + "</list></Main>");
    WriteText(server_.instance() / "ApiDll.xml",
              "<Main><Api><echo><Url>/api/echo</Url><Link>handler_api.so</Link><Name>#2</Name>"
              "<Submit>a</Submit></echo></Api></Main>");
    WriteText(server_.site_dir() / "index.html", "home");
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
  }

  std::string Exchange(const std::string& request) {
    Client client(server_.port());
    client.Send(request);
    return client.ReadResponse(kAnswerMs);
  }
  std::string Get(const std::string& path) {
    return Exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

  ServerProcess server_;
};

TEST_F(HandlerSafety, NameBombIsRefusedWithinBoundedMemory) {
  // 400,000 names on one part of 4 KiB: a copy of the content per name
  // would need 1.6 GiB.
  std::string disposition = "form-data";
  disposition.reserve(4 << 20);
  for (int i = 0; i < 400000; ++i) disposition += "; name=a";
  const std::string content(4096, 'c');
  const std::string bomb = Exchange(FormRequest("/echo", Part(disposition, content) + "--B--\r\n"));
  EXPECT_EQ(StatusLine(bomb), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(Body(Get("/index.html")), "home");
  const int64_t peak = PeakResidentKiB(server_.pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, kResidentBoundKiB);

  // Within the bounds, the names of one part share one file of its content.
  disposition = "form-data";
  for (int i = 0; i < 999; ++i) disposition += "; name=n" + std::to_string(i);
  const std::string shared = Exchange(FormRequest("/echo", Part(disposition, content) + "--B--\r\n"));
  ASSERT_EQ(StatusLine(shared), "HTTP/1.1 200 OK");
  const std::vector<std::string> texts = EchoedTexts(Body(shared));
  ASSERT_EQ(texts.size(), 9u);
  const std::vector<std::string> names = Items(texts[7], kListSeparator);
  const std::vector<std::string> files = Items(texts[8], kListSeparator);
  ASSERT_EQ(names.size(), 999u);
  ASSERT_EQ(files.size(), 999u);
  for (const std::string& file : files) ASSERT_EQ(file, files[0]);
  EXPECT_EQ(ReadText(files[0]), content);
}

TEST_F(HandlerSafety, FormsThatWouldBreakTheHandlerListsAreRefused) {
  std::string many_parts;
  for (int i = 0; i < 1001; ++i) many_parts += Part("form-data; name=p", "v");
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "more parts than a form may have",
       .request = FormRequest("/echo", many_parts + "--B--\r\n"),
       .status_line = "HTTP/1.1 413 Payload Too Large"},
      {.name = "field name with the separator",
       .request = FormRequest("/echo", Part("form-data; name=\"a|?|b\"", "v") + "--B--\r\n"),
       .status_line = "HTTP/1.1 400 Bad Request"},
      {.name = "field name with a NUL",
       .request = FormRequest("/echo", Part(std::string("form-data; name=\"a\0b\"", 21), "v") +
                                           "--B--\r\n"),
       .status_line = "HTTP/1.1 400 Bad Request"},
      {.name = "API value with a NUL",
       .request = "GET /api/echo?a=x%00y HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       .status_line = "HTTP/1.1 400 Bad Request"},
      // clang-format on
  };
  const size_t tmp_before = std::distance(fs::directory_iterator(server_.server_dir() / "Tmp"),
                                          fs::directory_iterator());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusLine(Exchange(c.request)), c.status_line);
  }
  // Nothing of a refused request was written for a handler.
  EXPECT_EQ(std::distance(fs::directory_iterator(server_.server_dir() / "Tmp"),
                          fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(tmp_before));
}

TEST_F(HandlerSafety, InjectedLinesOfAHandlerNeverReachTheWire) {
  struct Case {
    std::string name;
    std::string status;  // what the handler writes as its status word
    std::string to;      // what it copies into Location
    std::string status_line;
    std::string location;  // "" when the line was dropped
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "plain", .status = "302_Found", .to = "/next", .status_line = "HTTP/1.1 302 Found",
       .location = "/next"},
      {.name = "line feed", .status = "302_Found", .to = "/a\nSet-Cookie: stolen=1",
       .status_line = "HTTP/1.1 302 Found", .location = ""},
      {.name = "carriage return", .status = "302_Found", .to = "/a\rSet-Cookie: stolen=1",
       .status_line = "HTTP/1.1 302 Found", .location = ""},
      {.name = "line feed in the status", .status = "200_OK\nSet-Cookie:_stolen=1", .to = "/b",
       .status_line = "HTTP/1.1 200 OK", .location = "/b"},
      {.name = "no status at all", .status = "Set-Cookie:_stolen=1", .to = "/c",
       .status_line = "HTTP/1.1 500 Internal Server Error", .location = ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = Exchange(FormRequest(
        "/reflect",
        Part("form-data; name=status", c.status) + Part("form-data; name=to", c.to) + "--B--\r\n"));
    ASSERT_FALSE(response.empty());
    EXPECT_EQ(StatusLine(response), c.status_line);
    EXPECT_EQ(HeaderValue(response, "Location"), c.location);
    // No line of the client's, one length of the server's, no chunking.
    const std::string head = response.substr(0, response.find("\r\n\r\n"));
    EXPECT_EQ(head.find("stolen"), std::string::npos) << head;
    for (size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1))
      EXPECT_EQ(head[at - 1], '\r') << head;
    EXPECT_EQ(LinesNamed(response, "Content-length") + LinesNamed(response, "Content-Length"), 1u);
    EXPECT_EQ(LinesNamed(response, "Transfer-Encoding"), 0u);
    if (c.location.empty() && c.status_line.find("500") != std::string::npos) continue;
    EXPECT_EQ(HeaderValue(response, "X-Fine"), "yes");
    EXPECT_EQ(Body(response), "reflected");
  }

  // The log says once what this handler got wrong, however often it does.
  const std::string note = "* [I] DLL test_handler.so answer_reflect answered lines that were not sent: ";
  std::string history;
  Eventually(kStartMs, [&] {
    history = HistoryText(server_.instance());
    return Count(history, " /reflect ") >= cases.size();
  });
  ASSERT_EQ(Count(history, " /reflect "), cases.size()) << history;
  EXPECT_EQ(Count(history, note), 1u) << history;
}

TEST_F(HandlerSafety, FormDataInTmpIsForTheSiteAccountOnly) {
  const std::string response = Exchange(FormRequest(
      "/echo", Part("form-data; name=secret", "s3cret") +
                   Part("form-data; name=doc; filename=\"a.txt\"", "file") + "--B--\r\n"));
  ASSERT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
  const fs::path tmp = server_.server_dir() / "Tmp";
  EXPECT_EQ(ModeOf(tmp) & 0027, 0u) << std::oct << ModeOf(tmp);  // made 0755 by the harness
  const std::vector<std::string> files = Items(EchoedTexts(Body(response))[8], kListSeparator);
  ASSERT_EQ(files.size(), 3u);
  for (const std::string& file : files) EXPECT_EQ(ModeOf(file), 0600u) << file;
  // The scratch copy of the parts in the connection's spool, and the 500
  // answers the server writes into Tmp.
  Exchange(FormRequest("/unregistered", "--B--\r\n"));
  size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(server_.instance() / "Customers"))
    if (std::regex_match(entry.path().filename().string(), std::regex("[0-9a-f]+\\.tmp"))) {
      EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
      ++checked;
    }
  for (const auto& entry : fs::directory_iterator(tmp)) {
    EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
    ++checked;
  }
  EXPECT_GE(checked, 5u);
}

TEST_F(HandlerSafety, HandlersThatMisbehaveAnswer500AndTheSiteGoesOn) {
  const std::vector<FailedCall> cases = {
      // clang-format off
      {.name = "exception", .path = "/throw",
       .detail = "DLL Error: The DLL command ended with an exception."},
      {.name = "library outside the DLL folder", .path = "/outside",
       .detail = "DLL Error: Failed to start the DLL command."},
      {.name = "function of the C library", .path = "/libc",
       .detail = "DLL Error: Failed to start the DLL command."},
      // clang-format on
  };
  ExpectFailedCalls(
      cases, [&](const std::string& path) { return Exchange(FormRequest(path, "--B--\r\n")); });
  EXPECT_EQ(Body(Get("/index.html")), "home");
  EXPECT_EQ(StatusLine(Exchange(FormRequest("/echo", "--B--\r\n"))), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace zelmor::e2e
