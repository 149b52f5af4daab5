/*
 * Tests a server-side TLS stream against a real TLS client over loopback. The fixture listens on a
 * free local port, accepts each client and wraps it in a TlsStream on one of two TLS threads.
 * Every event the stream reports is recorded into the mutex-guarded Seen record, and the test
 * thread waits on Seen's condition variable for a bounded time. Start, Send and Close are posted
 * to the stream's own context rather than called from the test thread. The tests cover memory and
 * file answers, a file shorter than its slice, failed handshakes, a descriptor that cannot be
 * taken, a half-closed client and pausing when arrivals are not taken in.
 */
#include "platform/net/tls_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/files/files.h"
#include "platform/net/tls_internal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

namespace zelmor::platform {
namespace {

using testing::TestCertificates;

// How long any wait of these tests may take at most; they end as soon as
// what they wait for happened.
constexpr int kPatienceMs = 10000;

// What the stream reported, collected from its thread.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  // Each counter goes up by one per reported event, starting from zero in every fixture, so tests
  // wait for exact counts such as failed == 2.
  int ready = 0, stopped = 0, failed = 0, sends_done = 0;
  std::string arrived;
  SendResult last_result;

  template <typename Done>
  bool WaitFor(Done done) {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate is checked under the lock, so spurious wakeups are absorbed; the result is
    // false only when kPatienceMs passes with `done` still false.
    return changed.wait_for(hold, std::chrono::milliseconds(kPatienceMs),
                            [&] { return done(*this); });
  }
  template <typename Change>
  void Note(Change change) {
    std::lock_guard<std::mutex> hold(lock);
    // The change runs under the lock and the notify follows it, so a waiter never sees half a
    // change.
    change(*this);
    changed.notify_all();
  }
};

// A client of the test root that gives up after kPatienceMs.
class Client : public testing::TlsClient {
 public:
  explicit Client(int port)
      : TlsClient(port, TestCertificates::Get().File("root.pem"), kPatienceMs) {}
};

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ok() false is reported as the openssl program missing, since the certificate files are made
    // with it.
    ASSERT_TRUE(TestCertificates::Get().ok()) << "openssl program missing";
    ASSERT_TRUE(context_
                    .Load(TestCertificates::Get().File("chain.pem"),
                          TestCertificates::Get().File("site.key"))
                    .loaded);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, so bind lets the system pick a free port, which
    // getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  void TearDown() override { ::close(listener_); }

  // Accepts the client that connected last and serves it on a TLS thread;
  // `arrived` runs on that thread for every arrival.
  std::shared_ptr<TlsStream> Serve(int handshake_ms = kPatienceMs,
                                   std::function<void(TlsStream&, std::size_t)> arrived = nullptr) {
    // Every test constructs its Client before calling Serve, so this blocking accept finds that
    // connection already queued on the listener (backlog 16).
    int native = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The arrival callback reaches the stream through a weak_ptr, so the stream's own events do
    // not keep it alive; it is filled just after Create, before Start is posted, so no arrival can
    // come first.
    auto holder = std::make_shared<std::weak_ptr<TlsStream>>();
    TlsStream::Events events{[this] { seen_.Note([](Seen& s) { ++s.ready; }); },
                             [this, holder, arrived](std::string_view bytes) {
                               // Bytes are recorded before anything decides whether they are taken
                               // in, so `arrived` also shows arrivals the stream has not been told
                               // are delivered.
                               seen_.Note([&](Seen& s) { s.arrived.append(bytes); });
                               auto stream = holder->lock();
                               if (!stream) return;
                               // Without a custom callback every arrival is reported delivered at
                               // once, so reading never pauses.
                               if (arrived)
                                 arrived(*stream, bytes.size());
                               else
                                 stream->Delivered(bytes.size());
                             },
                             [this] { seen_.Note([](Seen& s) { ++s.stopped; }); },
                             [this] { seen_.Note([](Seen& s) { ++s.failed; }); }};
    // Each connection gets a fresh session from the shared context and the next of the two TLS
    // threads.
    auto stream = TlsStream::Create(threads_.Next(), native, context_.impl().NewSession(), events);
    *holder = stream;
    // The handshake starts on the stream's thread; handshake_ms bounds how long it may take.
    asio::post(stream->context(), [stream, handshake_ms] { stream->Start(handshake_ms); });
    return stream;
  }

