/*
 * ServerWindow is driven here against FakeHost, whose request-list queue is real, and FakePorts,
 * which give scripted answers, a fixed clock at 05:09:00 and a list of addresses. The fixture
 * attaches a recording listener to the rows and then opens the window, so every test starts
 * visible, with the history on and a countdown at 10. Requests enter through host_.Answer, which
 * queues an entry only while the queue has been told the window is visible and the history is on.
 * DrainRequestList then moves the queued entries into the rows, and the listener's events show
 * which insertions and removals the list view would hear of.
 */
#include "website/window/server_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "website/window/test_window_fakes.h"
#include "website/window/texts.h"

namespace zelmor::window {
namespace {

using platform::MessageAnswer;

// Records what the list view would be told.
class RecordingListener : public RequestRows::Listener {
 public:
  // Each insertion is logged as "insert first+count"; AfterInsert adds nothing, so one drain gives
  // exactly one event.
  void BeforeInsert(std::size_t first, std::size_t count) override {
    events.push_back("insert " + std::to_string(first) + "+" + std::to_string(count));
  }
  void AfterInsert() override {}
  // Removals are logged the same way, and the tests compare whole sequences, so the order of
  // removals counts.
  void BeforeRemove(std::size_t first, std::size_t count) override {
    events.push_back("remove " + std::to_string(first) + "+" + std::to_string(count));
  }
  void AfterRemove() override {}
  std::vector<std::string> events;
};

class ServerWindowTest : public ::testing::Test {
 protected:
  // The listener must be attached before any drain, and Open runs here so every test begins from
  // the start-up state of an instance started by hand.
  ServerWindowTest() {
    window_.rows().SetListener(&listener_);
    window_.Open();
  }

  // The path column of every row, top to bottom.
  std::vector<std::string> Paths() const {
    // Cell 4 of a row is the requested path, as RowHoldsTheTimeOfTheDrainAndTheEntry shows.
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < window_.rows().size(); ++i)
      paths.push_back(window_.rows()[i].cells[4]);
    return paths;
  }

  // Answers one request per path, in order, then drains.
  void AnswerAndDrain(const std::vector<std::string>& paths) {
    // Every answer uses ray 17, so only the path tells the rows apart, and all of them arrive in a
    // single drain.
    for (const std::string& path : paths) host_.Answer(17, path);
    window_.DrainRequestList();
  }

