#include "website/extensions/post_dispatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/files/files.h"
#include "tests/support/handler_texts.h"
#include "tests/support/temp_dir.h"
#include "website/core/parse_head.h"
#include "website/extensions/handler_output.h"
#include "website/extensions/test_server_dirs.h"

namespace zelmor {
namespace {

using testing::EchoedTexts;
using testing::Part;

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
    ASSERT_TRUE(spool_.ok());
    dirs_.dir().Write("WebsiteSettings/400.shtml", "<!-- Explain -->");
    dirs_.dir().Write("WebsiteSettings/413.shtml", "too large");
    Register("echo?reflect?throw");
  }

  void Register(std::string_view post) {
    dirs_.WriteRegistry(
        "RunDll.xml",
        "<Main><Post>" + std::string(post) +
            "</Post><list>"
            "<echo><Url>/echo</Url><Link>test_handler.so</Link><Name>echo_texts</Name></echo>"
            "<reflect><Url>/reflect</Url><Link>test_handler.so</Link>"
            "<Name>answer_reflect</Name></reflect>"
            "<throw><Url>/throw</Url><Link>test_handler.so</Link><Name>answer_throw</Name></throw>"
            "</list></Main>");
  }

  // A POST of `body` as multipart/form-data with boundary B to `path`.
  static RequestState Request(std::string path, std::string body) {
    RequestState state;
    state.head.Method = "POST";
    state.head.Path = std::move(path);
    state.head.HeaderNames = {"Content-Type", "Host"};
    state.head.HeaderValues = {"multipart/form-data; boundary=B", "example.com"};
    state.head.Body = std::move(body);
    state.client.ip = "10.0.0.1";
    return state;
  }

  RequestState Answer(std::string path, std::string body) {
    RequestState state = Request(std::move(path), std::move(body));
    AnswerPost(state, spool_.path());
    return state;
  }

  size_t Files(const std::string& folder) const {
    return platform::ListDirectory(folder, "*", platform::EntryKind::kAny).size();
  }

  testing::ServerDirs dirs_;
  testing::TempDir spool_;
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
    const PostHandler handler = RegisteredPostHandler("/upload");
    EXPECT_EQ(handler.failure, c.failure);
    EXPECT_FALSE(handler.target.has_value());
  }
}

TEST_F(DispatchPostTest, HandlerGetsTheNineTexts) {
  const RequestState state =
      Answer("/echo", Part("form-data; name=\"echo\"", "1") + Part("form-data; name=user", "bob") +
                          "--B--\r\n");
  ASSERT_EQ(state.answer.status.code, 200) << state.answer.body;
  EXPECT_TRUE(state.handler.is_dynamic);

  const std::vector<std::string> texts = EchoedTexts(state.answer.body);
  ASSERT_EQ(texts.size(), 9u) << state.answer.body;
  EXPECT_EQ(texts[0], "test_handler.so");
  EXPECT_EQ(texts[1], dirs_.dir().path());
  EXPECT_EQ(texts[2], dirs_.dir().File("site"));
  EXPECT_EQ(texts[3], "/echo");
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
  FieldFiles scratch_failed;
  scratch_failed.failure = "Failed to write data in \"x\", data length is 3.";
  EXPECT_EQ(DispatchPost({"test_handler.so", "echo_texts"}, scratch_failed, RequestHead(), "")
                .failure,
            scratch_failed.failure);

  // No Tmp folder: no field data file can be made.
  ASSERT_TRUE(platform::RemoveDirectoryTree(dirs_.Tmp()));
  const RequestState state = Answer("/echo", Part("form-data; name=a", "abc") + "--B--\r\n");
  EXPECT_EQ(state.answer.status.code, 500);
  EXPECT_EQ(state.answer.body,
            EscapeHtml("DLL Error: Failed to write data in \"" + dirs_.Tmp() +
                       "\", data length is 3."));
}

TEST_F(DispatchPostTest, EditedRegistryAppliesToTheNextRequest) {
  Register("none");
  EXPECT_EQ(RegisteredPostHandler("/echo").failure, "/echo was not recorded in RunDll.xml.");
  Register("echo");
  EXPECT_EQ(RegisteredPostHandler("/echo").failure, "");
}

