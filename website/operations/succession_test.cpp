// A self-restart within one process: the predecessor's Handover starts the
// "successor" as a second server on the same loop (what a new process
// would do with what it inherits), over the same spool folders, with a
// numbering of five so that the numbers wrap during the hand-over. A
// successor may hand over in turn, to a third server. Also how a server
// lets go of its connections: the deadline for requests still arriving and
// the grace after which whatever is busy is closed.
#include "website/operations/succession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>

#include "website/operations/test_server_fixture.h"

namespace zelmor {
namespace {

using testing::Body;
using testing::Client;
using testing::HeaderValue;

constexpr int kNumbers = 5;
// The grace of hand-overs that are not about the grace.
constexpr int kLongGraceMs = 10 * 60 * 1000;
// A download far larger than what the system buffers between a server and
// a client that reads nothing: its answer stays under way.
constexpr std::size_t kBigFile = 32 << 20;
const std::string kBigGet = "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";

class SuccessionTest : public ServerFixture {
 protected:
  void BeforeServersGo() override {
    take_overs_.clear();
    handovers_.clear();
  }

  // Makes `from` ready to hand over to a new server of this process.
  Handover& HandoverFrom(Server& from, int grace_ms = kLongGraceMs) {
    return *OnLoop([&] {
      handovers_.push_back(std::make_unique<Handover>(
          loop_, from, grace_ms,
          [this](const std::vector<std::string>&, const platform::Inheritance& inheritance) {
            return StartSuccessor(inheritance);
          }));
      return handovers_.back().get();
    });
  }

  // Starts the successor as a second server of this process, with what a
  // successor process would inherit.
  int StartSuccessor(const platform::Inheritance& inheritance) {
    ::setenv("ZELMOR_HANDOVER_FD", std::to_string(::dup(inheritance.descriptors[0])).c_str(), 1);
    // The servers here listen for plain HTTP only: every listening socket.
    std::string listeners;
    for (std::size_t i = 1; i < inheritance.descriptors.size(); ++i)
      listeners += (i > 1 ? "," : "") + std::to_string(::dup(inheritance.descriptors[i]));
    ::setenv("ZELMOR_LISTEN_FD", listeners.c_str(), 1);
    auto inherited = platform::HandoverLink::TakeInherited(loop_);
    if (!inherited) return -1;
    servers_.push_back(std::make_unique<Server>(loop_, Limits(kNumbers)));
    successor_ = servers_.back().get();
    std::string refusal;
    auto take_over = TakeOver::Inherit(loop_, *successor_, std::move(*inherited), port_, {}, refusal);
    if (!take_over) return -1;
    TakeOver* started = take_over.get();
    take_overs_.push_back(std::move(take_over));
    loop_.Post([this, started] { started->Begin([this] { ++predecessors_ended_; }); });
    return 4242;
  }

  // The server started last, once `from` has let go of the socket to it.
  Server* SuccessorOf(Server& from) {
    Server* found = nullptr;
    Eventually(kWaitMs, [&] {
      found = OnLoop([&] { return from.ListeningHandles().empty() ? successor_ : nullptr; });
      return found != nullptr && found != &from;
    });
    return found != &from ? found : nullptr;
  }

  // Lets go of `server`'s connections (none handed over anywhere) with the
  // deadline and grace given; `closed` gets what the grace closed once
  // letting go is done.
  void LetGo(Server& server, int deadline_ms, int grace_ms, std::atomic<int>& closed) {
    OnLoop([&] {
      server.LetGo([](int native) { ::close(native); }, deadline_ms, grace_ms,
                   [&closed](int at_grace) { closed = at_grace; });
    });
  }
  // Returns once `milliseconds` have passed on the loop after what it was
  // asked to do so far.
  void WaitOnLoop(int milliseconds) {
    std::promise<void> passed;
    OnLoop([&] { loop_.PostDelayed(milliseconds, [&passed] { passed.set_value(); }); });
    passed.get_future().wait();
  }

