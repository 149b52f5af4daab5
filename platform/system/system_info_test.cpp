#include "platform/system/system_info.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files/files.h"

namespace zelmor::platform {
namespace {

constexpr const char* kHelperVariable = "SYSTEM_INFO_TEST_HELPER";

// Started as the helper of ExecutablePathNamesTheReplacedImage: wait for a
// line on standard input, print ExecutablePath() and leave before any test.
const bool kRunningAsHelper = [] {
  if (getenv(kHelperVariable) == nullptr) return false;
  char c = 0;
  while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
  std::string path = ExecutablePath();
  ssize_t ignored = write(STDOUT_FILENO, path.data(), path.size());
  (void)ignored;
  _exit(0);
}();

TEST(SystemInfoTest, AddressesAreIpv4WithLoopbackLast) {
  std::vector<std::string> addresses = LocalIPv4Addresses();
  EXPECT_LE(addresses.size(), 10u);
  bool seen_loopback = false;
  for (const std::string& address : addresses) {
    struct in_addr parsed {};
    ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    bool loopback = address.starts_with("127.");
    EXPECT_FALSE(seen_loopback && !loopback) << address << " after a loopback address";
    seen_loopback = seen_loopback || loopback;
  }
}

TEST(SystemInfoTest, HostNameIsTheKernels) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(HostName(), name);
}

TEST(SystemInfoTest, ExecutablePathIsThisProgram) {
  EXPECT_EQ(ExecutablePath(), std::filesystem::read_symlink("/proc/self/exe").string());
}

// A running instance whose image was renamed over still names the file, not
// "<file> (deleted)", so that it can start its successor.
TEST(SystemInfoTest, ExecutablePathNamesTheReplacedImage) {
  char pattern[] = "/tmp/system_info_test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string image = root + "/image";
  ASSERT_TRUE(CopyFile(self, image, false));

  int to_child[2];
  int from_child[2];
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    setenv(kHelperVariable, "1", 1);
    execl(image.c_str(), image.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);

  EXPECT_TRUE(CopyFile(self, image + ".new", false));
  EXPECT_TRUE(ReplaceFile(image + ".new", image));
  EXPECT_EQ(write(to_child[1], "\n", 1), 1);
  close(to_child[1]);

  std::string output;
  struct pollfd wait_for {
    from_child[0], POLLIN, 0
  };
  char buffer[512];
  while (poll(&wait_for, 1, 10000) == 1) {
    ssize_t n = read(from_child[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(from_child[0]);
  int status = 0;
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  EXPECT_EQ(output, image);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace zelmor::platform
