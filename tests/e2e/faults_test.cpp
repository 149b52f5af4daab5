// The server program when its surroundings misbehave: its port held by
// another listener for a while or no port at all, an Address that does
// not read, a socket handed down
// that is not the site's listening socket, a spool folder removed under a
// live connection (what cache cleaning does), and a spool folder on a file
// system that is full.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <regex>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {
namespace {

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

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { WriteText(server_.site_dir() / "a.txt", "hello\n"); }
  ServerProcess server_;
};

TEST_F(Faults, HeartbeatGoesOnWhileThePortIsHeldAndTheSiteIsServedOnceFreed) {
  const int port = FreePort();
  PortHolder holder(port);
  ASSERT_TRUE(holder.holding());
  ASSERT_TRUE(
      server_.Start(std::vector<std::string>{std::to_string(port), server_.site_dir().string(),
                                             server_.server_dir().string(), "0"},
                    port));
  // Written at start-up, then again and again by the timer while the
  // server waits for the port (told by the file's own times, however
  // promptly this test looks).
  const fs::path beat = server_.instance() / "beat.log";
  std::vector<fs::file_time_type> writes;
  const bool beats = Eventually(kStartMs, [&] {
    std::error_code ec;
    const auto written = fs::last_write_time(beat, ec);
    if (!ec && (writes.empty() || written != writes.back())) writes.push_back(written);
    return writes.size() == 3;
  });
  EXPECT_TRUE(beats) << writes.size() << " writes of beat.log";
  EXPECT_FALSE(HoldsListener(server_.pid(), port)) << "the port was held all along";
  EXPECT_EQ(::kill(server_.pid(), 0), 0) << "the server gave up";

  holder.Release();
  ASSERT_TRUE(server_.WaitUntilListening(kStartMs)) << server_.Stderr();
  Client client(port);
  client.Send(std::string(kKeepAliveGet));
  EXPECT_EQ(Body(client.ReadResponse()), "hello\n");
}

TEST_F(Faults, AnUnusablePortIsNamedInTheStartLinesAsConfigured) {
  // No port: the bind is not retried, the box says so (after the site's
  // id, as every line the site writes to standard error), and the start
  // lines name the port the site was given rather than 0.
  ASSERT_TRUE(server_.Start(std::vector<std::string>{"70000", server_.site_dir().string(),
                                                     server_.server_dir().string(), "0"}));
  ASSERT_TRUE(Eventually(kStartMs, [&] {
    return server_.Stderr().find("1: ZELMOR: Port 70000 cannot be bound.\n") != std::string::npos;
  })) << server_.Stderr();
  EXPECT_EQ(server_.Stop(), 0);
  const std::string history = HistoryText(server_.instance());
  EXPECT_NE(history.find("* [I] Server port: 70000;\r\n"), std::string::npos) << history;
}

// An Address that does not read is not used at all: standard error and
// the start lines say why, and the site serves on every address.
TEST_F(Faults, AnAddressThatDoesNotReadIsSaidAndTheSiteServesOnEveryAddress) {
  WriteText(server_.instance() / "Global.ini", "[General]\nAddress=127.0.0.1, localhost\n");
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  const std::string said =
      "Address not used (\"localhost\" is no IPv4 or IPv6 address (names are not looked up: "
      "write the address)): the site serves on the default (every address)";
  EXPECT_NE(server_.Stderr().find("1: " + said + "\n"), std::string::npos) << server_.Stderr();
  Client client(server_.port());
  client.Send(kKeepAliveGet);
  EXPECT_EQ(Body(client.ReadResponse()), "hello\n");
  EXPECT_EQ(server_.Stop(), 0);
  const std::string history = HistoryText(server_.instance());
  EXPECT_NE(history.find("* [I] " + said + ";\r\n"), std::string::npos) << history;
}

