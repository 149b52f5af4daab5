#include "website/extensions/handler_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/zelmor/handler.h"
#include "platform/files/files.h"
#include "website/core/parse_head.h"
#include "website/extensions/handler_answer.h"
#include "website/extensions/library_cache.h"
#include "website/extensions/test_server_dirs.h"

namespace zelmor {
namespace {

class HandlerCallTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dirs_.ok()) << "build test_handler first"; }

  HandlerRequest Request() const {
    RequestHead head;
    head.Path = "/form";
    head.HeaderNames = {"Host", "X-Two"};
    head.HeaderValues = {"example.com", "a\r\nb"};
    return DescribeRequest(head, "10.0.0.1", dirs_.dir().path(), dirs_.dir().File("site"));
  }

  // Calls POST export `name` of the test library and reads its reply.
  HandlerReply Post(const std::string& link, const std::string& name) {
    return ReadReply(CallPostHandler({link, name}, Request(), "", ""));
  }

  testing::ServerDirs dirs_;
};

TEST_F(HandlerCallTest, HeaderTextsEndEveryItemWithTheSeparator) {
  const HandlerRequest request = Request();
  EXPECT_EQ(request.header_names, "Host\r\n\r\nX-Two\r\n\r\n");
  EXPECT_EQ(request.header_values, "example.com\r\n\r\na\r\nb\r\n\r\n");
  EXPECT_EQ(request.path, "/form");
  EXPECT_EQ(request.client_ip, "10.0.0.1");
}

TEST_F(HandlerCallTest, AnswerFileBecomesTheHandlerOutput) {
  struct Case {
    std::string name;
    std::string export_name;
    std::string method;  // first word of the file
    std::string header;
    std::string header_value;
    std::string body;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "redirect", .export_name = "answer_redirect", .method = "302_Found",
       .header = "Location", .header_value = "/done.html", .body = ""},
      {.name = "not found", .export_name = "answer_not_found", .method = "404_Not_Found",
       .header = "Content-Type", .header_value = "text/plain", .body = "nothing here"},
      {.name = "export by ordinal", .export_name = "#7", .method = "404_Not_Found",
       .header = "Content-Type", .header_value = "text/plain", .body = "nothing here"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HandlerReply reply = Post("test_handler.so", c.export_name);
    EXPECT_EQ(reply.call_status.code, 200);
    EXPECT_EQ(reply.call_status.text, "200 OK");
    EXPECT_EQ(reply.output.Method, c.method);
    EXPECT_EQ(GetHeader(reply.output, c.header), c.header_value);
    EXPECT_EQ(reply.output.Body, c.body);
  }
}

TEST_F(HandlerCallTest, FailuresAnswer500WithTheirDetail) {
  dirs_.dir().Write("DLL/broken.so", "not a library");
  // A working library beside the DLL folder: never loaded from there.
  ASSERT_TRUE(platform::CopyFile(testing::BuiltLibraryFolder() + "/test_handler.so",
                                 dirs_.dir().File("outside.so"), true));
  struct Case {
    std::string name;
    std::string link;
    std::string export_name;
    std::string detail;
  };
  const std::string no_response = "DLL Error: The DLL command returned no response.";
  const std::string not_started = "DLL Error: Failed to start the DLL command.";
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "null result", .link = "test_handler.so", .export_name = "answer_null",
       .detail = no_response},
      {.name = "empty result", .link = "test_handler.so", .export_name = "answer_empty",
       .detail = no_response},
      {.name = "path of no file", .link = "test_handler.so", .export_name = "answer_missing",
       .detail = no_response},
      {.name = "file without blank line", .link = "test_handler.so",
       .export_name = "answer_headless", .detail = no_response},
      {.name = "missing library", .link = "absent.so", .export_name = "answer_redirect",
       .detail = not_started},
      {.name = "not a library", .link = "broken.so", .export_name = "answer_redirect",
       .detail = not_started},
      {.name = "missing export", .link = "test_handler.so", .export_name = "absent",
       .detail = not_started},
      {.name = "ordinal that is not exported", .link = "test_handler.so", .export_name = "#3",
       .detail = not_started},
      {.name = "function of the C library", .link = "test_handler.so", .export_name = "system",
       .detail = not_started},
      {.name = "library outside the DLL folder", .link = "../outside.so",
       .export_name = "answer_redirect", .detail = not_started},
      {.name = "library by absolute path", .link = dirs_.dir().File("outside.so"),
       .export_name = "answer_redirect", .detail = not_started},
      {.name = "exception out of the handler", .link = "test_handler.so",
       .export_name = "answer_throw", .detail = "DLL Error: " + std::string(kThrew)},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HandlerReply reply = Post(c.link, c.export_name);
    EXPECT_EQ(reply.call_status.code, 500);
    EXPECT_EQ(reply.call_status.text, "500 Internal Server Error");
    EXPECT_EQ(reply.output.Method, "500");
    EXPECT_EQ(GetHeader(reply.output, "Content-Type"), "text/html");
    EXPECT_EQ(reply.output.Body, c.detail);
  }
}

