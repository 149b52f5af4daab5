// HTTP/2 end to end: the built server with a [Tls] section, asked by curl
// --http2, by nghttp2's client (nghttp) and by a small client of the tests
// over a raw TLS socket (tests/support/h2_client.py, Python's h2): the same
// site through the same pipeline, streams side by side, the spool of
// interleaved streams, every known attack, and self-restarts under load.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

namespace zelmor::e2e {
namespace {

using testing::TestCertificates;
using testing::TlsClient;

std::string Cert(std::string_view name) { return TestCertificates::Get().File(name); }

// The Python that has h2 (python3-h2 is Debian's, for Debian's Python).
constexpr const char* kPython = "/usr/bin/python3";
std::string H2Client() { return SourceDir() + "/tests/support/h2_client.py"; }

// TCP connections of local port `port` the server has not closed yet
// (established, or ended by the client only).
size_t OpenServerSides(int port) {
  size_t open = 0;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || remote == "00000000:0000") continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && (state == "01" || state == "08"))
      ++open;
  }
  return open;
}

// Site layout:
//   a.txt "hello", app.js (8 KiB of script), big.bin (4 MiB), docs/ (no
//   index): one.txt, two.txt
// the test handler's echo_texts at POST /echo, the sleep handler at GET
// /sleep, and the certificates in the instance folder under tls/.
class Http2Site : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestCertificates::Get().ok()) << "openssl program missing";
    for (const char* program : {kPython, "/usr/bin/nghttp"})
      ASSERT_EQ(::access(program, X_OK), 0) << program << ": scripts/deps test installs it";
    const fs::path site = server_.site_dir();
    WriteText(site / "a.txt", "hello");
    std::string script;
    for (int i = 0; script.size() < 8192; ++i)
      script += "function f" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n";
    WriteText(site / "app.js", script);
    big_.assign(4 << 20, '\0');
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 131 + i / 977);
    WriteText(site / "big.bin", big_);
    WriteText(site / "docs/one.txt", "1");
    WriteText(site / "docs/two.txt", "2");
    const fs::path dll = server_.server_dir() / "DLL";
    fs::copy_file(fs::path(LibDir()) / "test_handler.so", dll / "test_handler.so");
    fs::copy_file(fs::path(LibDir()) / "sleep_handler.so", dll / "sleep_handler.so");
    WriteText(server_.instance() / "RunDll.xml",
              "<Main><Post>echo</Post><list><echo><Url>/echo</Url><Link>test_handler.so</Link>"
              "<Name>echo_texts</Name></echo></list></Main>");
    WriteText(server_.instance() / "ApiDll.xml",
              "<Main><Api><sleep><Url>/sleep</Url><Link>sleep_handler.so</Link>"
              "<Name>sleep_api</Name><Submit>s</Submit><Mime>txt</Mime><Expires>0</Expires>"
              "</sleep></Api></Main>");
    WriteText(server_.instance() / "tls/chain.pem", ReadText(Cert("chain.pem")));
    WriteText(server_.instance() / "tls/site.key", ReadText(Cert("site.key")));
    WriteText(server_.instance() / "Restart.ini", "[General]\nRestart=0\n");
  }

  // Global.ini: [Tls] on the HTTPS port with the test pair, then `more`.
  void Settings(const std::string& more = "") {
    WriteText(server_.instance() / "Global.ini",
              "[Tls]\nPort=" + std::to_string(tls_port_) +
                  "\nCertificate=tls/chain.pem\nKey=tls/site.key\n" + more);
  }
  bool Serve() {
    if (!server_.Start()) return false;
    return Eventually(kStartMs, [&] {
      TlsClient probe(tls_port_, Cert("root.pem"));
      return probe.Handshake();
    });
  }

  std::string Url(const std::string& path) const {
    return "https://localhost:" + std::to_string(tls_port_) + path;
  }
  // curl over HTTP/2, trusting the test root: heads and body.
  std::string Get(std::vector<std::string> args) {
    args.insert(args.begin(), {"-i", "--http2", "--cacert", Cert("root.pem")});
    return Curl(server_.root(), args);
  }
  // The test client (h2_client.py) with `args` after its port and root;
  // what it printed.
  ProgramRun H2(const std::string& mode, std::vector<std::string> more = {},
                const fs::path& work = {}, int ms = 4 * kCurlSeconds * 1000) {
    std::vector<std::string> argv{kPython, H2Client(), mode};
    if (mode == "attack") argv.push_back(more.at(0)), more.erase(more.begin());
    argv.push_back(std::to_string(tls_port_));
    argv.push_back(Cert("root.pem"));
    argv.insert(argv.end(), more.begin(), more.end());
    fs::path dir = work.empty() ? server_.root() : work;
    fs::create_directories(dir);
    return RunProgram(dir, argv, ms);
  }
  // The spool folders whose stamped files hold a request that begins
  // with `start`, each with the texts of those files.
  std::map<std::string, std::vector<std::string>> SpooledRequests(const std::string& start) {
    std::map<std::string, std::vector<std::string>> found;
    for (const auto& folder : fs::directory_iterator(server_.instance() / "Customers"))
      for (const auto& file : fs::directory_iterator(folder.path())) {
        const std::string name = file.path().filename().string();
        if (!name.starts_with("Data.") || name == "Data.tmp") continue;
        const std::string text = ReadText(file.path());
        if (text.starts_with(start)) found[folder.path().filename().string()].push_back(text);
      }
    return found;
  }

  ServerProcess server_;
  int tls_port_ = FreePort();
  std::string big_;
};

