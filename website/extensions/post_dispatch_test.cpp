#include "website/extensions/post_dispatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "website/core/parse_head.h"
#include "website/extensions/test_server_dirs.h"

namespace zelmor {
namespace {

// The texts of an echo answer of the upload handler: "<length>:<bytes>\n"
// for each of the nine texts.
std::vector<std::string> EchoedTexts(std::string_view body) {
  std::vector<std::string> texts;
  while (!body.empty()) {
    const size_t colon = body.find(':');
    if (colon == std::string_view::npos) break;
    const size_t length = std::stoul(std::string(body.substr(0, colon)));
    texts.emplace_back(body.substr(colon + 1, length));
    body.remove_prefix(colon + 1 + length + 1);
  }
  return texts;
}

TEST(FindPostHandlerTest, FirstEnabledEntryWithTheUrl) {
  struct Case {
    std::string name;
    std::string post;  // <Post> text
    std::string list;  // children of <list>
    std::string path;
    std::optional<std::string> link;  // of the chosen handler
  };
  const std::string up = "<up><Url>/upload</Url><Link>up.so</Link><Name>f</Name></up>";
  const std::string up2 = "<up2><Url>/upload</Url><Link>up2.so</Link><Name>f</Name></up2>";
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "enabled", .post = "up", .list = up, .path = "/upload", .link = "up.so"},
      {.name = "url case ignored", .post = "up", .list = up, .path = "/UpLoad", .link = "up.so"},
      {.name = "other path", .post = "up", .list = up, .path = "/uploads", .link = std::nullopt},
      {.name = "listed but not enabled", .post = "up2", .list = up, .path = "/upload",
       .link = std::nullopt},
      {.name = "first enabled wins", .post = "up2?up", .list = up + up2, .path = "/upload",
       .link = "up2.so"},
      {.name = "enabled names split at ?", .post = "x?up", .list = up, .path = "/upload",
       .link = "up.so"},
      {.name = "empty Url is passed over", .post = "e?up",
       .list = "<e><Url></Url><Link>e.so</Link><Name>f</Name></e>" + up, .path = "/upload",
       .link = "up.so"},
      {.name = "chosen entry without Link stops the search", .post = "e?up",
       .list = "<e><Url>/upload</Url><Link></Link><Name>f</Name></e>" + up, .path = "/upload",
       .link = std::nullopt},
      {.name = "chosen entry without Name", .post = "e",
       .list = "<e><Url>/upload</Url><Link>e.so</Link></e>", .path = "/upload",
       .link = std::nullopt},
      {.name = "empty Post", .post = "", .list = up, .path = "/upload", .link = std::nullopt},
      // clang-format on
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(
        "RunDll.xml", "<Main><Post>" + c.post + "</Post><list>" + c.list + "</list></Main>");
    const auto registry = platform::XmlDocument::Load(path);
    ASSERT_NE(registry, nullptr);
    const std::optional<HandlerTarget> target = FindPostHandler(*registry, c.path);
    ASSERT_EQ(target.has_value(), c.link.has_value());
    if (target) {
      EXPECT_EQ(target->link, *c.link);
      EXPECT_EQ(target->export_name, "f");
    }
  }
}

class DispatchPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dirs_.ok());
    ASSERT_TRUE(dirs_.AddLibrary("handler_upload.so", "handler_upload.so"));
    head_.Method = "POST";
    head_.Path = "/upload";
    head_.HeaderNames = {"Content-Type", "Host"};
    head_.HeaderValues = {"multipart/form-data; boundary=B", "example.com"};
  }

  void Register(std::string_view post) {
    dirs_.WriteRegistry("RunDll.xml", "<Main><Post>" + std::string(post) +
                                          "</Post><list>"
                                          "<upload><Url>/upload</Url><Link>handler_upload.so</Link>"
                                          "<Name>handle_upload</Name></upload></list></Main>");
  }

  testing::ServerDirs dirs_;
  RequestHead head_;
};

