// The server program end to end over raw sockets: spooling, answers,
// keep-alive and close, POST bodies, pipelining, limits and the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

class Foundation : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(server_.site_dir() / "a.txt", "hello world\n");
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
  }

  std::string Get(const std::string& request) {
    Client client(server_.port());
    EXPECT_TRUE(client.Send(request));
    return client.ReadResponse();
  }

  ServerProcess server_;
};

TEST_F(Foundation, AnswersAFileWithTheHeadInItsOrder) {
  std::string response = Get("GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  static const std::regex head(
      "HTTP/1\\.1 200 OK\r\n"
      "Content-Type: text/plain\r\n"
      "Connection: close\r\n"
      "Content-length: 12\r\n"
      "Content-Encoding: identity\r\n"
      "Accept-Ranges: bytes\r\n"
      "Last-Modified: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
      "Expires: [^\r]+ GMT\r\n"
      "Date: [^\r]+ GMT\r\n"
      "Server: ZELMOR\r\n\r\n"
      "hello world\n");
  EXPECT_TRUE(std::regex_match(response, head)) << response;
}

TEST_F(Foundation, SpoolHoldsTheRequestFilesOfOneConnection) {
  std::string request = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_FALSE(Get(request).empty());
  fs::path spool = server_.Spool(ServerProcess::kFirstClientRay);
  EXPECT_EQ(ReadText(spool / "IP.txt").rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(ReadText(spool / "Body.tmp"), "");
  int ip_copies = 0, data_copies = 0, responses = 0;
  for (const auto& entry : fs::directory_iterator(spool)) {
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, std::regex("IP\\.\\d{14}\\.txt"))) ++ip_copies;
    if (std::regex_match(name, std::regex("Data\\.\\d{14}\\.tmp"))) {
      ++data_copies;
      EXPECT_EQ(ReadText(entry.path()), request);
    }
    if (std::regex_match(name, std::regex("Response\\.\\d{14}\\.txt"))) {
      ++responses;
      EXPECT_EQ(ReadText(entry.path()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
  }
  EXPECT_EQ(ip_copies, 1);
  EXPECT_EQ(data_copies, 1);
  EXPECT_EQ(responses, 1);
  EXPECT_FALSE(fs::exists(spool / "Data.tmp"));
}

TEST_F(Foundation, KeepAliveStaysOpenAndCloseClosesAfterThePause) {
  Client keep(server_.port());
  keep.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive\r\n\r\n");
  std::string first = keep.ReadResponse();
  EXPECT_EQ(HeaderValue(first, "Connection"), "keep-alive");
  EXPECT_FALSE(keep.ClosedWithin(1200));
  keep.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(Body(keep.ReadResponse()), "hello world\n");

  Client once(server_.port());
  once.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(HeaderValue(once.ReadResponse(), "Connection"), "close");
  EXPECT_TRUE(once.ClosedWithin(kAnswerMs));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(400));

  // Without a Connection header the answer says close, yet the server keeps
  // the connection open.
  Client plain(server_.port());
  plain.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(HeaderValue(plain.ReadResponse(), "Connection"), "close");
  EXPECT_FALSE(plain.ClosedWithin(1000));
}

TEST_F(Foundation, PostWithoutUsableLengthIsRefusedAndClosed) {
  Client client(server_.port());
  client.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::string response = client.ReadResponse();
  EXPECT_EQ(response.rfind("HTTP/1.1 411", 0), 0u) << response;
  EXPECT_TRUE(client.ClosedWithin(kAnswerMs));
}

TEST_F(Foundation, PostWaitsForItsWholeBody) {
  Client client(server_.port());
  client.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcd");
  EXPECT_EQ(client.ReadFor(800), "");
  client.Send("efghij");
  std::string response = client.ReadResponse();
  EXPECT_EQ(response.rfind("HTTP/1.1 ", 0), 0u) << response;
  EXPECT_EQ(ReadText(server_.Spool(ServerProcess::kFirstClientRay) / "Body.tmp"), "abcdefghij");
}

TEST_F(Foundation, PostBodyLongerThanDeclaredResetsTheSpoolAndDisconnects) {
  Client client(server_.port());
  client.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcdefghijkl");
  EXPECT_TRUE(client.ClosedWithin(kAnswerMs));
  EXPECT_EQ(client.ReadFor(100), "");
  EXPECT_FALSE(fs::exists(server_.Spool(ServerProcess::kFirstClientRay) / "Data.tmp"));
}

TEST_F(Foundation, GetThatDeclaresABodyIsNeverAnswered) {
  Client client(server_.port());
  client.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(client.ReadFor(1200), "");
}

TEST_F(Foundation, PipelinedRequestsAreAnsweredInOrder) {
  WriteText(server_.site_dir() / "b.txt", "second\n");
  Client client(server_.port());
  client.Send(
      "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
      "GET /b.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(Body(client.ReadResponse()), "hello world\n");
  EXPECT_EQ(Body(client.ReadResponse()), "second\n");
}

TEST_F(Foundation, RequestSplitInsideTheBlankLineIsAnsweredOnce) {
  Client client(server_.port());
  client.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r");
  EXPECT_EQ(client.ReadFor(300), "");
  client.Send("\n");
  EXPECT_EQ(Body(client.ReadResponse()), "hello world\n");
  EXPECT_EQ(client.ReadFor(500), "");
}

TEST_F(Foundation, EndlessHeadIsRefusedAndOthersAreStillServed) {
  Client flood(server_.port());
  flood.Send(std::string(70000, 'a'));
  std::string response = flood.ReadResponse();
  EXPECT_EQ(response.rfind("HTTP/1.1 413", 0), 0u) << response.substr(0, 200);
  EXPECT_TRUE(flood.ClosedWithin(kAnswerMs));
  EXPECT_EQ(Body(Get("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")), "hello world\n");
}

TEST_F(Foundation, ClientThatHalfClosesStillGetsItsAnswer) {
  Client client(server_.port());
  client.Send("GET /a.txt HTTP/1.0\r\nHost: x\r\n\r\n");
  client.ShutdownWrite();
  EXPECT_EQ(Body(client.ReadResponse()), "hello world\n");
}

// Every spool file holds a client's request data (heads with cookies, form
// data, answers): the site's account alone may read it. A Customers folder
// an earlier version left open to all is narrowed at start-up (as Tmp is:
// others and the group's write right lose their rights); each connection's
// folder is made 0700 and each file 0600, whatever the process's umask
// would have given, on a GET, a pipelined pair of GETs, a POST whose body
// is still coming, and a form handed to a handler.
TEST(SpoolPrivacy, RequestDataIsForTheSiteAccountOnly) {
  ServerProcess server;
  WriteText(server.site_dir() / "a.txt", "hello world\n");
  fs::copy_file(LibDir() / fs::path("test_handler.so"), server.server_dir() / "DLL" / "t.so");
  WriteText(server.instance() / "RunDll.xml",
            "<Main><Post>echo</Post><list><echo><Url>/echo</Url><Link>t.so</Link>"
            "<Name>echo_texts</Name></echo></list></Main>");
  const fs::path customers = server.instance() / "Customers";
  fs::create_directories(customers);
  fs::permissions(customers, fs::perms::all);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_EQ(ModeOf(customers), 0750u) << std::oct << ModeOf(customers);

  Client keep(server.port());
  keep.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(Body(keep.ReadResponse()), "hello world\n");
  ASSERT_EQ(Body(keep.ReadResponse()), "hello world\n");
  // Half a POST: its bytes wait in Data.tmp.
  keep.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcd");
  const fs::path pending = server.Spool(ServerProcess::kFirstClientRay) / "Data.tmp";
  ASSERT_TRUE(Eventually(kAnswerMs, [&] { return fs::exists(pending); }));
  EXPECT_EQ(ModeOf(pending), 0600u) << std::oct << ModeOf(pending);
  keep.Send("efghij");
  ASSERT_FALSE(keep.ReadResponse().empty());

  const std::string form =
      "--B\r\nContent-Disposition: form-data; name=secret\r\n\r\ns3cret\r\n--B--\r\n";
  Client poster(server.port());
  poster.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Cookie: session=AAAA\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form);
  ASSERT_EQ(poster.ReadResponse(kAnswerMs).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  // Each kind of file the spool holds, seen in one folder or another.
  const std::vector<std::pair<std::string, std::regex>> kinds = {
      {"IP.txt", std::regex("IP\\.txt")},
      {"IP.<stamp>.txt", std::regex("IP\\.\\d{14}\\.txt")},
      {"Data.<stamp>.tmp", std::regex("Data\\.\\d{14}\\.tmp")},
      {"Body.tmp", std::regex("Body\\.tmp")},
      {"Response.<stamp>.txt", std::regex("Response\\.\\d{14}\\.txt")},
      {"the form's scratch copy", std::regex("[0-9a-f]+\\.tmp")},
  };
  std::vector<bool> seen(kinds.size(), false);
  size_t folders = 0;
  for (const auto& folder : fs::directory_iterator(customers)) {
    ++folders;
    EXPECT_EQ(ModeOf(folder.path()), 0700u)
        << folder.path() << " " << std::oct << ModeOf(folder.path());
    for (const auto& file : fs::directory_iterator(folder.path())) {
      EXPECT_EQ(ModeOf(file.path()), 0600u)
          << file.path() << " " << std::oct << ModeOf(file.path());
      const std::string name = file.path().filename().string();
      for (size_t kind = 0; kind < kinds.size(); ++kind)
        if (std::regex_match(name, kinds[kind].second)) seen[kind] = true;
    }
  }
  EXPECT_GE(folders, 2u);  // the keep-alive client's and the form's, and the harness's first look
  for (size_t kind = 0; kind < kinds.size(); ++kind) EXPECT_TRUE(seen[kind]) << kinds[kind].first;
}

TEST(CommandLine, FewerThanFourArgumentsExplainsAndExitsZero) {
  ServerProcess server;
  ASSERT_TRUE(server.Start(std::vector<std::string>{"8080", "/tmp", "/tmp"}));
  EXPECT_EQ(server.WaitExit(kStartMs), 0);
  EXPECT_NE(server.Stderr().find("请不要直接启动此应用程序。"), std::string::npos)
      << server.Stderr();
}

}  // namespace
}  // namespace zelmor::e2e