TEST_F(Http2Site, EveryStreamIsOneRequestThroughTheSamePipeline) {
  Settings();
  ASSERT_TRUE(Serve()) << server_.Stderr();
  const std::string host = "localhost:" + std::to_string(tls_port_);

  // GET, HEAD, a range, gzip, a listing, a POST to a handler, a large file.
  std::string answer = Get({Url("/a.txt")});
  EXPECT_EQ(StatusLine(answer), "HTTP/2 200 ") << answer;
  EXPECT_EQ(Body(answer), "hello");
  EXPECT_EQ(HeaderValue(answer, "content-length"), "5");
  // Answers carry what HTTP/1.1 ones do, less what HTTP/2 forbids.
  EXPECT_EQ(HeaderValue(answer, "server"), "ZELMOR");
  EXPECT_NE(HeaderValue(answer, "accept-ranges"), "");
  for (const char* forbidden : {"connection", "keep-alive", "transfer-encoding"})
    EXPECT_EQ(answer.find(std::string("\r\n") + forbidden + ":"), std::string::npos) << forbidden;
  answer = Get({"-I", Url("/a.txt")});
  EXPECT_EQ(StatusLine(answer), "HTTP/2 200 ");
  EXPECT_EQ(HeaderValue(answer, "content-length"), "5");
  EXPECT_EQ(Body(answer), "");
  answer = Get({"-H", "Range: bytes=1-3", Url("/a.txt")});
  EXPECT_EQ(StatusLine(answer), "HTTP/2 206 ");
  EXPECT_EQ(Body(answer), "ell");
  answer = Get({"--compressed", Url("/app.js")});
  EXPECT_EQ(HeaderValue(answer, "content-encoding"), "gzip");
  EXPECT_EQ(Body(answer), ReadText(server_.site_dir() / "app.js"));
  answer = Get({Url("/docs/")});
  EXPECT_EQ(StatusLine(answer), "HTTP/2 200 ");
  EXPECT_NE(Body(answer).find("two.txt"), std::string::npos);
  answer = Get({"-F", "field=value", Url("/echo")});
  EXPECT_NE(answer.find("field|?|\n"), std::string::npos) << answer;
  answer = Get({Url("/missing.txt")});
  EXPECT_EQ(StatusLine(answer), "HTTP/2 404 ");
  EXPECT_EQ(Curl(server_.root(), {"--http2", "--cacert", Cert("root.pem"), Url("/big.bin")}), big_);
  // nghttp2's own client agrees, and says HTTP/2 was spoken.
  const ProgramRun nghttp =
      RunProgram(server_.root(), {"nghttp", "-v", Url("/a.txt")}, 2 * kCurlSeconds * 1000);
  EXPECT_EQ(nghttp.status, 0) << nghttp.err;
  EXPECT_NE(nghttp.out.find("The negotiated protocol: h2"), std::string::npos) << nghttp.out;
  EXPECT_NE(nghttp.out.find(":status: 200"), std::string::npos) << nghttp.out;

  // One access log line per stream, with the version HTTP/2.0; each
  // stream a connection number (a spool folder) of its own.
  ASSERT_TRUE(Eventually(kAnswerMs, [&] {
    return Count(HistoryText(server_.instance()), " GET /a.txt HTTP/2.0 200 OK " + host + " ") ==
           2;  // curl, nghttp
  }));
  const std::string history = HistoryText(server_.instance());
  EXPECT_EQ(Count(history, " HEAD /a.txt HTTP/2.0 200 OK " + host + " "), 1u) << history;
  EXPECT_EQ(Count(history, " POST /echo HTTP/2.0 200 OK " + host + " "), 1u) << history;
  EXPECT_EQ(Count(history, " GET /big.bin HTTP/2.0 200 OK " + host + " "), 1u) << history;
  EXPECT_EQ(Count(history, " HTTP/1.1 "), 0u) << history;
  std::set<std::string> rays;
  const std::regex line(" HTTP/2\\.0 \\d{3} [^\\r]* " + host + " (\\d+) ");
  for (auto it = std::sregex_iterator(history.begin(), history.end(), line);
       it != std::sregex_iterator(); ++it)
    rays.insert((*it)[1]);
  EXPECT_EQ(rays.size(), Count(history, " HTTP/2.0 ")) << history;

  // The spool holds each request in the HTTP/1.1 form: request line, Host
  // from :authority, the fields, the body.
  const auto posts = SpooledRequests("POST /echo HTTP/2.0\r\nHost: " + host + "\r\n");
  ASSERT_EQ(posts.size(), 1u);
  const std::string post = posts.begin()->second.at(0);
  EXPECT_NE(post.find("\r\ncontent-type: multipart/form-data; boundary="), std::string::npos)
      << post;
  EXPECT_NE(post.find("\r\n\r\n--"), std::string::npos) << post;
  EXPECT_NE(post.find("name=\"field\"\r\n\r\nvalue\r\n"), std::string::npos) << post;
  EXPECT_EQ(SpooledRequests("GET /big.bin HTTP/2.0\r\nHost: " + host + "\r\n").size(), 1u);
}

