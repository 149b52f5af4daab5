#include "website/operations/request_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "website/core/status_text.h"

namespace zelmor {
namespace {

// GET /index.html from 192.168.1.5:50112 on connection 17, answered 200 OK
// 530 ms after its last data arrived.
RequestState ExampleRequest() {
  RequestState state;
  state.client.ray = 17;
  state.client.address = "192.168.1.5:50112";
  state.head.Method = "GET";
  state.head.Path = "/index.html";
  state.head.Version = "HTTP/1.1";
  state.answer.status = StatusFromText("200 OK");
  state.ticks.arrival = 1000;
  state.ticks.before_send = 1012;
  state.ticks.after_send = 1530;
  return state;
}

// The fields joined by the 0xFF byte.
std::string Entry(const std::vector<std::string>& fields) {
  std::string entry;
  for (const std::string& field : fields) {
    if (!entry.empty()) entry += '\xFF';
    entry += field;
  }
  return entry;
}

struct EntryCase {
  std::string name;
  std::function<void(RequestState&)> change;
  std::vector<std::string> fields;
};

TEST(RequestListEntryTest, SixFieldsJoinedByFF) {
  // clang-format off
  const std::vector<EntryCase> cases = {
      {"plain", [](RequestState&) {}, {"17", "192.168.1.5:50112", "GET", "/index.html", "200 OK", "530"}},
      {"forwarded address follows the client's", [](RequestState& s) { s.client.forwarded_for = "10.0.0.7"; }, {"17", "192.168.1.5:50112 (10.0.0.7)", "GET", "/index.html", "200 OK", "530"}},
      {"an IPv6 client and forwarded address as written", [](RequestState& s) { s.client.address = "[2001:db8::7]:50112"; s.client.forwarded_for = "[2001:db8::1]:4711"; }, {"17", "[2001:db8::7]:50112 ([2001:db8::1]:4711)", "GET", "/index.html", "200 OK", "530"}},
      {"path without its query", [](RequestState& s) { s.head.Path = "/a.html"; s.head.Query = "x=1"; }, {"17", "192.168.1.5:50112", "GET", "/a.html", "200 OK", "530"}},
      {"no method and no path", [](RequestState& s) { s.head.Method.clear(); s.head.Path.clear(); s.answer.status = StatusFromText("400 Bad Request"); }, {"17", "192.168.1.5:50112", "---", "---", "400 Bad Request", "530"}},
      {"long values are not cut", [](RequestState& s) { s.head.Path = "/" + std::string(300, 'p'); }, {"17", "192.168.1.5:50112", "GET", "/" + std::string(300, 'p'), "200 OK", "530"}},
      {"FF inside a field cannot shift the columns", [](RequestState& s) { s.head.Method = "G\xFF" "T"; s.client.forwarded_for = "\xFF"; }, {"17", "192.168.1.5:50112 (?)", "G?T", "/index.html", "200 OK", "530"}},
      {"chinese path stays GB18030", [](RequestState& s) { s.head.Path = "/\xd6\xd0\xce\xc4.html"; }, {"17", "192.168.1.5:50112", "GET", "/\xd6\xd0\xce\xc4.html", "200 OK", "530"}},
  };
  // clang-format on
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestState state = ExampleRequest();
    c.change(state);
    std::string entry = BuildRequestListEntry(state);
    EXPECT_EQ(entry, Entry(c.fields));
    EXPECT_EQ(SplitRequestListEntry(entry), c.fields);
  }
}

TEST(RequestListEntryTest, SplitsAtEveryFF) {
  EXPECT_TRUE(SplitRequestListEntry("").empty());
  EXPECT_EQ(SplitRequestListEntry("17"), std::vector<std::string>{"17"});
  EXPECT_EQ(SplitRequestListEntry("\xFF"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(SplitRequestListEntry("a\xFF\xFF"
                                  "b"),
            (std::vector<std::string>{"a", "", "b"}));
}

class RequestListQueueTest : public ::testing::Test {
 protected:
  // Queues the example request with `ray`.
  void Answer(int ray) {
    RequestState state = ExampleRequest();
    state.client.ray = ray;
    queue_.Queue(state);
  }
  // The Rays of the entries taken.
  std::vector<std::string> TakeRays() {
    std::vector<std::string> rays;
    for (const std::string& entry : queue_.Take()) rays.push_back(SplitRequestListEntry(entry)[0]);
    return rays;
  }

  RequestListQueue queue_;
};

TEST_F(RequestListQueueTest, QueuesOnlyWhileTheWindowIsVisibleAndTheHistoryOn) {
  EXPECT_TRUE(queue_.HistoryOn());
  EXPECT_FALSE(queue_.WindowVisible());
  Answer(1);  // hidden: an automatic instance queues nothing at all
  queue_.SetWindowVisible(true);
  Answer(2);
  queue_.SetHistoryOn(false);
  Answer(3);
  queue_.SetHistoryOn(true);
  Answer(4);
  queue_.SetWindowVisible(false);
  Answer(5);
  EXPECT_EQ(TakeRays(), (std::vector<std::string>{"2", "4"}));
}

TEST_F(RequestListQueueTest, TakeEmptiesTheQueueInAnsweredOrder) {
  queue_.SetWindowVisible(true);
  for (int ray : {1, 2, 3}) Answer(ray);
  EXPECT_EQ(TakeRays(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(queue_.Take().empty());
  Answer(4);
  EXPECT_EQ(TakeRays(), std::vector<std::string>{"4"});
}

TEST_F(RequestListQueueTest, ClosedQueueTakesAndHandsOutNothing) {
  queue_.SetWindowVisible(true);
  Answer(1);
  queue_.Close();
  Answer(2);
  EXPECT_TRUE(queue_.Take().empty());
}

TEST_F(RequestListQueueTest, ManyThreadsQueueWhileTheWindowTakes) {
  queue_.SetWindowVisible(true);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) Answer(1);
    });
  std::size_t taken = 0;
  while (taken < kThreads * kEach) taken += queue_.Take().size();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(taken, static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zelmor