TEST_F(DispatchPostTest, RegistryProblemsNameTheirCause) {
  struct Case {
    std::string name;
    std::optional<std::string> registry;
    std::string failure;
  };
  const std::string unavailable(kPostUnavailable);
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "no registry", .registry = std::nullopt, .failure = unavailable},
      {.name = "not XML", .registry = "<Main><Post>", .failure = unavailable},
      {.name = "no Post element", .registry = "<Main><list/></Main>", .failure = unavailable},
      {.name = "other root", .registry = "<Root><Post>upload</Post></Root>",
       .failure = unavailable},
      {.name = "empty Post element", .registry = "<Main><Post/></Main>",
       .failure = "/upload was not recorded in RunDll.xml."},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::DeleteFile(dirs_.dir().File("instance/RunDll.xml"));
    if (c.registry) dirs_.WriteRegistry("RunDll.xml", *c.registry);
    const HandlerCall call = DispatchPost(FormFields{}, head_, "10.0.0.1");
    EXPECT_EQ(call.failure, c.failure);
    EXPECT_TRUE(call.response_path.empty());
  }
}

TEST_F(DispatchPostTest, HandlerGetsTheNineTexts) {
  Register("upload");
  const FormFields fields{{"name-echo", "name-user"}, {"1", "bob"}, ""};
  const HandlerCall call = DispatchPost(fields, head_, "10.0.0.1");
  ASSERT_TRUE(call.failure.empty()) << call.failure;
  const RequestHead answer = ParseHead(call.response_path, true, false);
  EXPECT_EQ(answer.Method, "200_OK");

  const std::vector<std::string> texts = EchoedTexts(answer.Body);
  ASSERT_EQ(texts.size(), 9u) << answer.Body;
  EXPECT_EQ(texts[0], "handler_upload.so");
  EXPECT_EQ(texts[1], dirs_.dir().path());
  EXPECT_EQ(texts[2], dirs_.dir().File("site"));
  EXPECT_EQ(texts[3], "/upload");
  EXPECT_EQ(texts[4], "10.0.0.1");
  EXPECT_EQ(texts[5], "Content-Type\r\n\r\nHost\r\n\r\n");
  EXPECT_EQ(texts[6], "multipart/form-data; boundary=B\r\n\r\nexample.com\r\n\r\n");
  EXPECT_EQ(texts[7], "name-echo|?|name-user|?|");
  // One fresh file in Tmp per field, holding its data.
  std::vector<std::string> data;
  std::string_view files = texts[8];
  for (size_t at; (at = files.find("|?|")) != std::string_view::npos; files.remove_prefix(at + 3)) {
    const std::string path(files.substr(0, at));
    EXPECT_EQ(path.rfind(dirs_.Tmp() + "/", 0), 0u) << path;
    data.push_back(platform::ReadFile(path).value_or("(unreadable)"));
  }
  EXPECT_EQ(data, (std::vector<std::string>{"1", "bob"}));
}

TEST_F(DispatchPostTest, HandlerIsNotCalledWithAFieldMissing) {
  Register("upload");
  FormFields scratch_failed;
  scratch_failed.failure = "Failed to write data in \"x\", data length is 3.";
  EXPECT_EQ(DispatchPost(scratch_failed, head_, "").failure, scratch_failed.failure);

  // No Tmp folder: no field data file can be made.
  ASSERT_TRUE(platform::RemoveDirectoryTree(dirs_.Tmp()));
  const HandlerCall call = DispatchPost(FormFields{{"name-a"}, {"abc"}, ""}, head_, "");
  EXPECT_EQ(call.failure, "Failed to write data in \"" + dirs_.Tmp() + "\", data length is 3.");
  EXPECT_TRUE(call.response_path.empty());
}

TEST_F(DispatchPostTest, EditedRegistryAppliesToTheNextRequest) {
  Register("none");
  EXPECT_EQ(DispatchPost(FormFields{}, head_, "").failure,
            "/upload was not recorded in RunDll.xml.");
  Register("upload");
  EXPECT_EQ(DispatchPost(FormFields{}, head_, "").failure, "");
}

}  // namespace
}  // namespace zelmor