  testing::FakeHost host_;
  testing::FakePorts ports_;
  RecordingListener listener_;
  // The caption ends in "(Port 8080)", which the countdown caption repeats; "/srv/Pool/1" is the
  // folder that a double click opens Customers/<ray> under.
  ServerWindow window_{ServerWindowStart{"Website - /srv/site (Port 8080)", "/srv/Pool/1", ""},
                       host_, ports_.Ports()};
};

// ---------------------------------------------------------------- opening

TEST_F(ServerWindowTest, OpensVisibleWithTheCountdownAndTheHistoryOn) {
  EXPECT_EQ(window_.caption(), "Website - /srv/site (Port 8080)");
  EXPECT_TRUE(window_.visible());
  EXPECT_TRUE(window_.history_on());
  EXPECT_TRUE(window_.clear_cache_enabled());
  // Open already fills the address box with the first entry of the fake's list, whose loopback
  // address comes last.
  EXPECT_EQ(window_.address(), "192.168.1.5");
  ASSERT_NE(window_.countdown(), nullptr);
  EXPECT_EQ(window_.countdown()->caption(),
            std::string(text::kCountdownCaption) + " (Port 8080)");  // 隐藏程序 (Port 8080)
  EXPECT_EQ(window_.countdown()->label(), "10");
  // The window reports its visibility and history state through the host to the queue, and those
  // two flags decide whether answers are queued.
  EXPECT_TRUE(host_.queue.WindowVisible());
  EXPECT_TRUE(host_.queue.HistoryOn());
}

TEST_F(ServerWindowTest, AddressBoxFollowsTheMachine) {
  ports_.addresses = {"10.1.2.3", "127.0.0.1"};
  window_.RefreshAddress();
  EXPECT_EQ(window_.address(), "10.1.2.3");
  // With no addresses the box becomes empty; it does not keep its old value.
  ports_.addresses.clear();
  window_.RefreshAddress();
  EXPECT_EQ(window_.address(), "");
}

// ---------------------------------------------------------------- countdown

TEST_F(ServerWindowTest, CountdownCountsNineToOneThenSendsTheWindowAway) {
  // One row is drained first so the last tick can be seen clearing it.
  AnswerAndDrain({"/a"});
  // Open shows 10, and each tick lowers the number by one, so nine ticks show 9 down to 1 while
  // the window stays visible.
  for (int shown = 9; shown >= 1; --shown) {
    window_.CountdownTick();
    ASSERT_NE(window_.countdown(), nullptr);
    EXPECT_EQ(window_.countdown()->label(), std::to_string(shown));
    EXPECT_TRUE(window_.visible());
  }
  // The tenth tick closes the countdown, hides the window, turns the history off and empties the
  // rows, unlike "hide now".
  window_.CountdownTick();
  EXPECT_EQ(window_.countdown(), nullptr);
  EXPECT_FALSE(window_.visible());
  EXPECT_FALSE(window_.history_on());
  EXPECT_TRUE(window_.rows().empty());
  EXPECT_FALSE(host_.queue.WindowVisible());
  EXPECT_FALSE(host_.queue.HistoryOn());
  // From then on the queue accepts nothing.
  host_.Answer(18, "/b");
  EXPECT_TRUE(host_.queue.Take().empty());
}

// Hiding at once keeps the history checked and the rows, but the queue still refuses entries
// because the window is hidden.
TEST_F(ServerWindowTest, HideNowKeepsTheHistoryCheckedAndTheRows) {
  AnswerAndDrain({"/a"});
  window_.CountdownTick();
  window_.CountdownHide();
  EXPECT_EQ(window_.countdown(), nullptr);
  EXPECT_FALSE(window_.visible());
  EXPECT_TRUE(window_.history_on());
  EXPECT_EQ(Paths(), std::vector<std::string>{"/a"});
  // Hidden: nothing is queued any more.
  host_.Answer(18, "/b");
  EXPECT_TRUE(host_.queue.Take().empty());
}

TEST_F(ServerWindowTest, CancelKeepsTheWindowAndItsHistory) {
  window_.CountdownTick();
  window_.CountdownCancel();
  EXPECT_EQ(window_.countdown(), nullptr);
  EXPECT_TRUE(window_.visible());
  AnswerAndDrain({"/a"});
  EXPECT_EQ(Paths(), std::vector<std::string>{"/a"});
  // After a cancel the countdown is gone, so a tick cannot hide the window.
  window_.CountdownTick();  // the closed countdown no longer counts
  EXPECT_TRUE(window_.visible());
}

// Two ticks leave 8 on show; GoToBackground restarts at 10 whether the countdown is open or
// already cancelled.
TEST_F(ServerWindowTest, GoingToTheBackgroundAgainStartsAtTen) {
  window_.CountdownTick();
  window_.CountdownTick();
  window_.GoToBackground();
  EXPECT_EQ(window_.countdown()->label(), "10");
  window_.CountdownCancel();
  window_.GoToBackground();
  ASSERT_NE(window_.countdown(), nullptr);
  EXPECT_EQ(window_.countdown()->label(), "10");
}

// ---------------------------------------------------------------- request list

TEST_F(ServerWindowTest, EachDrainPutsItsRowsOnTopInTheOrderAnswered) {
  AnswerAndDrain({"/A", "/B", "/C"});
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/A", "/B", "/C"}));
  AnswerAndDrain({"/D", "/E"});
  // An empty drain inserts nothing and produces no event.
  AnswerAndDrain({});
  AnswerAndDrain({"/F"});
  // Each batch keeps its answer order and goes above the older rows: A,B,C, then D,E,A,B,C, then
  // F,D,E,A,B,C.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/F", "/D", "/E", "/A", "/B", "/C"}));
  // One insertion per drain that had rows.
  EXPECT_EQ(listener_.events, (std::vector<std::string>{"insert 0+3", "insert 0+2", "insert 0+1"}));
}

TEST_F(ServerWindowTest, RowHoldsTheTimeOfTheDrainAndTheEntry) {
  host_.Answer(17, "/index.html");
  ports_.now.second = 42;
  window_.DrainRequestList();
  ASSERT_EQ(window_.rows().size(), 1u);
  EXPECT_EQ(
      window_.rows()[0],
      (RequestRow{{"05:09:42", "17", "127.0.0.1:40017", "GET", "/index.html", "200 OK", "17"}}));
}

TEST_F(ServerWindowTest, HistoryOffQueuesNothingAndOnAgainShowsOnlyLaterRequests) {
  AnswerAndDrain({"/a"});
  window_.ToggleHistory();
  EXPECT_FALSE(window_.history_on());
  AnswerAndDrain({"/b"});
  EXPECT_EQ(Paths(), std::vector<std::string>{"/a"});  // the rows stay
  // "/b" was answered while the history was off, so it never appears; only "/c" goes on top of the
  // row that stayed.
  window_.ToggleHistory();
  AnswerAndDrain({"/c"});
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/c", "/a"}));
}

// "/late" was queued while the window was visible; hiding and then draining takes it from the
// queue and discards it.
TEST_F(ServerWindowTest, EntriesQueuedBeforeTheWindowHidesAreDroppedAtTheDrain) {
  host_.Answer(17, "/late");
  window_.CountdownHide();
  window_.DrainRequestList();
  EXPECT_TRUE(window_.rows().empty());
  EXPECT_TRUE(host_.queue.Take().empty());
}

struct DeleteCase {
  std::string name;
  std::vector<int> selected;
  std::vector<std::string> left;
  std::vector<std::string> events;  // removals the list view hears of
};

// The cases trace the rules: {1,3} removes 3 before 1 so the first removal does not shift the
// second index; {4,0,4} removes 4 once and then 0; an empty selection or index 7, past the end of
// five rows, removes nothing.
TEST_F(ServerWindowTest, DeleteSelectedRemovesFromTheLastSelectedUp) {
  // clang-format off
  const std::vector<DeleteCase> cases = {
      {"two rows", {1, 3}, {"/0", "/2", "/4"}, {"remove 3+1", "remove 1+1"}},
      {"unsorted with a repeat", {4, 0, 4}, {"/1", "/2", "/3"}, {"remove 4+1", "remove 0+1"}},
      {"no selection", {}, {"/0", "/1", "/2", "/3", "/4"}, {}},
      {"past the end", {7}, {"/0", "/1", "/2", "/3", "/4"}, {}},
  };
  // clang-format on
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the five rows /0 to /4 with no events logged.
    window_.DeleteAllRows();
    AnswerAndDrain({"/0", "/1", "/2", "/3", "/4"});
    listener_.events.clear();
    window_.DeleteSelectedRows(c.selected);
    EXPECT_EQ(Paths(), c.left);
    EXPECT_EQ(listener_.events, c.events);
  }
}

