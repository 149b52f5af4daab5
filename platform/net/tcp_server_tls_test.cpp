// The TLS transport against real loopback sockets: TLS connections beside
// plain ones, under the same limit.
#include "platform/net/test_tcp_server.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

namespace zelmor::platform {
namespace {

TEST_F(TcpServerTest, TlsConnectionsAreServedLikePlainOnesAndCountTowardTheLimit) {
  const auto& certificates = testing::TestCertificates::Get();
  ASSERT_TRUE(certificates.ok()) << "openssl program missing";
  TlsContext tls;
  ASSERT_TRUE(tls.Load(certificates.File("chain.pem"), certificates.File("site.key")).loaded);
  auto made = NewServer();
  TcpServer& server = made.first;
  Record& record = made.second;
  OnLoop([&] { server.SetConnectionLimit(3); });
  const int port = Listen(server);
  const int tls_port = OnLoop([&] {
    server.SetHandshakeDeadline(30000);
    return server.ListenTls(0, tls) ? server.TlsListeningPort() : -1;
  });
  ASSERT_GT(tls_port, 0);
  auto client = [&] { return testing::TlsClient(tls_port, certificates.File("root.pem"), 30000); };

  // Entered at once, the bytes decrypted, the answer encrypted.
  testing::TlsClient talker(tls_port, certificates.File("root.pem"), 30000);
  ASSERT_TRUE(talker.Handshake());
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 1; }));
  const ConnectionId id = record.entered[0];
  ASSERT_TRUE(record.WaitFor([&] { return record.ready == std::vector<ConnectionId>{id}; }));
  ASSERT_TRUE(talker.Send("hello"));
  ASSERT_TRUE(record.WaitFor([&] { return record.arrived[id] == "hello"; }));
  EXPECT_TRUE(OnLoop([&] { return server.IsTls(id); }));
  EXPECT_EQ(OnLoop([&] { return server.Detach(id); }), -1);  // its keys stay here
  std::promise<SendResult> sent;
  OnLoop([&] {
    server.Send(id, Outgoing{"head;", "body", nullptr, {}},
                [&sent](const SendResult& result) { sent.set_value(result); });
  });
  EXPECT_EQ(talker.Read(9), "head;body");
  const SendResult result = sent.get_future().get();
  EXPECT_TRUE(result.head_sent && result.body_sent);
  EXPECT_EQ(result.bytes_sent, 9);

  // Garbage and silence instead of a handshake: entered, then left. The
  // deadline is short for these two only: a slow run must not cut a client
  // whose handshake was merely late.
  OnLoop([&] { server.SetHandshakeDeadline(300); });
  Peer garbage(tls_port);
  garbage.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(garbage.ClosedWithin(30000));
  Peer silent(tls_port);
  EXPECT_TRUE(silent.ClosedWithin(30000));
  ASSERT_TRUE(record.WaitFor([&] { return record.left.size() == 2; }));
  EXPECT_EQ(record.ready.size(), 1u);  // neither finished a handshake
  OnLoop([&] { server.SetHandshakeDeadline(30000); });

  // Plain and TLS connections share the limit of three.
  Peer plain(port);
  auto second = client();
  ASSERT_TRUE(second.Handshake());
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 5; }));
  Peer waiting(port);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(OnLoop([&] { return server.ConnectionCount(); }), 3u);

  // Closing says close_notify; the place goes to the client that waited.
  OnLoop([&] { server.Close(id); });
  EXPECT_TRUE(talker.EndsWithCloseNotify()) << talker.ending();
  ASSERT_TRUE(record.WaitFor([&] { return record.entered.size() == 6; }));
  EXPECT_EQ(record.addresses[record.entered[5]], waiting.Address());
}

}  // namespace
}  // namespace zelmor::platform
