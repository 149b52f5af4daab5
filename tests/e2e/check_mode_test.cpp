// The check mode of the built server program, `website --check <site>
// <server> <instance>`, over a server directory laid out like the monitor's:
// a clean layout has no problem and nothing is written; each broken file of
// a table is named with its line and exit status 1; wrong usage is 2.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/support/handler_texts.h"
#include "tests/support/test_certificates.h"

namespace zelmor::e2e {
namespace {

// A check runs in well under a second; the bound only ends a failing run.
constexpr int kCheckMs = 60000;

class CheckMode : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelmor-check-XXXXXX";
    root_ = fs::canonical(::mkdtemp(pattern));
    server_ = root_ / "server";
    instance_ = server_ / "Pool" / "shop";
    site_ = root_ / "site";
    work_ = root_ / "work";
    for (const fs::path& folder : {instance_, site_, work_, server_ / "DLL"})
      fs::create_directories(folder);
    const fs::path examples = fs::path(SourceDir()) / "examples";
    for (const auto& file : fs::directory_iterator(examples))
      if (file.path().extension() == ".ini")
        fs::copy_file(file.path(), server_ / file.path().filename());
    // The monitor copies the registry templates into a new instance; the
    // libraries they name are in DLL/.
    for (const char* name : {"RunDll.xml", "ApiDll.xml"})
      fs::copy_file(examples / name, instance_ / name);
    for (const char* name : {"handler_upload.so", "handler_api.so"})
      fs::copy_file(fs::path(LibDir()) / name, server_ / "DLL" / name);
    WriteText(site_ / "index.html", "shop");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ProgramRun Check(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{(fs::path(BinDir()) / "website").string(), "--check",
                                  site_.string(), server_.string(), instance_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(work_, argv, kCheckMs);
  }

  fs::path root_, server_, instance_, site_, work_;
};

TEST_F(CheckMode, ACleanSiteHasNoProblemAndNothingIsWritten) {
  const auto before = TreeSnapshot(root_ / "server");
  const ProgramRun run = Check();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(TreeSnapshot(root_ / "server"), before) << "no beat.log, log, Tmp or folder";

  // A site never started has no instance folder yet: its settings come
  // from the server directory, and the folder is not made.
  fs::remove_all(instance_);
  const ProgramRun fresh = Check();
  EXPECT_EQ(fresh.status, 0) << fresh.out;
  EXPECT_FALSE(fs::exists(instance_));
}

TEST_F(CheckMode, WrongUsageExitsTwoWithTheUsage) {
  const ProgramRun extra = Check({"more"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err.rfind("Usage: website --check", 0), 0u) << extra.err;
  const ProgramRun alone =
      RunProgram(work_, {(fs::path(BinDir()) / "website").string(), "--check"}, kCheckMs);
  EXPECT_EQ(alone.status, 2);
  EXPECT_FALSE(fs::exists(fs::path(BinDir()) / "beat.log"));
}

TEST_F(CheckMode, EveryBrokenFileIsNamedWithItsLine) {
  const auto& certificates = testing::TestCertificates::Get();
  ASSERT_TRUE(certificates.ok());
  struct Case {
    std::string name;
    std::string file;  // under the server directory
    std::string text;
    int line;
    std::string says;  // part of the message
  };
  const std::string pool = "Pool/shop/";
  const std::string api = "<?xml version=\"1.0\"?>\n<Main>\n<Api>\n";
  const std::string upload = "<Link>handler_upload.so</Link><Name>handle_upload</Name>";
  const std::vector<Case> cases = {
      // clang-format off
      // Global.ini: numbers, ranges, keys, sections and lines the site never reads.
      {.name = "no number", .file = pool + "Global.ini", .text = "[General]\nGzipMax=lots\n", .line = 2, .says = "[General] GzipMax=lots: it is no number, so it reads as 0"},
      {.name = "more than a number", .file = pool + "Global.ini", .text = "[General]\n\nMaxConnections=80x83\n", .line = 3, .says = "\"x83\" after the number is ignored, so it reads as 80"},
      {.name = "clamped", .file = pool + "Global.ini", .text = "[General]\nMaxConnections=70000\n", .line = 2, .says = "above 49999, 49999 is used"},
      {.name = "ignored", .file = "Global.ini", .text = "[General]\nClientBodyTimeout=0\n", .line = 2, .says = "below 1, 60 is used"},
      {.name = "ignored send timeout", .file = pool + "Global.ini", .text = "[General]\nClientSendTimeout=-1\n", .line = 2, .says = "below 1, 120 is used"},
      {.name = "misspelt key", .file = pool + "Global.ini", .text = "[General]\nGzipMaxx=5\n", .line = 2, .says = "[General] GzipMaxx is no key the site reads"},
      {.name = "misspelt section", .file = pool + "Global.ini", .text = "; mine\n[Genral]\nGzipMax=5\n", .line = 2, .says = "[Genral] is no section the site reads"},
      {.name = "line without =", .file = pool + "Global.ini", .text = "[General]\nGzipMax 5\n", .line = 2, .says = "is read by nothing"},
      {.name = "second section", .file = pool + "Global.ini", .text = "[Log]\nWriteLog=1\n[Log]\nMaxSize=5\n", .line = 3, .says = "[Log] a second time: only the one on line 1 is read"},
      {.name = "second key", .file = pool + "Global.ini", .text = "[Log]\nWriteLog=1\nwritelog=0\n", .line = 3, .says = "writelog a second time: only the one on line 2 is read"},
      {.name = "type without extension", .file = pool + "Global.ini", .text = "[General]\nGzipType=text|.nope\n", .line = 2, .says = ".nope has no type in Content-Type.ini"},
      {.name = "header line", .file = pool + "Global.ini", .text = "[Extra]\nResponse=X-A: 1\\nno colon here\n", .line = 2, .says = "\"no colon here\" is no \"Name: value\" line"},
      {.name = "address", .file = pool + "Global.ini", .text = "[General]\nAddress=127.0.0.1, localhost\n", .line = 2, .says = "[General] Address=127.0.0.1, localhost: \"localhost\" is no IPv4 or IPv6 address (names are not looked up: write the address), so the site serves on the default (every address)"},
      {.name = "address twice", .file = "Global.ini", .text = "[General]\nAddress=[::1],::1\n", .line = 2, .says = "::1 is listed twice: it adds nothing"},
      // [Tls]: the pair as the site loads it.
      {.name = "HTTPS port", .file = pool + "Global.ini", .text = "[Tls]\nPort=70000\nCertificate=a.pem\nKey=a.key\n", .line = 2, .says = "HTTPS is off: the HTTPS port 70000 is no port"},
      {.name = "no key named", .file = pool + "Global.ini", .text = "[Tls]\nPort=8443\nCertificate=a.pem\nKey=\n", .line = 4, .says = "HTTPS is off: no Key file is set"},
      {.name = "certificate missing", .file = pool + "Global.ini", .text = "[Tls]\nPort=8443\nCertificate=none.pem\nKey=none.key\n", .line = 3, .says = "HTTPS is off: "},
      {.name = "key of another certificate", .file = pool + "Global.ini", .text = "[Tls]\nPort=8443\nCertificate=" + certificates.File("chain.pem") + "\nKey=" + certificates.File("other.key") + "\n", .line = 3, .says = "HTTPS is off: "},
      {.name = "HTTP/2 switch", .file = pool + "Global.ini", .text = "[Tls]\nPort=0\nHttp2=yes\n", .line = 3, .says = "[Tls] Http2=yes: it is no number, so it reads as 0"},
      {.name = "redirect to nothing", .file = pool + "Global.ini", .text = "[Tls]\nPort=0\nRedirectHttp=1\n", .line = 3, .says = "RedirectHttp=1 does nothing while HTTPS is off"},
      // Restart.ini, read as the site reads it.
      {.name = "policy off", .file = pool + "Restart.ini", .text = "[General]\nRestart=1\n[Condition]\nFreeTime=-5\n", .line = 4, .says = "below 1, the restart policy is off for this run"},
      {.name = "whole MiB", .file = pool + "Restart.ini", .text = "[Condition]\nForceRequestSize=2.5\n", .line = 2, .says = "whole MiB only, so it counts as 2"},
      {.name = "whole count", .file = pool + "Restart.ini", .text = "[Condition]\nRequestCount=1.5\n", .line = 2, .says = "it is no whole number, so it reads as 1"},
      // HostControl.ini: lines the host control cannot use.
      {.name = "switch", .file = pool + "HostControl.ini", .text = "[Control]\nAllowControl=true\n", .line = 2, .says = "a switch is on only for exactly 1"},
      {.name = "redirect code", .file = pool + "HostControl.ini", .text = "[Control]\nRedirectCode=200\n", .line = 2, .says = "no redirect status"},
      {.name = "redirect target", .file = pool + "HostControl.ini", .text = "[Redirect]\nexample.com=\n", .line = 2, .says = "no target: the host is not redirected"},
      {.name = "host as URL", .file = pool + "HostControl.ini", .text = "[Redirect]\nhttps://example.com=https://example.org%s\n", .line = 2, .says = "no Host header names a host like that"},
      {.name = "IPv6 host without brackets", .file = pool + "HostControl.ini", .text = "[Allow]\n[::1]:8080=1\n::1:8080=1\n", .line = 3, .says = "no Host header names a host like that"},
      {.name = "allowed host", .file = pool + "HostControl.ini", .text = "[Allow]\nexample.com=yes\n", .line = 2, .says = "a host is allowed only by exactly 1"},
      {.name = "before any section", .file = pool + "HostControl.ini", .text = "example.com=1\n[Allow]\n", .line = 1, .says = "is read by nothing"},
      // RunDll.xml.
      {.name = "POST registry does not parse", .file = pool + "RunDll.xml", .text = "<Main>\n<Post>up</Post>\n</Mian>\n", .line = 3, .says = "does not parse ("},
      {.name = "no <Post>", .file = pool + "RunDll.xml", .text = "<?xml version=\"1.0\"?>\n<Main>\n<list/>\n</Main>\n", .line = 2, .says = "has no <Post> in <Main>: every POST is answered 500"},
      {.name = "library outside DLL/", .file = pool + "RunDll.xml", .text = "<Main><Post>up</Post><list>\n<up><Url>/up</Url>\n<Link>../up.so</Link><Name>f</Name></up></list></Main>", .line = 3, .says = "handler \"up\" (/up): the library \"../up.so\" is outside DLL/: POST /up is answered 500"},
      {.name = "library not there", .file = pool + "RunDll.xml", .text = "<Main><Post>up</Post><list>\n<up><Url>/up</Url>\n\n<Link>gone.so</Link><Name>f</Name></up></list></Main>", .line = 4, .says = "the library \"gone.so\" is not in DLL/"},
      {.name = "enabled, not described", .file = pool + "RunDll.xml", .text = "<Main>\n<Post>ghost</Post><list/></Main>", .line = 2, .says = "<Post> enables \"ghost\", which <list> does not describe"},
      {.name = "same Url twice", .file = pool + "RunDll.xml", .text = "<Main><Post>a?b</Post><list>\n<a><Url>/up</Url>" + upload + "</a>\n<b><Url>/UP</Url>" + upload + "</b></list></Main>", .line = 3, .says = "handler \"b\" has the <Url> /UP of \"a\", enabled before it: it is never used"},
      // ApiDll.xml.
      {.name = "API registry does not parse", .file = pool + "ApiDll.xml", .text = api + "<a><Url>/a</Url>\n</Api></Main>", .line = 5, .says = "does not parse ("},
      {.name = "out of order", .file = pool + "ApiDll.xml", .text = api + "<b><Url>/b</Url>" + upload + "</b>\n<a>\n<Url>/a</Url>" + upload + "</a>\n</Api></Main>", .line = 6, .says = "API 2 (/a) is listed after /b"},
      {.name = "no export", .file = pool + "ApiDll.xml", .text = api + "<a><Url>/a</Url><Link>handler_api.so</Link></a>\n</Api></Main>", .line = 4, .says = "API 1 (/a) has no <Name>: GET /a is answered 500"},
      {.name = "the list ends early", .file = pool + "ApiDll.xml", .text = api + "<a><Url>/a</Url>" + upload + "</a>\n<b>" + upload + "</b>\n<c><Url>/c</Url>" + upload + "</c>\n</Api></Main>", .line = 5, .says = "API 2 has no <Url>: neither it nor any API after it is served"},
      // clang-format on
  };
  for (const Case& c : cases) {
    TearDown();  // a fresh layout for each case
    SetUp();
    WriteText(server_ / c.file, c.text);
    const ProgramRun run = Check();
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.out << run.err;
    const std::string expected = (server_ / c.file).string() + ":" + std::to_string(c.line) + ": ";
    bool found = false;
    for (const std::string& line : testing::Items(run.out, "\n"))
      found = found || (line.rfind(expected, 0) == 0 && line.find(c.says) != std::string::npos);
    EXPECT_TRUE(found) << c.name << ": no line " << expected << "..." << c.says << " in\n"
                       << run.out;
  }
}

// Addresses of either family, with or without brackets, and IPv6 hosts as
// a Host header writes them are what the site reads without a problem.
TEST_F(CheckMode, AddressesAndBracketedHostsAreNoProblem) {
  WriteText(instance_ / "Global.ini", "[General]\nAddress=127.0.0.1, [::1],fe80::1%lo\n");
  WriteText(instance_ / "HostControl.ini",
            "[Control]\nAllowControl=1\nAllowRedirect=1\n[Allow]\n[::1]:8080=1\n[::1]=1\n"
            "[Redirect]\n[2001:db8::1]:8080=http://[::1]:8080%s\n");
  const ProgramRun run = Check();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
}

TEST_F(CheckMode, TheInstanceFolderWinsKeyByKey) {
  // A bad value in the server directory that the instance folder replaces
  // is not what the site reads.
  WriteText(server_ / "Global.ini", "[General]\nMaxConnections=0\n");
  WriteText(instance_ / "Global.ini", "[General]\nMaxConnections=10\n");
  const ProgramRun run = Check();
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST_F(CheckMode, AMissingSiteDirectoryIsSaid) {
  fs::remove_all(site_);
  const ProgramRun run = Check();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, site_.string() +
                         ":0: the site directory does not exist: every request is "
                         "answered 404\n");
}

}  // namespace
}  // namespace zelmor::e2e
