// A self-restart within one process: the predecessor's Handover starts the
// "successor" as a second server on the same loop (what a new process
// would do with what it inherits), over the same spool folders, with a
// numbering of five so that the numbers wrap during the hand-over.
#include "website/operations/succession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "website/operations/test_server_fixture.h"

namespace zelmor {
namespace {

using testing::Body;
using testing::Client;
using testing::HeaderValue;

constexpr int kNumbers = 5;

class SuccessionTest : public ServerFixture {
 protected:
  void BeforeServersGo() override {
    take_over_.reset();
    handover_.reset();
  }

  // Starts the successor as a second server of this process, with what a
  // successor process would inherit.
  int StartSuccessor(const platform::Inheritance& inheritance) {
    ::setenv("ZELMOR_HANDOVER_FD", std::to_string(::dup(inheritance.descriptors[0])).c_str(), 1);
    ::setenv("ZELMOR_LISTEN_FD", std::to_string(::dup(inheritance.descriptors[1])).c_str(), 1);
    auto inherited = platform::HandoverLink::TakeInherited(loop_);
    if (!inherited) return -1;
    servers_.push_back(std::make_unique<Server>(loop_, Limits(kNumbers)));
    successor_ = servers_.back().get();
    std::string refusal;
    take_over_ = TakeOver::Inherit(loop_, *successor_, std::move(*inherited), port_, refusal);
    if (!take_over_) return -1;
    loop_.Post([this] { take_over_->Begin(); });
    return 4242;
  }

  int port_ = 0;
  Server* successor_ = nullptr;
  std::unique_ptr<Handover> handover_;
  std::unique_ptr<TakeOver> take_over_;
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
  OnLoop([&] {
    handover_ = std::make_unique<Handover>(
        loop_, predecessor,
        [this](const std::vector<std::string>&, const platform::Inheritance& inheritance) {
          return StartSuccessor(inheritance);
        });
  });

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
  OnLoop([&] { handover_->Start({"successor"}, [&handed_over] { handed_over = true; }); });
  // The predecessor lets go of the socket and of A.
  ASSERT_TRUE(Eventually(kWaitMs, [&] {
    return OnLoop([&] {
      return predecessor.ListeningHandle() < 0 && successor_ != nullptr &&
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
  OnLoop([&] { handover_.reset(); });
  ASSERT_TRUE(Eventually(kWaitMs, [&] {
    Client q(port_);
    q.Send(kKeepAliveGet);
    return Body(q.ReadResponse()) == "A" && AddressInSpool(1) == q.LocalAddress();
  }));
}

}  // namespace
}  // namespace zelmor