  void Send(const std::shared_ptr<TlsStream>& stream, Outgoing outgoing) {
    // The lambda is mutable so `outgoing`, moved into the capture, can be moved again into Send on
    // the stream's thread.
    asio::post(stream->context(), [this, stream, outgoing = std::move(outgoing)]() mutable {
      stream->Send(std::move(outgoing), [this](const SendResult& result) {
        // The count and the result are stored together, so once a test sees sends_done reach n,
        // last_result belongs to the nth completion.
        seen_.Note([&](Seen& s) {
          ++s.sends_done;
          s.last_result = result;
        });
      });
    });
  }
  void Close(const std::shared_ptr<TlsStream>& stream) {
    asio::post(stream->context(), [stream] { stream->Close(); });
  }

  // The threads end first: what they report goes to `seen_` until then.
  Seen seen_;
  TlsContext context_;
  TlsThreads threads_{2};
  int listener_ = -1;
  int port_ = 0;
};

// Deterministic letters: i = 0 gives 'a', i = 1 gives 'h', and the i / 251 term shifts the
// 26-letter cycle (i = 251 gives 'q'), so a slice taken from the wrong offset does not compare
// equal by chance.
std::string Pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

TEST_F(TlsStreamTest, DecryptsWhatArrivesAndEncryptsAnswersFromMemoryAndFiles) {
  Client client(port_);
  auto stream = Serve();
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.ready == 1; }));
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.arrived == "GET / HTTP/1.1\r\n\r\n"; }));

  // A body in memory bigger than one staging buffer.
  const std::string body = Pattern(200 * 1024 + 17);
  // The head is 6 bytes and the body 200 * 1024 + 17 = 204817 bytes, so 204823 bytes must arrive
  // in order.
  Send(stream, Outgoing{"HEAD\r\n", body, nullptr, {}});
  EXPECT_EQ(client.Read(6 + body.size()), "HEAD\r\n" + body);
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.sends_done == 1; }));
  EXPECT_TRUE(seen_.last_result.head_sent);
  EXPECT_TRUE(seen_.last_result.body_sent);
  // bytes_sent counts head and body together: 6 + 204817 = 204823.
  EXPECT_EQ(seen_.last_result.bytes_sent, static_cast<int64_t>(6 + body.size()));

  // Two slices of a file, the head before them.
  testing::TempDir dir;
  // Slices {offset, length} of 0..100000 and 200000..300000 skip the middle third; the client must
  // read 4 + 200000 = 200004 bytes.
  const std::string content = Pattern(300 * 1000);
  auto file = ReadableFile::Open(dir.Write("big.bin", content));
  ASSERT_TRUE(file);
  Send(stream, Outgoing{"H2\r\n",
                        "",
                        std::make_shared<ReadableFile>(std::move(*file)),
                        {{0, 100000}, {200000, 100000}}});
  EXPECT_EQ(client.Read(4 + 200000), "H2\r\n" + content.substr(0, 100000) + content.substr(200000));
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.sends_done == 2; }));
  EXPECT_TRUE(seen_.last_result.body_sent);
  EXPECT_EQ(seen_.last_result.bytes_sent, 4 + 200000);

  Close(stream);
  // After Close the client must see a TLS close_notify alert, not just the socket ending.
  EXPECT_TRUE(client.EndsWithCloseNotify());
}

// The file holds 1000 bytes but the slice asks for 5000, so the answer reports body_sent false and
// the connection is dropped.
TEST_F(TlsStreamTest, AFileCutShortFailsItsAnswerAndClosesTheConnection) {
  Client client(port_);
  auto stream = Serve();
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.ready == 1; }));
  testing::TempDir dir;
  auto file = ReadableFile::Open(dir.Write("short.bin", Pattern(1000)));
  ASSERT_TRUE(file);
  Send(stream,
       Outgoing{"H\r\n", "", std::make_shared<ReadableFile>(std::move(*file)), {{0, 5000}}});
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.sends_done == 1; }));
  EXPECT_FALSE(seen_.last_result.body_sent);
  EXPECT_TRUE(client.SocketEnds());
}

// Three clients share one stream thread pool: garbage and silence each fail only their own stream,
// and the good one keeps working.
TEST_F(TlsStreamTest, GarbageOrSilenceInsteadOfAHandshakeFailsThatConnectionOnly) {
  Client good(port_);
  auto good_stream = Serve();
  ASSERT_TRUE(good.Handshake());

  Client garbage(port_);
  auto garbage_stream = Serve();
  // Plain HTTP where a ClientHello belongs makes the handshake fail at once.
  ASSERT_TRUE(garbage.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.failed == 1; }));
  EXPECT_TRUE(garbage.SocketEnds());

  Client silent(port_);
  // This client never sends anything, so only the 200 ms handshake limit ends it, which makes the
  // second failure.
  auto silent_stream = Serve(/*handshake_ms=*/200);
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.failed == 2; }));
  EXPECT_TRUE(silent.SocketEnds());

  // The good connection goes on.
  ASSERT_TRUE(good.Send("still here"));
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.arrived == "still here"; }));
  // Only the good client ever completed a handshake.
  EXPECT_EQ(seen_.ready, 1);
}

