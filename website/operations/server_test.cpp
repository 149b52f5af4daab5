// The server of this process over real loopback sockets and a real spool on
// disk: connection numbers that wrap (with a numbering of three, so the
// wrap comes at once) never give a live connection's spool folder to
// another one; TLS connections when the server lets go of its clients.
#include "website/operations/server.h"

#include <gtest/gtest.h>

#include "platform/net/tls_context.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"
#include "website/operations/test_server_fixture.h"

namespace zelmor {
namespace {

using testing::Body;
using testing::Client;

class ServerTest : public ServerFixture {};

// A keeps its connection (number 1) while others come and go until the
// numbers wrap. B, next, sends half a head; A then sends a request in two
// pieces. Had B been given number 1 too, both would spool into one
// Data.tmp: A's look would find B's head first and answer A with /b.txt.
TEST_F(ServerTest, AWrappedNumberNeverGoesToALiveConnection) {
  constexpr int kNumbers = 3;
  Server& server = NewServer(kNumbers);
  const int port = OnLoop([&] { return server.Listen(0) ? server.ListeningPort() : 0; });
  ASSERT_GT(port, 0);

  Client a(port);
  a.Send(kKeepAliveGet);
  ASSERT_EQ(Body(a.ReadResponse()), "A");
  ASSERT_EQ(AddressInSpool(1), a.LocalAddress());
  for (int i = 0; i < kNumbers - 1; ++i) EXPECT_EQ(OneGet(port), "A");
  ASSERT_TRUE(
      Eventually(kWaitMs, [&] { return OnLoop([&] { return server.LiveRays(); }).size() == 1; }));

  Client b(port);
  b.Send("GET /b.txt HTTP/1.1\r\nHost: x\r\nCookie: session=BBBB\r\n");
  ASSERT_TRUE(Eventually(kWaitMs, [&] { return SpooledSomewhere("BBBB", kNumbers); }));
  a.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(Eventually(kWaitMs, [&] { return SpooledSomewhere("GET /a.txt", kNumbers); }));
  a.Send("Connection: keep-alive\r\n\r\n");
  const std::string to_a = a.ReadResponse();
  EXPECT_EQ(Body(to_a), "A") << to_a;
  b.Send("Connection: keep-alive\r\n\r\n");
  const std::string to_b = b.ReadResponse();
  EXPECT_EQ(Body(to_b), "B") << to_b;

  // Each has a folder of its own: the number after the wrap skipped A's.
  EXPECT_EQ(AddressInSpool(1), a.LocalAddress());
  EXPECT_EQ(AddressInSpool(2), b.LocalAddress());
  EXPECT_EQ(OnLoop([&] { return server.ConnectionCounter(); }), 2);
}

// With every number held, a further client gets none and is closed rather
// than sharing a folder; once a number is free again, clients are served.
TEST_F(ServerTest, AClientForWhomNoNumberIsLeftIsClosed) {
  constexpr int kNumbers = 2;
  Server& server = NewServer(kNumbers);
  const int port = OnLoop([&] { return server.Listen(0) ? server.ListeningPort() : 0; });
  ASSERT_GT(port, 0);
  auto first = std::make_unique<Client>(port);
  Client second(port);
  for (Client* client : {first.get(), &second}) {
    client->Send(kKeepAliveGet);
    ASSERT_EQ(Body(client->ReadResponse()), "A");
  }
  Client third(port);
  EXPECT_TRUE(third.ClosedWithin(kWaitMs));
  first.reset();
  ASSERT_TRUE(
      Eventually(kWaitMs, [&] { return OnLoop([&] { return server.LiveRays(); }).size() == 1; }));
  EXPECT_EQ(OneGet(port), "A");
}

// Letting go (a self-restart): a TLS connection cannot move to the
// successor. One that is idle after a request is closed with close_notify
// at once; one that has asked nothing yet gets its first request answered
// with "Connection: close", then close_notify; none is handed over.
TEST_F(ServerTest, LettingGoClosesTlsConnectionsCleanlyAfterWhatTheyAsk) {
  const auto& certificates = testing::TestCertificates::Get();
  ASSERT_TRUE(certificates.ok()) << "openssl program missing";
  platform::TlsContext tls;
  ASSERT_TRUE(tls.Load(certificates.File("chain.pem"), certificates.File("site.key")).loaded);
  Server& server = NewServer(kMaxRay);
  const int port = OnLoop([&] {
    return server.Listen(0) && server.ListenTls(0, tls) ? server.TlsListeningPort() : 0;
  });
  ASSERT_GT(port, 0);
  testing::TlsClient idle(port, certificates.File("root.pem"), 5000);
  ASSERT_TRUE(idle.Handshake() && idle.Send(kKeepAliveGet));
  ASSERT_EQ(Body(idle.ReadResponse()), "A");
  testing::TlsClient fresh(port, certificates.File("root.pem"), 5000);
  ASSERT_TRUE(fresh.Handshake());

  std::atomic<int> handed_over{0};
  std::atomic<bool> done{false};
  OnLoop([&] {
    server.LetGo([&](int) { ++handed_over; }, 5000, 60000, [&](int) { done = true; });
    return 0;
  });
  EXPECT_TRUE(idle.EndsWithCloseNotify()) << idle.ending();
  ASSERT_TRUE(fresh.Send(kKeepAliveGet));
  const std::string answer = fresh.ReadResponse();
  EXPECT_EQ(Body(answer), "A");
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(fresh.EndsWithCloseNotify()) << fresh.ending();
  EXPECT_TRUE(Eventually(5000, [&] { return done.load(); }));
  EXPECT_EQ(handed_over, 0);
}

}  // namespace
}  // namespace zelmor