TEST_F(Http2Site, StreamsOfOneConnectionRunSideBySide) {
  Settings();
  ASSERT_TRUE(Serve()) << server_.Stderr();

  // A hundred streams at once on one connection, all answered.
  const ProgramRun hundred = RunProgram(
      server_.root(), {"nghttp", "-n", "-s", "-m", "100", Url("/a.txt")}, 4 * kCurlSeconds * 1000);
  EXPECT_EQ(hundred.status, 0) << hundred.err;
  EXPECT_EQ(Count(hundred.out, " 200 "), 100u) << hundred.out;

  // A slow handler call on one stream does not hold the other: /a.txt is
  // answered while the call still sleeps (until the client lets it end).
  const ProgramRun slow = H2("slow", {(server_.server_dir() / "Tmp" / "sleep_release").string()});
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_EQ(slow.out, "a.txt answered while the call slept\nthe call answered: slept\n");

  // Two POSTs whose DATA frames interleave byte by byte: each stream's
  // folder holds its own request, whole, and each answer is its own (the
  // handler echoes the header values, the length among them).
  const ProgramRun interleaved = H2("interleave");
  ASSERT_EQ(interleaved.status, 0) << interleaved.err;
  for (const char* length : {":7\\r\\n\\r\\napplication", ":19\\r\\n\\r\\napplication"})
    EXPECT_EQ(Count(interleaved.out, length), 1u) << interleaved.out;
  const std::string host = "localhost:" + std::to_string(tls_port_);
  const auto posts = SpooledRequests("POST /echo HTTP/2.0\r\nHost: " + host + "\r\n");
  ASSERT_EQ(posts.size(), 2u);
  std::set<std::string> bodies;
  for (const auto& [ray, texts] : posts) {
    ASSERT_EQ(texts.size(), 1u) << ray;
    const std::string& text = texts[0];
    const std::string body = text.substr(text.find("\r\n\r\n") + 4);
    bodies.insert(body);
    EXPECT_NE(text.find("\r\ncontent-length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"a=first", "a=second-and-longer"}));
}

// Streams hold places like connections: on one connection at a limit of
// four places, three streams are served (the connection holds the fourth)
// and the rest are refused, which tells the client to send them again.
TEST_F(Http2Site, StreamsCountTowardMaxConnectionsAndTheRestAreRefused) {
  Settings("[General]\nMaxConnections=4\n");
  ASSERT_TRUE(Serve()) << server_.Stderr();
  // Serve()'s probe holds no place any more once the server closed its side.
  ASSERT_TRUE(Eventually(kAnswerMs, [&] { return OpenServerSides(tls_port_) == 0; }));
  const ProgramRun run =
      H2("crowd", {(server_.server_dir() / "Tmp" / "sleep_release").string(), "10"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "answered 3 refused 7\n");
}

// Each known attack ends its own connection with GOAWAY, is logged once
// with its reason, and leaves every other connection served. The window
// that never opens waits for the stalled-writer deadline (ClientSendTimeout,
// three seconds here), so it runs beside the others from the start.
TEST_F(Http2Site, EachAttackEndsOnlyItsConnectionWithGoAwayLoggedOnce) {
  Settings("[General]\nClientSendTimeout=3\n");
  ASSERT_TRUE(Serve()) << server_.Stderr();
  ProgramRun zero_window;
  std::thread slow_attack([&] {
    zero_window = H2("attack", {"zero-window"}, server_.root() / "zero-window", 400 * 1000);
  });

  const struct {
    std::string kind;
    std::string goaway;  // error code: 11 is ENHANCE_YOUR_CALM
    std::string logged;
  } cases[] = {
      {"rapid-reset", "goaway 11 ", "rapid reset: more than 200 streams reset in a second"},
      {"continuation-flood", "goaway 11 ", "CONTINUATION flood: more than 8 CONTINUATION frames"},
      {"hpack-bomb", "goaway 11 ", "HPACK bomb: a header list of more than 65536 bytes decoded"},
      {"settings-flood", "goaway 11 ", "SETTINGS flood: more than 10 SETTINGS frames in a second"},
      {"ping-flood", "goaway 11 ", "PING flood: more than 10 PING frames in a second"},
      {"empty-frames", "goaway 11 ",
       "empty frame flood: more than 100 frames without content in a second"},
      // The last ids: the request is answered, and a GOAWAY without error
      // tells the client to go on over a new connection.
      {"ids-run-out", "goaway 0 2147483637", "the client's stream ids ran out"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = H2("attack", {c.kind}, server_.root() / c.kind);
    EXPECT_EQ(run.status, 0) << c.kind << ": " << run.err;
    EXPECT_TRUE(run.out.starts_with(c.goaway)) << c.kind << ": " << run.out;
    EXPECT_NE(run.out.find("\nclosed\n"), std::string::npos) << c.kind << ": " << run.out;
    // The server serves on, over HTTP/2 as over HTTP/1.1.
    EXPECT_EQ(Body(Get({Url("/a.txt")})), "hello") << c.kind;
  }
  slow_attack.join();
  EXPECT_EQ(zero_window.status, 0) << zero_window.err;
  EXPECT_TRUE(zero_window.out.starts_with("goaway 11 ")) << zero_window.out;
  EXPECT_NE(zero_window.out.find("\nclosed\n"), std::string::npos) << zero_window.out;

  EXPECT_EQ(server_.Stop(), 0);  // the log on disk
  const std::string history = HistoryText(server_.instance());
  EXPECT_EQ(Count(history, "* [I] HTTP/2 connection of 127.0.0.1:"), std::size(cases) + 1)
      << history;
  for (const auto& c : cases) EXPECT_EQ(Count(history, c.logged), 1u) << c.kind << "\n" << history;
  EXPECT_EQ(Count(history, "a window that never opens: no answer moved for 3 s"), 1u) << history;
}

// HTTP/2 switched off: ALPN offers HTTP/1.1 alone, and clients speak it.
TEST_F(Http2Site, Http2OffKeepsHttp11Only) {
  Settings("Http2=0\n");
  ASSERT_TRUE(Serve()) << server_.Stderr();
  const std::string answer = Get({Url("/a.txt")});
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(answer), "hello");
}

// Self-restarts while clients keep ten streams going on each connection:
// idle connections get GOAWAY, streams in progress are answered by the old
// process, and a stream is only ever asked again when the server refused
// it or a GOAWAY said it was not processed. Nothing is lost.
TEST_F(Http2Site, SelfRestartsUnderHttp2LoadLoseNothing) {
  SuccessorGuard guard(server_);
  Settings();
  WriteText(server_.instance() / "Restart.ini",
            "[General]\nRestart=1\n[Condition]\nFreeTime=60\nRequestSize=0\nRequestCount=0\n"
            "ForceWaitTime=0\nForceRequestSize=0\nForceRequestCount=300\n");
  ASSERT_TRUE(Serve()) << server_.Stderr();
  const fs::path stop = server_.root() / "stop-load";
  ProgramRun load;
  std::thread clients([&] { load = H2("load", {stop.string(), "4"}, server_.root() / "load"); });

  constexpr size_t kRestarts = 2;
  EXPECT_TRUE(Eventually(4 * kAnswerMs, [&] {
    return Count(HistoryText(server_.instance()), "* [I] ZELMOR is restarting;\r\n") >= kRestarts;
  }));
  WriteText(server_.instance() / "Restart.ini", "[General]\nRestart=0\n");
  const size_t answered_before = Count(HistoryText(server_.instance()), " HTTP/2.0 200 OK ");
  Eventually(kAnswerMs, [&] {
    return Count(HistoryText(server_.instance()), " HTTP/2.0 200 OK ") >= answered_before + 100;
  });
  WriteText(stop, "");
  clients.join();
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_NE(load.out.find("\"failures\": []"), std::string::npos) << load.out;
  const std::smatch goaways = [&] {
    std::smatch m;
    std::regex_search(load.out, m, std::regex("\"goaways\": (\\d+)"));
    return m;
  }();
  ASSERT_FALSE(goaways.empty()) << load.out;
  EXPECT_GE(std::stoi(goaways[1]), 1) << load.out;
}

}  // namespace
}  // namespace zelmor::e2e