TEST(StaysInDllFolderTest, OnlyNamesBelowTheFolder) {
  struct Case {
    std::string link;
    bool stays;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {"handler.so", true}, {"sub/handler.so", true}, {"sub\\handler.so", true},
      {"./handler.so", true}, {"a..b.so", true}, {"..so", true},
      {"", false}, {"../handler.so", false}, {"..", false}, {"sub/../../x.so", false},
      {"sub\\..\\..\\x.so", false}, {"sub/..", false}, {"/lib/x.so", false},
      {"\\lib\\x.so", false}, {"C:x.so", false}, {"c:\\x.dll", false},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(StaysInDllFolder(c.link), c.stays) << c.link;
}

TEST_F(HandlerCallTest, LoaderMessageIsKeptWithTheFailure) {
  const HandlerCall missing = CallPostHandler({"absent.so", "f"}, Request(), "", "");
  EXPECT_EQ(missing.failure, kStartFailed);
  EXPECT_NE(missing.loader_error.find("absent.so"), std::string::npos) << missing.loader_error;
  const HandlerCall no_export = CallPostHandler({"test_handler.so", "absent"}, Request(), "", "");
  EXPECT_NE(no_export.loader_error.find("absent"), std::string::npos) << no_export.loader_error;
}

TEST_F(HandlerCallTest, FailureAnswerIsKeptInTmp) {
  Post("absent.so", "f");
  const std::vector<std::string> files =
      platform::ListDirectory(dirs_.Tmp(), "*.tmp", platform::EntryKind::kFiles);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(platform::ReadFile(dirs_.Tmp() + "/" + files[0]),
            "500 / HTTP/1.1\r\nContent-Type: text/html\r\n\r\n"
            "DLL Error: Failed to start the DLL command.");
}

// The number count_calls of library copy `link` answers, through `cache`.
std::string CountCalls(LibraryCache& cache, const std::string& dll_folder,
                       const std::string& server_dir, const std::string& link) {
  LibraryCache::Selection selection = cache.Select(dll_folder + "/" + link, "count_calls");
  if (!selection.lease) return "not loaded: " + selection.error;
  const auto handler = reinterpret_cast<zelmor_api_handler>(selection.lease.function());
  const char* path = handler(link.c_str(), server_dir.c_str(), "", "/", "", "", "", "");
  return path ? ParseHead(path, true, false).Body : "no answer";
}

TEST_F(HandlerCallTest, EvictedLibraryIsReallyUnloaded) {
  // A library copy counts its calls in a static variable, which only an
  // unload and a fresh load set back to zero.
  for (int n = 1; n <= 21; ++n)
    ASSERT_TRUE(dirs_.AddLibrary("test_handler.so", "copy" + std::to_string(n) + ".so"));
  LibraryCache cache(PlatformLibraryLoader());
  const std::string dll = dirs_.dir().File("DLL");
  const std::string server = dirs_.dir().path();
  EXPECT_EQ(CountCalls(cache, dll, server, "copy1.so"), "1");
  EXPECT_EQ(CountCalls(cache, dll, server, "copy1.so"), "2");
  for (int n = 2; n <= 21; ++n) CountCalls(cache, dll, server, "copy" + std::to_string(n) + ".so");
  EXPECT_EQ(CountCalls(cache, dll, server, "copy1.so"), "1");  // the 21st evicted it
  EXPECT_EQ(CountCalls(cache, dll, server, "copy3.so"), "2");  // still held
}

}  // namespace
}  // namespace zelmor