// A descriptor the stream cannot take fails its handshake at once, and the
// session never uses its number: here another socket gets that number
// meanwhile, and what waits on it stays unread.
TEST_F(TlsStreamTest, ADescriptorThatCannotBeTakenFailsAndItsNumberIsNeverUsed) {
  // The thread's event queue is made before the number is freed, so that
  // it cannot take the number itself.
  asio::io_context& thread = threads_.Next();
  { asio::ip::tcp::socket made_before(thread); }
  // One end of this pair later takes the freed number, so data sent from the other end shows
  // whether the session read from it.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // dup returns the lowest free number; closing it at once leaves that number free and known.
  const int number = ::dup(listener_);
  ASSERT_GE(number, 0);
  ::close(number);  // no descriptor of that number now
  TlsStream::Events events{nullptr, [](std::string_view) {}, [] {},
                           [this] { seen_.Note([](Seen& s) { ++s.failed; }); }};
  // The stream is created while `number` names no open descriptor.
  auto stream = TlsStream::Create(thread, number, context_.impl().NewSession(), events);
  // Another socket now occupies the same number before the handshake starts.
  ASSERT_EQ(::dup3(pair[0], number, O_CLOEXEC), number);
  ::close(pair[0]);
  // 14 is the length of "someone else's".
  ASSERT_EQ(::send(pair[1], "someone else's", 14, 0), 14);

  asio::post(stream->context(), [stream] { stream->Start(kPatienceMs); });
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.failed == 1; }));
  char bytes[32];
  // All 14 bytes are still queued, so the failed session never read from that number.
  EXPECT_EQ(::recv(number, bytes, sizeof bytes, MSG_DONTWAIT), 14);
  ::close(number);
  ::close(pair[1]);
}

// The client sends a request and then its close_notify: the stream must report both the arrival
// and the stop, and still write an answer on the half-closed connection.
TEST_F(TlsStreamTest, AClientThatStopsSendingStillGetsItsAnswer) {
  Client client(port_);
  auto stream = Serve();
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Send("request"));
  client.SendCloseNotify();
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.stopped == 1 && s.arrived == "request"; }));
  Send(stream, Outgoing{"answer", "", nullptr, {}});
  EXPECT_EQ(client.Read(6), "answer");
}

TEST_F(TlsStreamTest, ArrivalsNotTakenInPauseReadingUntilTheyAre) {
  Client client(port_);
  // Arrivals are taken in only once the test says so, as when the thread
  // that takes them is busy.
  auto taking = std::make_shared<std::atomic<bool>>(false);
  // Until `taking` is set, arrivals are recorded but never reported delivered, so undelivered
  // bytes pile up.
  auto stream = Serve(kPatienceMs, [taking](TlsStream& s, std::size_t n) {
    if (*taking) s.Delivered(n);
  });
  ASSERT_TRUE(client.Handshake());
  const std::string sent = Pattern(1024 * 1024);
  // The client sends from its own thread so the test thread can watch the pause and resume reading
  // while the client is still sending.
  std::thread writer([&] { client.Send(sent); });
  ASSERT_TRUE(seen_.WaitFor([](Seen& s) { return s.arrived.size() >= kTlsUndeliveredBytes; }));
  // The wait gives a stream that had not paused time to read further, which the check below would
  // catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::size_t held = 0;
  {
    std::lock_guard<std::mutex> hold(seen_.lock);
    held = seen_.arrived.size();
  }
  EXPECT_LT(held, kTlsUndeliveredBytes + 64 * 1024);  // at most one arrival beyond the limit
  *taking = true;
  // Called from the test thread: reports every byte held so far as taken in at once, which lets
  // reading resume.
  stream->Delivered(held);
  // Later arrivals are reported delivered by the callback now that `taking` is true, so the whole
  // 1 MiB arrives.
  ASSERT_TRUE(seen_.WaitFor([&](Seen& s) { return s.arrived.size() == sent.size(); }));
  writer.join();
  EXPECT_EQ(seen_.arrived, sent);
}

}  // namespace
}  // namespace zelmor::platform