TEST_F(DispatchPostTest, RefusedRequestsWriteNothingAndCallNoHandler) {
  std::string many_parts;
  for (int i = 0; i < 1001; ++i) many_parts += Part("form-data; name=p", "v");
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int code;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "no handler for the path", .path = "/elsewhere",
       .body = Part("form-data; name=a", "v"), .code = 500,
       .body_part = "/elsewhere was not recorded in RunDll.xml."},
      {.name = "too many parts", .path = "/echo", .body = many_parts, .code = 413,
       .body_part = "too large"},
      {.name = "a name holding the separator", .path = "/echo",
       .body = Part("form-data; name=\"a|?|\"", "v"), .code = 400,
       .body_part = EscapeHtml(kIllegalFieldName)},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t tmp_before = Files(dirs_.Tmp());
    const RequestState state = Answer(c.path, c.body + "--B--\r\n");
    EXPECT_EQ(state.answer.status.code, c.code);
    EXPECT_NE(state.answer.body.find(c.body_part), std::string::npos) << state.answer.body;
    EXPECT_EQ(Files(spool_.path()), 0u);  // no scratch file
    // The 500 of a missing handler is kept in Tmp like every answer; no field is.
    EXPECT_EQ(Files(dirs_.Tmp()), tmp_before + (c.code == 500 ? 1 : 0));
  }
}

TEST_F(DispatchPostTest, HeaderHoldingANulIsRefused) {
  RequestState state = Request("/echo", Part("form-data; name=a", "v") + "--B--\r\n");
  state.head.HeaderNames.push_back("X-Cut");
  state.head.HeaderValues.push_back(std::string("a\0b", 3));
  AnswerPost(state, spool_.path());
  EXPECT_EQ(state.answer.status.code, 400);
  EXPECT_EQ(state.answer.body, kNulForHandler);
  EXPECT_FALSE(state.handler.is_dynamic);
}

TEST_F(DispatchPostTest, ThrowingHandlerAnswers500AndTheNextCallIsServed) {
  const RequestState thrown = Answer("/throw", "");
  EXPECT_EQ(thrown.answer.status.code, 500);
  EXPECT_EQ(thrown.answer.body, "DLL Error: " + std::string(kThrew));
  const RequestState next = Answer("/echo", "");
  EXPECT_EQ(next.answer.status.code, 200);
}

TEST_F(DispatchPostTest, InjectedLinesOfTheAnswerAreDroppedAndNotedOnce) {
  struct Case {
    std::string name;
    std::string status;  // field "status"
    std::string to;      // field "to"
    std::string status_line;
    std::string location;  // "" when dropped
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "clean", .status = "302_Found", .to = "/next", .status_line = "302 Found",
       .location = "/next"},
      {.name = "line feed in Location", .status = "302_Found", .to = "/a\nSet-Cookie: x=1",
       .status_line = "302 Found", .location = ""},
      {.name = "NUL in Location", .status = "302_Found", .to = std::string("/a\0b", 4),
       .status_line = "302 Found", .location = ""},
      {.name = "control byte in the reason", .status = "302_Found\x0bX", .to = "/b",
       .status_line = "302", .location = "/b"},
      {.name = "no status", .status = "Found", .to = "/c",
       .status_line = "500 Internal Server Error", .location = ""},
      {.name = "four digits", .status = "3020_Found", .to = "/c",
       .status_line = "500 Internal Server Error", .location = ""},
      // clang-format on
  };
  std::string notes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestState state = Answer(
        "/reflect", Part("form-data; name=status", c.status) + Part("form-data; name=to", c.to) +
                        "--B--\r\n");
    EXPECT_EQ(state.answer.status.text, c.status_line);
    const RequestHead& output = state.handler.output;
    EXPECT_EQ(GetHeader(output, "Location"), c.location);
    if (state.answer.status.code != 500) {
      EXPECT_EQ(GetHeader(output, "X-Fine"), "yes");
      EXPECT_EQ(state.answer.body, "reflected");
    }
    for (const char* own : {"Content-Length", "Transfer-Encoding", "Set-Cookie"})
      EXPECT_EQ(GetHeader(output, own), "") << own;
    notes += state.handler.log_note;
  }
  // Every answer dropped the server's own lines; the log hears of it once.
  EXPECT_EQ(notes,
            "* [I] DLL test_handler.so answer_reflect answered lines that were not sent: "
            "header Content-Length (written by the server), "
            "header Transfer-Encoding (written by the server);\r\n");
}

}  // namespace
}  // namespace zelmor