  int port_ = 0;
  Server* successor_ = nullptr;
  int predecessors_ended_ = 0;  // loop thread
  std::vector<std::unique_ptr<Handover>> handovers_;
  std::vector<std::unique_ptr<TakeOver>> take_overs_;
};

// The predecessor holds A (idle, number 1) and H (half a head, number 2)
// when it hands over at counter 4. A moves to the successor; H stays with
// the predecessor until its request is whole. The successor's own clients
// N and M must skip 1 and 2 while the predecessor lives: had M got 2, its
// connect would have reset H's spool folder under H's half head. Once the
// predecessor is gone, its numbers are free again.
TEST_F(SuccessionTest, TheSuccessorSkipsThePredecessorsNumbersUntilItHasEnded) {
  Server& predecessor = NewServer(kNumbers);
  port_ = OnLoop([&] { return predecessor.Listen(0) ? predecessor.ListeningPort() : 0; });
  ASSERT_GT(port_, 0);
  Handover& handover = HandoverFrom(predecessor);

  Client a(port_);
  a.Send(kKeepAliveGet);
  ASSERT_EQ(Body(a.ReadResponse()), "A");
  Client h(port_);
  h.Send("GET /b.txt HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(Eventually(kWaitMs, [&] { return SpooledSomewhere("GET /b.txt", kNumbers); }));
  EXPECT_EQ(OneGet(port_), "A");  // numbers 3 and 4 come and go
  EXPECT_EQ(OneGet(port_), "A");
  ASSERT_TRUE(Eventually(
      kWaitMs, [&] { return OnLoop([&] { return predecessor.LiveRays(); }).size() == 2; }));

  bool handed_over = false;
  OnLoop([&] { handover.Start({"successor"}, [&handed_over] { handed_over = true; }); });
  // The predecessor lets go of the socket and of A.
  ASSERT_TRUE(Eventually(kWaitMs, [&] {
    return OnLoop([&] {
      return predecessor.ListeningHandles().empty() && successor_ != nullptr &&
             successor_->LiveRays().size() == 1;
    });
  }));
  // The successor serves, since it has the predecessor's numbers.
  Client n(port_);
  n.Send(kKeepAliveGet);
  ASSERT_EQ(Body(n.ReadResponse()), "A");
  Client m(port_);
  m.Send(kKeepAliveGet);
  ASSERT_EQ(Body(m.ReadResponse()), "A");
  // A was handed over: the successor answers it.
  a.Send(kKeepAliveGet);
  const std::string to_a = a.ReadResponse();
  EXPECT_EQ(Body(to_a), "A");
  EXPECT_EQ(HeaderValue(to_a, "Connection"), "keep-alive");

  // H's request is whole at last: the predecessor answers it from its
  // folder, untouched, and closes; then it has let go of everything.
  h.Send("Connection: keep-alive\r\n\r\n");
  const std::string to_h = h.ReadResponse();
  EXPECT_EQ(Body(to_h), "B") << to_h;
  EXPECT_EQ(HeaderValue(to_h, "Connection"), "close");
  EXPECT_TRUE(h.ClosedWithin(kWaitMs));
  ASSERT_TRUE(Eventually(kWaitMs, [&] { return OnLoop([&] { return handed_over; }); }));
  EXPECT_EQ(AddressInSpool(2), h.LocalAddress());
  // The successor went on from the predecessor's counter (4): A got 5 and,
  // skipping 1 and 2, N got 3 and M 4.
  EXPECT_EQ(AddressInSpool(5), a.LocalAddress());
  EXPECT_EQ(AddressInSpool(3), n.LocalAddress());
  EXPECT_EQ(AddressInSpool(4), m.LocalAddress());

  // The predecessor ends (its process would; here its link goes): its
  // numbers are free, and the next client gets the first of them.
  EXPECT_EQ(OnLoop([&] { return predecessors_ended_; }), 0);
  OnLoop([&] { handovers_.clear(); });
  ASSERT_TRUE(
      Eventually(kWaitMs, [&] { return OnLoop([&] { return predecessors_ended_; }) == 1; }));
  ASSERT_TRUE(Eventually(kWaitMs, [&] {
    Client q(port_);
    q.Send(kKeepAliveGet);
    return Body(q.ReadResponse()) == "A" && AddressInSpool(1) == q.LocalAddress();
  }));
}

// Three generations. The first still holds H (half a head, number 1) when
// the second, which skipped 1, hands over to a third in turn: the second
// tells the third the numbers it holds for the first as well, so the
// third's first client after the wrap skips 1. Had it got 1, its connect
// would have reset H's folder under H's half head, and H been answered
// from what another client sent.
TEST_F(SuccessionTest, AThirdGenerationSkipsTheNumbersOfALivingFirst) {
  Server& first = NewServer(kNumbers);
  port_ = OnLoop([&] { return first.Listen(0) ? first.ListeningPort() : 0; });
  ASSERT_GT(port_, 0);
  Client h(port_);
  h.Send("GET /b.txt HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(Eventually(kWaitMs, [&] { return SpooledSomewhere("GET /b.txt", kNumbers); }));
  ASSERT_EQ(AddressInSpool(1), h.LocalAddress());

  Handover& from_first = HandoverFrom(first);
  OnLoop([&] { from_first.Start({"second"}, [] {}); });
  Server* second = SuccessorOf(first);
  ASSERT_NE(second, nullptr);
  for (int ray = 2; ray <= kNumbers; ++ray) EXPECT_EQ(OneGet(port_), "A") << ray;
  ASSERT_TRUE(
      Eventually(kWaitMs, [&] { return OnLoop([&] { return second->LiveRays().empty(); }); }));

  Handover& from_second = HandoverFrom(*second);
  OnLoop([&] { from_second.Start({"third"}, [] {}); });
  Server* third = SuccessorOf(*second);
  ASSERT_NE(third, nullptr);
  Client x(port_);
  x.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nCookie: X-SECRET\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_EQ(Body(x.ReadResponse()), "A");
  EXPECT_EQ(AddressInSpool(2), x.LocalAddress());
  EXPECT_EQ(OnLoop([&] { return third->LiveRays(); }), std::vector<int>{2});

  // H's folder is as H left it: its request, whole at last, is answered as
  // H sent it.
  h.Send("Connection: keep-alive\r\n\r\n");
  const std::string to_h = h.ReadResponse();
  EXPECT_EQ(Body(to_h), "B") << to_h;
  EXPECT_EQ(AddressInSpool(1), h.LocalAddress());
}

// ---------------------------------------------------------------- letting go

// A connection busy at the deadline (a download its client has not read
// yet) that then waits for the rest of its next request is closed as soon
// as it waits: the deadline holds for whatever comes to wait after it, not
// only for what waited at that moment.
TEST_F(SuccessionTest, AfterTheDeadlineWhatComesToWaitForRequestBytesIsClosed) {
  site_.Write("big.bin", std::string(kBigFile, 'x'));
  Server& server = NewServer(kNumbers);
  const int port = OnLoop([&] { return server.Listen(0) ? server.ListeningPort() : 0; });
  ASSERT_GT(port, 0);
  Client c(port);
  c.Send(kBigGet + "GET /a.txt HTTP/1.1\r\n");
  ASSERT_EQ(testing::StatusLine(c.ReadResponse(kWaitMs, true)), "HTTP/1.1 200 OK");

  constexpr int kDeadlineMs = 200;
  std::atomic<int> closed{-1};
  LetGo(server, kDeadlineMs, kLongGraceMs, closed);
  WaitOnLoop(2 * kDeadlineMs);
  EXPECT_TRUE(c.ClosedWithin(kWaitMs));  // the rest of the download, then the close
  EXPECT_TRUE(Eventually(kWaitMs, [&] { return closed.load() == 0; }));
}

// At the end of the grace, whatever is left goes, busy or not: a download
// its client does not read, and a request still arriving. Both count.
TEST_F(SuccessionTest, AtTheEndOfTheGraceEveryConnectionLeftIsClosedAndCounted) {
  site_.Write("big.bin", std::string(kBigFile, 'x'));
  Server& server = NewServer(kNumbers);
  const int port = OnLoop([&] { return server.Listen(0) ? server.ListeningPort() : 0; });
  ASSERT_GT(port, 0);
  Client slow(port);
  slow.Send(kBigGet);
  ASSERT_EQ(testing::StatusLine(slow.ReadResponse(kWaitMs, true)), "HTTP/1.1 200 OK");
  Client half(port);
  half.Send("GET /a.txt HTTP/1.1\r\n");
  ASSERT_TRUE(Eventually(kWaitMs, [&] { return SpooledSomewhere("GET /a.txt", kNumbers); }));

  std::atomic<int> closed{-1};
  LetGo(server, kLongGraceMs, 300, closed);
  EXPECT_TRUE(half.ClosedWithin(kWaitMs));
  EXPECT_TRUE(slow.ClosedWithin(kWaitMs));
  EXPECT_TRUE(Eventually(kWaitMs, [&] { return closed.load() == 2; })) << closed.load();
}

}  // namespace
}  // namespace zelmor