TEST_F(ServerWindowTest, DeleteAllEmptiesTheListWithoutAsking) {
  // An empty list produces no event; a list of two rows gives one removal covering 0+2, and no
  // question is asked.
  window_.DeleteAllRows();  // empty: nothing
  EXPECT_TRUE(listener_.events.empty());
  AnswerAndDrain({"/a", "/b"});
  window_.DeleteAllRows();
  EXPECT_TRUE(window_.rows().empty());
  EXPECT_EQ(listener_.events.back(), "remove 0+2");
  EXPECT_TRUE(ports_.asked.empty());
}

TEST_F(ServerWindowTest, DoubleClickOpensTheSpoolFolderOfTheRowsRay) {
  // Row -1 and row 2, one past the two rows, open nothing; rows 0 and 1 open the instance folder
  // plus Customers/<ray> in row order.
  window_.OpenRow(-1);
  EXPECT_TRUE(ports_.opened.empty());
  host_.Answer(17, "/a");
  host_.Answer(3, "/b");
  window_.DrainRequestList();
  window_.OpenRow(0);
  window_.OpenRow(1);
  window_.OpenRow(2);
  EXPECT_EQ(ports_.opened,
            (std::vector<std::string>{"/srv/Pool/1/Customers/17", "/srv/Pool/1/Customers/3"}));
}

// ---------------------------------------------------------------- clients

