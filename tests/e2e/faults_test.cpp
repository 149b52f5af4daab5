// The server program when its disk misbehaves: a spool folder removed under
// a live connection (what cache cleaning does), and a spool folder on a file
// system that is full.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <regex>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

constexpr std::string_view kKeepAlive =
    "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// Names in `folder` matching `pattern`.
std::vector<std::string> Matching(const fs::path& folder, const std::string& pattern) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, std::regex(pattern))) names.push_back(name);
  }
  return names;
}

// Every history file of the instance, in name order.
std::string History(const fs::path& instance) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(instance / "History", ec))
    for (const auto& file : fs::directory_iterator(day.path(), ec)) files.push_back(file.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const fs::path& file : files) text += ReadText(file);
  return text;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { WriteText(server_.site_dir() / "a.txt", "hello\n"); }
  ServerProcess server_;
};

TEST_F(Faults, SpoolFolderRemovedBetweenTwoRequestsComesBackWithItsAddress) {
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  Client client(server_.port());
  client.Send(kKeepAlive);
  ASSERT_EQ(Body(client.ReadResponse()), "hello\n");
  const fs::path spool = server_.Spool(ServerProcess::kFirstClientRay);
  ASSERT_TRUE(fs::exists(spool / "IP.txt"));
  const std::string address = ReadText(spool / "IP.txt");

  fs::remove_all(spool);  // as cache cleaning does, under the live connection
  client.Send(kKeepAlive);
  EXPECT_EQ(Body(client.ReadResponse(3000)), "hello\n");
  EXPECT_EQ(ReadText(spool / "IP.txt"), address);
  EXPECT_EQ(Matching(spool, "IP\\.\\d{14}\\.txt").size(), 1u);
  EXPECT_EQ(Matching(spool, "Data\\.\\d{14}\\.tmp").size(), 1u);
  EXPECT_EQ(Matching(spool, "Response\\.\\d{14}\\.txt").size(), 1u);
  for (const std::string& name : Matching(spool, "IP\\.\\d{14}\\.txt"))
    EXPECT_EQ(ReadText(spool / name), address);

  // The connection goes on as before.
  client.Send(kKeepAlive);
  EXPECT_EQ(Body(client.ReadResponse()), "hello\n");
}

// A small file system mounted over the spool folders for one test.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& where, std::string_view size) : where_(where) {
    fs::create_directories(where);
    const std::string options = "size=" + std::string(size);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

  // Fills the file system up with one file; returns its path.
  fs::path Fill() const {
    fs::path filler = where_ / "filler";
    std::ofstream out(filler, std::ios::binary);
    std::string block(4096, 'f');
    for (int i = 0; i < 100000 && out.write(block.data(), block.size()); ++i) {
    }
    return filler;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST_F(Faults, FullSpoolFileSystemAnswersTheSpoolErrorAndLosesNothingElse) {
  SmallFileSystem small(server_.instance() / "Customers", "256k");
  if (!small.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(small.error())
                 << "); this test needs to run as root";
  ASSERT_TRUE(server_.Start()) << server_.Stderr();

  Client client(server_.port());
  client.Send(kKeepAlive);
  ASSERT_EQ(Body(client.ReadResponse()), "hello\n");

  // Full: the next request cannot be spooled. It is answered with the
  // spool error, naming the file, and the connection stays open.
  const fs::path filler = small.Fill();
  client.Send(kKeepAlive);
  const std::string refused = client.ReadResponse(10000);
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 500 Internal Server Error") << refused;
  EXPECT_NE(Body(refused).find("System IO Error: Failed to write data in &quot;" +
                               std::to_string(ServerProcess::kFirstClientRay) + "\\"),
            std::string::npos)
      << Body(refused);

  // Room again: the same connection and a new one are served.
  fs::remove(filler);
  client.Send(kKeepAlive);
  EXPECT_EQ(Body(client.ReadResponse()), "hello\n");
  Client other(server_.port());
  other.Send(kKeepAlive);
  EXPECT_EQ(Body(other.ReadResponse()), "hello\n");

  // Every answer is in the access log, the refusal among them.
  EXPECT_EQ(server_.Stop(), 0);
  const std::string history = History(server_.instance());
  EXPECT_EQ(std::regex_search(history, std::regex(" GET /a\\.txt HTTP/1\\.1 500 [^\r\n]*")), true)
      << history;
  size_t answered = 0;
  for (size_t at = history.find(" GET /a.txt HTTP/1.1 200 OK "); at != std::string::npos;
       at = history.find(" GET /a.txt HTTP/1.1 200 OK ", at + 1))
    ++answered;
  EXPECT_EQ(answered, 3u) << history;
}

}  // namespace
}  // namespace zelmor::e2e
