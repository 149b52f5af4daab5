// The first things an operator types: --help and --version of the server
// program and of manager-run, a server started without its four arguments,
// and options manager-run does not know. Each is answered at once and
// writes nothing: the instance folder and the server directory stay as
// they were (no beat.log).
#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

// Each answer comes at once; the bound only ends a failing run.
constexpr int kAnswerBoundMs = 60000;

// Every entry below `root` with its size and modification time.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    const auto size = entry.is_regular_file() ? entry.file_size(ec) : 0;
    const auto time = fs::last_write_time(entry.path(), ec).time_since_epoch().count();
    entries[entry.path().string()] = std::to_string(size) + " " + std::to_string(time);
  }
  return entries;
}

TEST(FirstContact, EveryProgramAnswersAtOnceAndWritesNothing) {
  // The server program as the monitor lays it out: Pool/1/Web_1, so its
  // lines on standard error begin with its id.
  ServerProcess layout;
  const fs::path work = layout.root() / "work";
  fs::create_directories(work);
  const std::string website = (layout.instance() / "Web_1").string();
  const std::string manager = (fs::path(BinDir()) / "manager-run").string();
  const std::string box = "1: ZELMOR: 无效的命令行参数。\n1: 请不要直接启动此应用程序。\n";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int status;
    std::string out;  // what standard output begins with
    std::string err;  // what standard error is
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "website --help", .argv = {website, "--help"}, .status = 0, .out = "Usage: website <port>", .err = ""},
      {.name = "website --version", .argv = {website, "--version"}, .status = 0, .out = "website (ZELMOR) 2.2.6.0\n", .err = ""},
      {.name = "website alone", .argv = {website}, .status = 0, .out = "", .err = box},
      {.name = "website --help with more", .argv = {website, "--help", "me"}, .status = 0, .out = "", .err = box},
      {.name = "website with three", .argv = {website, "8080", "/tmp", "/tmp"}, .status = 0, .out = "", .err = box},
      {.name = "manager-run --help", .argv = {manager, "--help"}, .status = 0, .out = "Usage: manager-run SCRIPT_FILE", .err = ""},
      {.name = "manager-run --version", .argv = {manager, "--version"}, .status = 0, .out = "manager-run (ZELMOR) 2.2.6.0\n", .err = ""},
      {.name = "manager-run --verbose", .argv = {manager, "--verbose", "x"}, .status = 2, .out = "", .err = "Usage: manager-run SCRIPT_FILE"},
      {.name = "manager-run alone", .argv = {manager}, .status = 2, .out = "", .err = "Usage: manager-run SCRIPT_FILE"},
      // clang-format on
  };
  const auto server_before = Snapshot(layout.server_dir());
  for (const Case& c : cases) {
    const ProgramRun run = RunProgram(work, c.argv, kAnswerBoundMs);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << c.name;
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "") << c.name;
    }
    if (c.status == 2) {
      EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.name << ": " << run.err;
    } else {
      EXPECT_EQ(run.err, c.err) << c.name;
    }
    EXPECT_EQ(Snapshot(layout.server_dir()), server_before) << c.name << " wrote something";
  }
  EXPECT_FALSE(fs::exists(layout.instance() / "beat.log"));
}

}  // namespace
}  // namespace zelmor::e2e
