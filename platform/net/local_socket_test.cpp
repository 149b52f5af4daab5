/*
 * Tests a local stream-socket server (LocalServer) and its one-shot client (ExchangeLocal) end to
 * end. The fixture starts a server at a socket file in a temporary folder. Its handler answers
 * "got " plus the request, counts its calls and keeps the caller's credentials. Each test then
 * checks, through Outcome values and the call count, what reaches the handler: answers, the socket
 * file's mode and removal, cut-off silent clients, size caps on either side, leftover files and
 * refused accounts.
 */
#include "platform/net/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

using Outcome = LocalAnswer::Outcome;

// Generous: they only end a failing run.
constexpr int kClientTimeoutMs = 30000;
// The 64-byte request cap includes the closing LF: the limit test shows 63 bytes plus LF are
// answered while 200 plus LF are not.
constexpr LocalServerLimits kLimits{
    .max_request = 64, .request_timeout_ms = 30000, .answer_timeout_ms = 30000};

// A server that echoes the request with the peer's account, counting calls.
class LocalSocketTest : public ::testing::Test {
 protected:
  // Uses EXPECT, not ASSERT, so a failed start prints the server's error and hands back null to
  // the test.
  std::unique_ptr<LocalServer> Serve(const std::string& path, LocalServerLimits limits = kLimits) {
    std::string error;
    auto server = LocalServer::Start(
        path, limits,
        [this](std::string request, const PeerCredentials& peer) {
          ++calls_;
          last_peer_ = peer;
          return "got " + request + "\n";
        },
        &error);
    EXPECT_NE(server, nullptr) << error;
    return server;
  }
  LocalAnswer Ask(const std::string& path, const std::string& request) {
    // The 1024-byte answer cap is far above any echo here, so only the test at 131 meets it.
    return ExchangeLocal(path, request, 1024, kClientTimeoutMs);
  }
  // A connection that sends nothing and is left open.
  int SilentClient(const std::string& path) {
    // The connect is checked, but the descriptor is returned either way; the caller must close it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("control.sock");
  std::atomic<int> calls_{0};
  PeerCredentials last_peer_;
};

TEST_F(LocalSocketTest, AnswersARequestAndKnowsWhoAsked) {
  auto server = Serve(path_);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Only the owner may connect; the access test below depends on this mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  for (const char* request : {"status\n", "second\n"}) {
    LocalAnswer answer = Ask(path_, request);
    EXPECT_EQ(answer.outcome, Outcome::kAnswered) << answer.error;
    EXPECT_EQ(answer.answer, "got " + std::string(request));
  }
  EXPECT_EQ(calls_, 2);
  // The client runs in this process, so the credentials the server reads are this process's own
  // pid and effective uid.
  EXPECT_EQ(last_peer_.pid, ::getpid());
  EXPECT_EQ(last_peer_.uid, static_cast<int>(::geteuid()));
  EXPECT_TRUE(IsOwnAccountOrRoot(last_peer_));

  server->Stop();
  EXPECT_FALSE(PathExists(path_)) << "the socket file goes with the server";
  EXPECT_EQ(Ask(path_, "late\n").outcome, Outcome::kNoServer);
}

TEST_F(LocalSocketTest, APathLongerThanAnAddressHoldsIsReachedThroughItsFolder) {
  // A 120-character folder name makes the full path longer than sun_path can hold, so the socket
  // cannot be reached by its plain path.
  std::string folder = dir_.File(std::string(120, 'd'));
  ASSERT_TRUE(CreateDirectory(folder));
  std::string path = folder + "/control.sock";
  auto server = Serve(path);
  LocalAnswer answer = Ask(path, "far\n");
  EXPECT_EQ(answer.outcome, Outcome::kAnswered) << answer.error;
  EXPECT_EQ(answer.answer, "got far\n");
}

TEST_F(LocalSocketTest, ASilentClientIsCutOffAndTheNextIsServed) {
  // With a 200 ms request deadline, the silent connection is dropped long before the 30 s client
  // timeout.
  auto server = Serve(path_, {.max_request = 64, .request_timeout_ms = 200,
                              .answer_timeout_ms = 30000});
  int silent = SilentClient(path_);
  LocalAnswer answer = Ask(path_, "after\n");
  EXPECT_EQ(answer.outcome, Outcome::kAnswered);
  EXPECT_EQ(answer.answer, "got after\n");
  char byte;
  // A read of 0 is an orderly close with no bytes: the server sent no answer.
  EXPECT_EQ(::read(silent, &byte, 1), 0) << "closed without an answer";
  ::close(silent);
  // One call proves the silent connection never reached the handler.
  EXPECT_EQ(calls_, 1);
}

TEST_F(LocalSocketTest, StopEndsTheServerWhileAClientHoldsIt) {
  auto server = Serve(path_);  // a silent client could hold it half a minute
  int silent = SilentClient(path_);
  server->Stop();  // returns without waiting for the client
  char byte;
  // Closed (0), or reset when it was still waiting to be taken (-1).
  EXPECT_LE(::read(silent, &byte, 1), 0);
  ::close(silent);
  EXPECT_EQ(calls_, 0);
}

TEST_F(LocalSocketTest, ARequestLongerThanTheLimitGetsNoAnswer) {
  auto server = Serve(path_);
  // At 201 bytes the request is over the cap: no answer comes, and the outcome is not kTooLong,
  // which is kept for answers over the client's cap.
  LocalAnswer answer = Ask(path_, std::string(200, 'x') + "\n");
  EXPECT_TRUE(answer.answer.empty());
  EXPECT_NE(answer.outcome, Outcome::kTooLong);
  // 63 bytes and the LF fit exactly.
  answer = Ask(path_, std::string(63, 'y') + "\n");
  EXPECT_EQ(answer.answer, "got " + std::string(63, 'y') + "\n");
  EXPECT_EQ(calls_, 1);
}

TEST_F(LocalSocketTest, AnAnswerLongerThanTheClientTakesIsCut) {
  auto server = Serve(path_);
  // The echo "got 0123456789\n" is 15 bytes, more than the 8 the client takes, so the outcome is
  // kTooLong.
  LocalAnswer answer = ExchangeLocal(path_, "0123456789\n", 8, kClientTimeoutMs);
  EXPECT_EQ(answer.outcome, Outcome::kTooLong);
}

TEST_F(LocalSocketTest, ALeftoverSocketFileIsNoServerAndIsReplacedByTheNext) {
  // A socket bound and closed, as a server that was killed leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  // Bound but never listening, then closed: the file stays, and a connect to it is refused, giving
  // kNoServer.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_EQ(Ask(path_, "x\n").outcome, Outcome::kNoServer);

  auto server = Serve(path_);
  EXPECT_EQ(Ask(path_, "x\n").answer, "got x\n");
}

TEST_F(LocalSocketTest, AnyOtherFileInThePlaceIsLeftAlone) {
  WriteFile(path_, "not a socket");
  std::string error;
  EXPECT_EQ(LocalServer::Start(path_, kLimits,
                               [](std::string, const PeerCredentials&) { return std::string(); },
                               &error),
            nullptr);
  // The error is the system's text for EADDRINUSE; the regular file keeps its contents.
  EXPECT_EQ(error, "Address already in use");
  EXPECT_EQ(ReadFile(path_), "not a socket");
}

TEST_F(LocalSocketTest, AnotherAccountIsKeptOutByTheFileMode) {
  auto server = Serve(path_);
  // Root passes file-mode checks, so only a non-root run can test the mode on itself.
  if (::geteuid() != 0) {
    // The owner itself, once the mode says no.
    ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
    EXPECT_EQ(Ask(path_, "x\n").outcome, Outcome::kNotAllowed);
    return;
  }
  // Root: the client runs as nobody in a child of its own.
  ::chmod(dir_.path().c_str(), 0755);
  pid_t child = ::fork();
  if (child == 0) {
    // Exit 3 marks a failed switch of account. _exit skips the parent's test teardown inside the
    // child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    LocalAnswer answer = ExchangeLocal(path_, "x\n", 1024, kClientTimeoutMs);
    ::_exit(answer.outcome == Outcome::kNotAllowed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(calls_, 0);
}

TEST(PeerCredentials, OnlyThisAccountAndRootCount) {
  int self = static_cast<int>(::geteuid());
  EXPECT_TRUE(IsOwnAccountOrRoot({.pid = 1, .uid = self, .gid = 0}));
  EXPECT_TRUE(IsOwnAccountOrRoot({.pid = 1, .uid = 0, .gid = 0}));
  // Picks a uid that is surely not this one: 65534, or 65533 when running as 65534.
  EXPECT_FALSE(IsOwnAccountOrRoot({.pid = 1, .uid = self == 65534 ? 65533 : 65534, .gid = 0}));
  EXPECT_FALSE(IsOwnAccountOrRoot({}));  // credentials that could not be read
}

}  // namespace
}  // namespace zelmor::platform