TEST_F(ServerWindowTest, DisconnectSelectedClosesThatLinesClient) {
  host_.client_lines = {"127.0.0.1:40001", "[Offline] 127.0.0.1:40002", "127.0.0.1:40003"};
  window_.RefreshClients();
  EXPECT_EQ(window_.client_lines(), host_.client_lines);
  window_.DisconnectSelected(-1);
  window_.DisconnectSelected(3);
  EXPECT_TRUE(host_.disconnected.empty());
  window_.DisconnectSelected(2);
  // The selected line's text is passed as it stands, even the offline line's; -1 and 3, past the
  // end, disconnect nothing.
  window_.DisconnectSelected(1);  // the offline line's text names no connection
  EXPECT_EQ(host_.disconnected,
            (std::vector<std::string>{"127.0.0.1:40003", "[Offline] 127.0.0.1:40002"}));
}

TEST_F(ServerWindowTest, DisconnectAllAsksThenClosesFromTheLastLineUp) {
  window_.DisconnectAll();  // empty list: no question
  EXPECT_TRUE(ports_.asked.empty());

  host_.client_lines = {"127.0.0.1:40001", "127.0.0.1:40002"};
  window_.RefreshClients();
  // "No" gives exactly one question, a yes/no box with a question icon and "yes" as its default,
  // and closes nothing.
  ports_.answer = MessageAnswer::kNo;
  window_.DisconnectAll();
  ASSERT_EQ(ports_.asked.size(), 1u);
  EXPECT_EQ(ports_.asked[0],
            (platform::MessageRequest{.title = std::string(text::kDisconnectAllTitle),
                                      .text = std::string(text::kDisconnectAllQuestion),
                                      .icon = platform::MessageIcon::kQuestion,
                                      .buttons = platform::MessageButtons::kYesNo,
                                      .default_answer = MessageAnswer::kYes}));
  EXPECT_TRUE(host_.disconnected.empty());

  // "Yes" disconnects from the last line up: 40002, then 40001.
  ports_.answer = MessageAnswer::kYes;
  window_.DisconnectAll();
  EXPECT_EQ(host_.disconnected, (std::vector<std::string>{"127.0.0.1:40002", "127.0.0.1:40001"}));
}

// ---------------------------------------------------------------- cache, close

TEST_F(ServerWindowTest, ClearRequestCacheAsksAndHoldsTheMenuItemWhileItsWindowIsOpen) {
  // Cancel on the warning creates no clearing and leaves the menu item enabled.
  ports_.answer = MessageAnswer::kCancel;
  window_.ClearRequestCache();
  ASSERT_EQ(ports_.asked.size(), 1u);
  EXPECT_EQ(ports_.asked[0],
            (platform::MessageRequest{.title = "",
                                      .text = std::string(text::kClearCacheWarning),
                                      .icon = platform::MessageIcon::kWarning,
                                      .buttons = platform::MessageButtons::kOkCancel,
                                      .default_answer = MessageAnswer::kOk}));
  EXPECT_EQ(window_.clearing(), nullptr);
  EXPECT_TRUE(window_.clear_cache_enabled());

  ports_.answer = MessageAnswer::kOk;
  window_.ClearRequestCache();
  ASSERT_NE(window_.clearing(), nullptr);
  EXPECT_FALSE(window_.clear_cache_enabled());
  // While the item is disabled a further call asks nothing, so the count stays at two.
  window_.ClearRequestCache();  // disabled: no second question
  EXPECT_EQ(ports_.asked.size(), 2u);

  // Closing the clearing window drops the clearing and enables the item again.
  window_.ClearingClosed();
  EXPECT_EQ(window_.clearing(), nullptr);
  EXPECT_TRUE(window_.clear_cache_enabled());
}

TEST_F(ServerWindowTest, ClosingAsksTheServerForTheClosingSequence) {
  // Closing hands the closing sequence to the host exactly once and also hides the window, and the
  // queue hears of it.
  window_.Close();
  EXPECT_EQ(host_.close_requests, 1);
  EXPECT_FALSE(window_.visible());
  EXPECT_FALSE(host_.queue.WindowVisible());
}

}  // namespace
}  // namespace zelmor::window
