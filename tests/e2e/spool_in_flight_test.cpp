// The spool as a reader sees it while a connection's requests are in
// flight: after the connect, with half a head sent, with a head and half a
// body sent, and the moment each answer arrives. Run once as the server
// starts (io_uring where the kernel has it) and once more with
// ZELMOR_NO_IO_URING=1 (see CMakeLists.txt): what a reader sees must not
// depend on the path.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

class SpoolInFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(server_.site_dir() / "a.txt", "hello\n");
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    spool_ = server_.Spool(ServerProcess::kFirstClientRay);
  }

  // Every file of the spool folder with its content; stamps in names are
  // kept, so a test can tell which second a file belongs to.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(spool_, error))
      files[entry.path().filename().string()] = ReadText(entry.path());
    return files;
  }
  // The files whose names begin with `prefix`.
  std::map<std::string, std::string> Named(std::string_view prefix) const {
    std::map<std::string, std::string> named;
    for (auto& [name, content] : Files())
      if (name.starts_with(prefix)) named[name] = content;
    return named;
  }
  bool Has(const std::string& name) const { return fs::exists(spool_ / name); }

  // The moment an answer arrives: the request left Data.tmp and is in its
  // stamped file, or (a request of the same second had that one) in
  // Head_History.txt; its body is in Body.tmp; the head the client got is
  // in the response head file of its second.
  void ExpectAnswered(const std::string& request, const std::string& body,
                      const std::string& answer) {
    const std::size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer;
    const std::string head = answer.substr(0, head_end + 4);
    std::string stamp;
    for (auto& [name, content] : Named("Response."))
      if (content == head) stamp = name.substr(9, 14);
    ASSERT_FALSE(stamp.empty()) << "no response head file holds the head sent:\n" << head;
    EXPECT_FALSE(Has("Data.tmp"));
    const std::string stamped = "Data." + stamp + ".tmp";
    ASSERT_TRUE(Has(stamped)) << "the second's first request has its own file";
    if (ReadText(spool_ / stamped) != request) {
      EXPECT_EQ(ReadText(spool_ / "Head_History.txt"), request) << "nor in " << stamped;
    }
    EXPECT_EQ(ReadText(spool_ / ("IP." + stamp + ".txt")), address_);
    EXPECT_EQ(ReadText(spool_ / "Body.tmp"), body);
    EXPECT_EQ(ReadText(spool_ / "IP.txt"), address_);
  }

  ServerProcess server_;
  fs::path spool_;
  std::string address_;
};

TEST_F(SpoolInFlight, EachFileIsThereWhenTheConnectionsRequestsSayItIs) {
  Client client(server_.port());
  ASSERT_TRUE(client.connected());
  address_ = client.LocalAddress();

  // Connected, nothing sent: the folder is made for the connection, and
  // holds nothing yet.
  ASSERT_TRUE(Eventually(kAnswerMs, [&] { return fs::is_directory(spool_); }));
  EXPECT_TRUE(Files().empty());

  // Half a head: it waits in Data.tmp; the address is in IP.txt and in the
  // copy of this look's second; nothing was accepted or answered.
  const std::string get_head = "GET /a.txt HTTP/1.1\r\nHost: x\r\n";
  ASSERT_TRUE(client.Send(get_head));
  ASSERT_TRUE(Eventually(kAnswerMs, [&] { return ReadText(spool_ / "Data.tmp") == get_head; }))
      << ReadText(spool_ / "Data.tmp");
  EXPECT_EQ(ReadText(spool_ / "IP.txt"), address_);
  const auto copies = Named("IP.");
  ASSERT_EQ(copies.size(), 2u) << "IP.txt and one copy";
  for (auto& [name, content] : copies) EXPECT_EQ(content, address_) << name;
  EXPECT_TRUE(Named("Data.2").empty());
  EXPECT_TRUE(Named("Response.").empty());
  EXPECT_FALSE(Has("Body.tmp"));
  EXPECT_FALSE(Has("Head_History.txt"));

  // The rest of the head: answered, and the spool says so at once.
  const std::string get_rest = "Connection: keep-alive\r\n\r\n";
  ASSERT_TRUE(client.Send(get_rest));
  std::string answer = client.ReadResponse();
  ASSERT_EQ(Body(answer), "hello\n") << answer;
  ExpectAnswered(get_head + get_rest, "", answer);

  // A POST whose body comes in two parts: the head and half the body wait
  // in Data.tmp, Body.tmp still holds the last request's (empty) body.
  const std::string post_head =
      "POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
      "Connection: keep-alive\r\n\r\n01234";
  ASSERT_TRUE(client.Send(post_head));
  ASSERT_TRUE(Eventually(kAnswerMs, [&] { return ReadText(spool_ / "Data.tmp") == post_head; }))
      << ReadText(spool_ / "Data.tmp");
  EXPECT_EQ(ReadText(spool_ / "Body.tmp"), "");
  ASSERT_TRUE(client.Send("56789"));
  answer = client.ReadResponse();
  ASSERT_FALSE(answer.empty());
  ExpectAnswered(post_head + "56789", "0123456789", answer);

  // Shorter requests after longer ones, whole in one arrival: each file
  // holds the last request exactly, nothing of the longer one behind it.
  for (const std::string& request :
       {std::string("GET /a.txt?x HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"),
        std::string(kKeepAliveGet)}) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(client.Send(request));
    answer = client.ReadResponse();
    ASSERT_EQ(Body(answer), "hello\n") << answer;
    ExpectAnswered(request, "", answer);
  }
}

}  // namespace
}  // namespace zelmor::e2e