// A socket handed down as the listening socket of a predecessor that is
// not one listening on the site's port (here: listening on another port) is
// closed, the link with it, and the port is bound as usual.
TEST_F(Faults, AnInheritedSocketThatIsNotTheSitesListenerIsClosedAndThePortBound) {
  int link[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, link), 0);
  ::fcntl(link[0], F_SETFD, FD_CLOEXEC);
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited: no close-on-exec
  ASSERT_EQ(::listen(other, 4), 0);                     // on a port of its own
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&address), &size);
  const int other_port = ntohs(address.sin_port);
  server_.set_environment({"ZELMOR_HANDOVER_FD=" + std::to_string(link[1]),
                           "ZELMOR_LISTEN_FD=" + std::to_string(other)});
  const bool started = server_.Start();
  ::close(link[1]);
  ::close(other);
  ASSERT_TRUE(started) << server_.Stderr();

  // The link is closed at once: a predecessor would let go of the port.
  pollfd ended{link[0], POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, kStartMs), 1);
  char byte;
  EXPECT_EQ(::recv(link[0], &byte, 1, MSG_DONTWAIT), 0);
  ::close(link[0]);
  // The server listens on its own port, not on the one handed down.
  Client client(server_.port());
  client.Send(kKeepAliveGet);
  EXPECT_EQ(Body(client.ReadResponse()), "hello\n");
  EXPECT_FALSE(Client(other_port).connected());

  EXPECT_EQ(server_.Stop(), 0);
  const std::string history = HistoryText(server_.instance());
  EXPECT_NE(history.find("* [I] Server port: " + std::to_string(server_.port()) +
                         ";\r\n* [I] Listening on: [::]:" + std::to_string(server_.port()) +
                         " (IPv4 and IPv6);\r\n* [I] Website directory: "),
            std::string::npos)
      << history;
  EXPECT_NE(history.find("* [I] Inherited socket closed (listening on port " +
                         std::to_string(other_port) + "), port " + std::to_string(server_.port()) +
                         " bound anew;\r\n"),
            std::string::npos)
      << history;
}

TEST_F(Faults, SpoolFolderRemovedBetweenTwoRequestsComesBackWithItsAddress) {
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  Client client(server_.port());
  client.Send(kKeepAliveGet);
  ASSERT_EQ(Body(client.ReadResponse()), "hello\n");
  const fs::path spool = server_.Spool(ServerProcess::kFirstClientRay);
  ASSERT_TRUE(fs::exists(spool / "IP.txt"));
  const std::string address = ReadText(spool / "IP.txt");

  fs::remove_all(spool);  // as cache cleaning does, under the live connection
  client.Send(kKeepAliveGet);
  EXPECT_EQ(Body(client.ReadResponse()), "hello\n");
  EXPECT_EQ(ReadText(spool / "IP.txt"), address);
  EXPECT_EQ(Matching(spool, "IP\\.\\d{14}\\.txt").size(), 1u);
  EXPECT_EQ(Matching(spool, "Data\\.\\d{14}\\.tmp").size(), 1u);
  EXPECT_EQ(Matching(spool, "Response\\.\\d{14}\\.txt").size(), 1u);
  for (const std::string& name : Matching(spool, "IP\\.\\d{14}\\.txt"))
    EXPECT_EQ(ReadText(spool / name), address);

  // The connection goes on as before.
  client.Send(kKeepAliveGet);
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
  client.Send(kKeepAliveGet);
  ASSERT_EQ(Body(client.ReadResponse()), "hello\n");

  // Full: the next request cannot be spooled. It is answered with the
  // spool error, naming the file, and the connection stays open.
  const fs::path filler = small.Fill();
  client.Send(kKeepAliveGet);
  const std::string refused = client.ReadResponse();
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 500 Internal Server Error") << refused;
  EXPECT_NE(Body(refused).find("System IO Error: Failed to write data in &quot;" +
                               std::to_string(ServerProcess::kFirstClientRay) + "\\"),
            std::string::npos)
      << Body(refused);

  // Room again: the same connection and a new one are served.
  fs::remove(filler);
  client.Send(kKeepAliveGet);
  EXPECT_EQ(Body(client.ReadResponse()), "hello\n");
  Client other(server_.port());
  other.Send(kKeepAliveGet);
  EXPECT_EQ(Body(other.ReadResponse()), "hello\n");

  // Every answer is in the access log, the refusal among them.
  EXPECT_EQ(server_.Stop(), 0);
  const std::string history = HistoryText(server_.instance());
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
