// The server window end to end: the built server program with its window
// plugin beside it in the server directory. Started by hand (manual flag
// 1) on Qt's offscreen platform it brings its window up and serves; the
// closing sequence on SIGTERM writes the pending log before the last
// heartbeat. Started automatically (flag 0) it never loads the plugin nor
// any Qt library, display or not. On a real X server (Xvfb), the box of
// start-up is a message box on the display.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "tests/e2e/harness.h"
#include "tests/e2e/virtual_display.h"

namespace zelmor::e2e {
namespace {

// The sanitizer build is several times slower; a window start is slower yet.
constexpr int kStartMs = 30000;

std::string Maps(pid_t pid) { return ReadText("/proc/" + std::to_string(pid) + "/maps"); }

int64_t ModifiedNanoseconds(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// The day's history files of the instance, newest number last.
std::vector<fs::path> HistoryFiles(const fs::path& instance) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(instance / "History", ec))
    for (const auto& file : fs::directory_iterator(day.path(), ec)) files.push_back(file.path());
  std::sort(files.begin(), files.end());
  return files;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No display: the window runs on the offscreen platform.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    WriteText(server_.site_dir() / "index.html", "hello");
  }

  void AddPlugin() {
    fs::copy_file(fs::path(BinDir()) / "website_window.so",
                  server_.server_dir() / "website_window.so");
  }

  bool StartWithFlag(const std::string& flag) {
    server_.set_manual_flag(flag);
    server_.Start();  // waits a while itself; a window start may take longer
    return server_.pid() > 0 && server_.WaitUntilListening(kStartMs);
  }

  // GET `target` on a connection of its own. The server logs the request
  // when it closes the connection after its pause, so once the client has
  // seen the close the line is pending.
  std::string Get(const std::string& target) {
    Client client(server_.port());
    if (!client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
      return "";
    std::string response = client.ReadResponse(10000);
    return client.ClosedWithin(10000) ? response : "";
  }

  ServerProcess server_;
};

TEST_F(WindowTest, StartedByHandItServesWithItsWindowUp) {
  AddPlugin();
  ASSERT_TRUE(StartWithFlag("1")) << server_.Stderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Body(Get("/index.html?n=" + std::to_string(i))), "hello");
  std::string maps = Maps(server_.pid());
  EXPECT_NE(maps.find("website_window.so"), std::string::npos);
  EXPECT_NE(maps.find("libQt6Widgets"), std::string::npos);
  EXPECT_EQ(server_.Stderr().find("No window"), std::string::npos) << server_.Stderr();

  // The closing sequence: the pending lines reach the history file, then
  // beat.log is written once more.
  int64_t before = ModifiedNanoseconds(server_.instance() / "beat.log");
  EXPECT_EQ(server_.Stop(), 0) << server_.Stderr();
  std::vector<fs::path> history = HistoryFiles(server_.instance());
  ASSERT_FALSE(history.empty());
  std::string text = ReadText(history.back());
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(GET /index\.html\?n=2 HTTP/1\.1 200 OK)")))
      << text;
  int64_t beat = ModifiedNanoseconds(server_.instance() / "beat.log");
  EXPECT_GT(beat, before);
  EXPECT_LE(ModifiedNanoseconds(history.back()), beat);
}

TEST_F(WindowTest, ADisplayThatCannotBeReachedLeavesTheWindowOffscreen) {
  AddPlugin();
  ::unsetenv("QT_QPA_PLATFORM");
  ::setenv("DISPLAY", ":97", 1);  // no X server listens there
  ASSERT_TRUE(StartWithFlag("1")) << server_.Stderr();
  EXPECT_EQ(Body(Get("/index.html")), "hello");
  EXPECT_NE(Maps(server_.pid()).find("libQt6Widgets"), std::string::npos);
  EXPECT_EQ(server_.Stop(), 0) << server_.Stderr();
}

// The ids of the windows on the display whose title is `title`.
std::string WindowsNamed(const std::string& title) {
  std::string out;
  FILE* pipe =
      ::popen(("/usr/bin/xdotool search --name '^" + title + "$' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

// The FreeTime box of a site whose restart policy had to be switched off
// is a message box on the display when the site has a window there, titled
// like every box without a title; the site serves while it is up, and the
// box is not written to standard error.
TEST_F(WindowTest, OnADisplayTheFreeTimeBoxIsAMessageBox) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ::unsetenv("QT_QPA_PLATFORM");
  ::setenv("DISPLAY", display.name().c_str(), 1);
  WriteText(server_.instance() / "Restart.ini", "[General]\nRestart=1\n[Condition]\nFreeTime=0\n");
  AddPlugin();
  ASSERT_TRUE(StartWithFlag("1")) << server_.Stderr();
  EXPECT_EQ(Body(Get("/index.html")), "hello");

  const std::string title = "信息：";
  std::string boxes;
  for (int i = 0; i < 300 && boxes.empty(); ++i) {
    boxes = WindowsNamed(title);
    if (boxes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(boxes.empty()) << "no box titled " << title << "; " << server_.Stderr();
  EXPECT_EQ(server_.Stderr().find(title), std::string::npos) << server_.Stderr();
  EXPECT_EQ(server_.Stop(), 0) << server_.Stderr();
}

TEST_F(WindowTest, StartedAutomaticallyItNeverLoadsTheWindow) {
  AddPlugin();
  ASSERT_TRUE(StartWithFlag("0"));
  EXPECT_EQ(Body(Get("/index.html")), "hello");
  std::string maps = Maps(server_.pid());
  EXPECT_EQ(maps.find("website_window.so"), std::string::npos);
  EXPECT_EQ(maps.find("Qt6"), std::string::npos);
  EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(WindowTest, WithoutThePluginAHandStartedSiteRunsHidden) {
  ASSERT_TRUE(StartWithFlag("1"));
  EXPECT_EQ(Body(Get("/index.html")), "hello");
  EXPECT_NE(server_.Stderr().find("No window"), std::string::npos);
  EXPECT_EQ(Maps(server_.pid()).find("Qt6"), std::string::npos);
  EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace
}  // namespace zelmor::e2e
