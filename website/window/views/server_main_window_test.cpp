/*
 * Tests the main window against fake host and port objects: a FakeHost queue fed by Answer, its
 * client lines and recorded disconnects, and FakePorts that record opened folders and give canned
 * message-box answers. Each test builds a fresh window from the fixture, opens it, and drives it
 * either through its accessors and actions or by calling the timer ticks directly. Driving the
 * ticks by hand keeps row arrival and the countdown deterministic. The tests check the widget
 * geometry, texts and menus, the countdown and clearing dialogs, the history and server menus,
 * double-click and the close sequence.
 */
#include "website/window/views/server_main_window.h"

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QHeaderView>
#include <QMenuBar>
#include <QTest>
#include <functional>

#include "common/directory_tree.h"
#include "platform/files/files.h"
#include "platform/qt/test_application.h"
#include "platform/qt/test_screenshot.h"
#include "tests/support/temp_dir.h"
#include "website/window/test_window_fakes.h"

namespace zelmor::window::views {
namespace {

using platform::MessageAnswer;
using platform::qt::ProcessEventsUntil;
using platform::qt::TestScreenshot;

// The expected strings in the tests are UTF-8 literals, so they are converted explicitly rather
// than through the locale.
QString Utf8(const char* text) { return QString::fromUtf8(text); }

// The texts of a menu's items, "-" for a separator.
std::vector<QString> ItemTexts(QMenu* menu) {
  // Used to compare whole menus at once, separators included, so an added, missing or reordered
  // item fails the test.
  std::vector<QString> texts;
  for (QAction* action : menu->actions())
    texts.push_back(action->isSeparator() ? QStringLiteral("-") : action->text());
  return texts;
}

class ServerMainWindowTest : public ::testing::Test {
 protected:
  // The client lines are set before the window exists, so the first Refresh inside Open fills the
  // client list with all three lines.
  ServerMainWindowTest() {
    platform::qt::TestApplication();
    host_.client_lines = {"127.0.0.1:40001", "[Offline] 127.0.0.1:40002", "10.0.0.9:51515"};
    view_ = std::make_unique<ServerMainWindow>(window_);
    view_->Open();
    // Lets queued Qt events settle, so the window and countdown dialog are visible before each
    // test starts.
    QApplication::processEvents();
  }

  // A request answered and shown at the next drain, as the server does it.
  void Answer(int ray, const std::string& path, const std::string& forwarded = "") {
    RequestState state;
    state.client.ray = ray;
    state.client.address = "127.0.0.1:" + std::to_string(40000 + ray);
    state.client.forwarded_for = forwarded;
    state.head.Method = "GET";
    state.head.Path = path;
    state.head.Query = "x=1";
    state.answer.status.text = "200 OK";
    state.ticks.arrival = 100;
    state.ticks.after_send = 112;
    // Queued only; the row appears when the test calls DrainTick.
    host_.queue.Queue(state);
  }

  QString Cell(int row, int column) const {
    QAbstractItemModel* model = view_->request_list()->model();
    return model->data(model->index(row, column)).toString();
  }

  void SelectRows(const std::vector<int>& rows) {
    QItemSelectionModel* selection = view_->request_list()->selectionModel();
    selection->clearSelection();
    // Selects whole rows through the selection model, matching what SelectedRows reads back.
    for (int row : rows)
      selection->select(view_->request_list()->model()->index(row, 0),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }

  zelmor::testing::TempDir dir_;
  testing::FakeHost host_;
  testing::FakePorts ports_;
  // The title given here is the one the window must show unchanged.
  ServerWindow window_{ServerWindowStart{"Website - /srv/site (Port 8080)", dir_.path(), ""}, host_,
                       ports_.Ports()};
  std::unique_ptr<ServerMainWindow> view_;
};

TEST_F(ServerMainWindowTest, ShowsTheWindowAsDesigned) {
  EXPECT_TRUE(view_->isVisible());
  EXPECT_EQ(view_->windowTitle(), Utf8("Website - /srv/site (Port 8080)"));
  EXPECT_EQ(view_->centralWidget()->size(), QSize(800, 296));

  std::vector<QString> groups;
  // Each group is reduced to one string of title, position and size, so a single comparison checks
  // both text and layout.
  for (QGroupBox* group : view_->centralWidget()->findChildren<QGroupBox*>())
    groups.push_back(group->title() + " " + QString::number(group->geometry().x()) + "," +
                     QString::number(group->geometry().y()) + " " +
                     QString::number(group->width()) + "x" + QString::number(group->height()));
  EXPECT_EQ(groups,
            (std::vector<QString>{Utf8("本机IP 0,0 152x40"), Utf8("连接中的IP 0,40 152x256"),
                                  Utf8("历史记录 152,0 648x296")}));
  EXPECT_EQ(view_->address_box()->geometry(), QRect(8, 16, 136, 20));
  // The address comes from the fake ports' local addresses.
  EXPECT_EQ(view_->address_box()->text(), Utf8("192.168.1.5"));
  EXPECT_EQ(view_->client_list()->geometry(), QRect(8, 16, 136, 232));
  ASSERT_EQ(view_->client_list()->count(), 3);
  EXPECT_EQ(view_->client_list()->item(1)->text(), Utf8("[Offline] 127.0.0.1:40002"));
  EXPECT_EQ(view_->request_list()->geometry(), QRect(8, 16, 632, 272));

  // clang-format off
  const std::vector<std::pair<QString, int>> columns = {
      {Utf8("时间"), 60}, {Utf8("通道"), 40}, {Utf8("IP"), 140}, {Utf8("谓词"), 50},
      {Utf8("请求资源"), 185}, {Utf8("状态码"), 70}, {Utf8("总耗时"), 60}};
  // clang-format on
  QAbstractItemModel* model = view_->request_list()->model();
  ASSERT_EQ(model->columnCount(), 7);
  // Checks both the header titles from the model and the widths the window set, column by column.
  for (int c = 0; c < 7; ++c) {
    EXPECT_EQ(model->headerData(c, Qt::Horizontal).toString(), columns[c].first);
    EXPECT_EQ(view_->request_list()->columnWidth(c), columns[c].second);
  }

  std::vector<QMenu*> menus;
  for (QAction* action : view_->menuBar()->actions()) menus.push_back(action->menu());
  std::vector<QString> titles;
  for (QMenu* menu : menus) titles.push_back(menu->title());
  EXPECT_EQ(titles, (std::vector<QString>{Utf8("&S.服务器"), Utf8("&H.历史记录"), Utf8("&W.窗口"),
                                          Utf8("&S.设置")}));
  EXPECT_EQ(ItemTexts(menus[0]),
            (std::vector<QString>{Utf8("&C.断开选中IP"), Utf8("&A.断开所有IP")}));
  EXPECT_EQ(ItemTexts(menus[1]),
            (std::vector<QString>{Utf8("&S.启用历史记录"), Utf8("-"), Utf8("&D.删除选中记录"),
                                  Utf8("&A.删除全部记录")}));
  EXPECT_EQ(ItemTexts(menus[2]), std::vector<QString>{Utf8("&H.转入后台运行")});
  EXPECT_EQ(ItemTexts(menus[3]), std::vector<QString>{Utf8("&D.清空请求缓存")});
  EXPECT_TRUE(view_->history_item()->isCheckable());
  EXPECT_TRUE(view_->history_item()->isChecked());
  EXPECT_TRUE(view_->clear_cache_item()->isEnabled());

  // A few rows, as an operator sees them.
  Answer(17, "/index.html", "10.0.0.7");
  Answer(18, "/\xd6\xd0\xce\xc4/a.html");  // "/中文/a.html"
  Answer(19, "/api/time");
  // One drain turns all three queued answers into rows, in queue order.
  view_->DrainTick();
  ASSERT_EQ(model->rowCount(), 3);
  EXPECT_EQ(Cell(0, 0), Utf8("05:09:00"));
  EXPECT_EQ(Cell(0, 1), Utf8("17"));
  // A forwarded-for address is shown in parentheses after the client's own address.
  EXPECT_EQ(Cell(0, 2), Utf8("127.0.0.1:40017 (10.0.0.7)"));
  EXPECT_EQ(Cell(0, 4), Utf8("/index.html"));
  EXPECT_EQ(Cell(1, 4), Utf8("/中文/a.html"));
  // Total time is after_send minus arrival: 112 - 100 = 12.
  EXPECT_EQ(Cell(2, 6), Utf8("12"));
  EXPECT_FALSE(TestScreenshot(view_.get(), "server_window").empty());
}

TEST_F(ServerMainWindowTest, CountdownWindowCountsDownAndSendsTheWindowAway) {
  CountdownDialog* countdown = view_->countdown_dialog();
  ASSERT_NE(countdown, nullptr);
  EXPECT_TRUE(countdown->isVisible());
  EXPECT_EQ(countdown->windowTitle(), Utf8("隐藏程序 (Port 8080)"));
  EXPECT_EQ(countdown->size(), QSize(360, 96));
  EXPECT_EQ(countdown->message()->text(),
            Utf8("ZELMOR 将在数秒后转入后台运行。您可以取消或者立刻隐藏。"));
  EXPECT_EQ(countdown->message()->geometry(), QRect(0, 0, 360, 24));
  EXPECT_LE(countdown->message()->sizeHint().width(), 360) << "the message is not cut";
  EXPECT_EQ(countdown->seconds()->geometry(), QRect(0, 24, 360, 40));
  // The countdown starts at 10 and each tick lowers it by one.
  EXPECT_EQ(countdown->seconds()->text(), Utf8("10"));
  EXPECT_EQ(countdown->seconds()->font().families().front(), Utf8("Verdana"));
  EXPECT_EQ(countdown->hide_button()->geometry(), QRect(232, 64, 80, 32));
  EXPECT_EQ(countdown->hide_button()->text(), Utf8("&H.隐藏"));
  EXPECT_EQ(countdown->cancel_button()->geometry(), QRect(40, 64, 80, 32));
  EXPECT_EQ(countdown->cancel_button()->text(), Utf8("&C.取消"));
  EXPECT_FALSE(TestScreenshot(countdown, "countdown_window").empty());

  Answer(17, "/a");
  view_->DrainTick();
  // Ticks 1 to 9 show 9 down to 1 with the dialog still up; the tenth tick ends the countdown.
  for (int shown = 9; shown >= 1; --shown) {
    view_->CountdownTick();
    ASSERT_TRUE(countdown->isVisible());
    EXPECT_EQ(countdown->seconds()->text(), QString::number(shown));
  }
  view_->CountdownTick();
  // Once the countdown runs out, the window goes to the background: hidden, no dialog, history
  // switched off and the drained row cleared.
  EXPECT_FALSE(view_->isVisible());
  EXPECT_EQ(view_->countdown_dialog(), nullptr);
  EXPECT_FALSE(view_->history_item()->isChecked());
  EXPECT_EQ(view_->request_list()->model()->rowCount(), 0);
}

TEST_F(ServerMainWindowTest, CountdownButtonsHideOrKeepTheWindow) {
  // Cancel ends the countdown and the window stays visible.
  QTest::mouseClick(view_->countdown_dialog()->cancel_button(), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(view_->countdown_dialog(), nullptr);
  EXPECT_TRUE(view_->isVisible());

  // Going to the background again opens a new countdown that starts over at 10.
  view_->background_item()->trigger();
  ASSERT_NE(view_->countdown_dialog(), nullptr);
  EXPECT_EQ(view_->countdown_dialog()->seconds()->text(), Utf8("10"));
  QTest::mouseClick(view_->countdown_dialog()->hide_button(), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(view_->isVisible());
  EXPECT_EQ(view_->countdown_dialog(), nullptr);
  // Hiding by the button, unlike the countdown running out, leaves the history switched on.
  EXPECT_TRUE(view_->history_item()->isChecked());
}

TEST_F(ServerMainWindowTest, HistoryMenuDeletesRowsAndTogglesTheHistory) {
  for (int ray = 1; ray <= 4; ++ray) Answer(ray, "/" + std::to_string(ray));
  view_->DrainTick();
  // Rows 0 and 2 hold /1 and /3; deleting them leaves /2 and /4 in order.
  SelectRows({0, 2});
  view_->delete_selected_item()->trigger();
  QAbstractItemModel* model = view_->request_list()->model();
  ASSERT_EQ(model->rowCount(), 2);
  EXPECT_EQ(Cell(0, 4), Utf8("/2"));
  EXPECT_EQ(Cell(1, 4), Utf8("/4"));

  view_->history_item()->trigger();
  EXPECT_FALSE(view_->history_item()->isChecked());
  EXPECT_FALSE(host_.queue.HistoryOn());
  Answer(5, "/5");
  // With history off the drain adds nothing, so the fifth answer never becomes a row.
  view_->DrainTick();
  EXPECT_EQ(model->rowCount(), 2);

  view_->delete_all_item()->trigger();
  EXPECT_EQ(model->rowCount(), 0);
}

TEST_F(ServerMainWindowTest, DoubleClickOpensTheRowsSpoolFolder) {
  Answer(17, "/a");
  view_->DrainTick();
  QTreeView* list = view_->request_list();
  QRect cell = list->visualRect(list->model()->index(0, 1));
  // The single click selects the row first, so the double-click handler finds row 0 in the
  // selection.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, cell.center());
  // The opened folder is the ray's spool folder under Customers, here 17.
  EXPECT_EQ(ports_.opened, std::vector<std::string>{dir_.path() + "/Customers/17"});
}

TEST_F(ServerMainWindowTest, ServerMenuDisconnectsClients) {
  // With no client selected the line index is -1 and nothing is disconnected.
  view_->disconnect_selected_item()->trigger();  // nothing selected
  EXPECT_TRUE(host_.disconnected.empty());
  view_->client_list()->setCurrentRow(2);
  view_->disconnect_selected_item()->trigger();
  EXPECT_EQ(host_.disconnected, std::vector<std::string>{"10.0.0.9:51515"});

  host_.disconnected.clear();
  ports_.answer = MessageAnswer::kYes;
  // The kYes answer confirms the disconnect-all prompt; the lines are expected last to first.
  view_->disconnect_all_item()->trigger();
  EXPECT_EQ(
      host_.disconnected,
      (std::vector<std::string>{"10.0.0.9:51515", "[Offline] 127.0.0.1:40002", "127.0.0.1:40001"}));
}

TEST_F(ServerMainWindowTest, ClearingWindowRunsWhileTheMenuItemWaits) {
  for (int ray = 1; ray <= 3; ++ray) {
    std::string folder = dir_.path() + "/Customers/" + std::to_string(ray);
    EnsureDirectoryTree(folder);
    // Three folders with 1000 + 600 bytes each give the 4800 bytes freed, shown rounded as 5 KB.
    platform::WriteFile(folder + "/Data.1.tmp", std::string(1000, 'x'));
    platform::WriteFile(folder + "/Body.tmp", std::string(600, 'y'));
  }
  // kOk answers the confirmation before clearing starts.
  ports_.answer = MessageAnswer::kOk;
  view_->clear_cache_item()->trigger();
  ClearingDialog* clearing = view_->clearing_dialog();
  ASSERT_NE(clearing, nullptr);
  // The menu item stays disabled for as long as the clearing dialog is open.
  EXPECT_FALSE(view_->clear_cache_item()->isEnabled());
  EXPECT_TRUE(clearing->isVisible());
  EXPECT_EQ(clearing->windowTitle(), Utf8("清空请求缓存"));
  EXPECT_EQ(clearing->size(), QSize(360, 120));
  ASSERT_TRUE(
      ProcessEventsUntil([clearing] { return clearing->button()->text() == Utf8("关闭"); }));
  EXPECT_EQ(clearing->phase()->text(), Utf8("缓存清空完成。"));
  EXPECT_EQ(clearing->counts()->text(), Utf8("9 / 9 (100 %)"));
  EXPECT_EQ(clearing->freed()->text(), Utf8("5 KB (4800 B)"));
  // 10000 is the full progress scale, as the dialog's maximum below confirms.
  EXPECT_EQ(clearing->progress()->value(), 10000);
  EXPECT_FALSE(TestScreenshot(clearing, "clearing_window_done").empty());

  QTest::mouseClick(clearing->button(), Qt::LeftButton);
  QApplication::processEvents();
  // Closing the dialog clears the window's pointer and enables the menu item again.
  EXPECT_EQ(view_->clearing_dialog(), nullptr);
  EXPECT_TRUE(view_->clear_cache_item()->isEnabled());
  // The Customers folder itself survives; only its contents are removed.
  EXPECT_TRUE(platform::IsDirectory(dir_.path() + "/Customers"));
  EXPECT_FALSE(platform::PathExists(dir_.path() + "/Customers/1"));
}

TEST_F(ServerMainWindowTest, ClearingWindowMidRunShowsItsLines) {
  // Built standalone with no close callback, so only the dialog's own rendering is tested.
  ClearingDialog dialog(view_.get(), nullptr);
  EXPECT_EQ(dialog.phase()->text(), Utf8("缓存清空即将开始 .."));
  EXPECT_EQ(dialog.freed()->text(), Utf8("0 KB"));
  EXPECT_EQ(dialog.button()->text(), Utf8("&C.取消"));
  EXPECT_EQ(dialog.progress()->maximum(), 10000);

  ClearingState state = OpeningClearingState();
  state.phase = "\xd5\xfd\xd4\xda\xc7\xe5\xbf\xd5\xbb\xba\xb4\xe6 ..";  // "正在清空缓存 .."
  state.counts = "6 / 9 (67 %)";
  state.path = "/srv/monitor/Pool/1/Customers/3/Data.20240307050900.tmp";
  state.freed = "2 KB";
  // 6 of 9 on the 10000 scale rounds to 6667, matching the counts line.
  state.position = 6667;
  dialog.Show(state);
  dialog.show();
  QApplication::processEvents();
  EXPECT_EQ(dialog.phase()->geometry(), QRect(0, 0, 312, 24));
  EXPECT_EQ(dialog.button()->geometry(), QRect(312, 0, 48, 24));
  EXPECT_EQ(dialog.progress()->geometry(), QRect(0, 24, 360, 24));
  EXPECT_EQ(dialog.counts()->geometry(), QRect(0, 48, 360, 24));
  EXPECT_EQ(dialog.path()->geometry(), QRect(0, 72, 360, 24));
  EXPECT_EQ(dialog.freed()->geometry(), QRect(0, 96, 360, 24));
  EXPECT_EQ(dialog.counts()->text(), Utf8("6 / 9 (67 %)"));
  EXPECT_EQ(dialog.progress()->value(), 6667);
  // The button's caption fits its 48 pixels.
  EXPECT_LE(dialog.button()->fontMetrics().horizontalAdvance(Utf8("C.取消")), 48);
  EXPECT_FALSE(TestScreenshot(&dialog, "clearing_window").empty());
}

TEST_F(ServerMainWindowTest, ClosingStopsTheDrainAndAsksForTheClosingSequence) {
  // close runs closeEvent synchronously, so the effects can be checked immediately.
  view_->close();
  // Exactly one close request reaches the host.
  EXPECT_EQ(host_.close_requests, 1);
  EXPECT_EQ(view_->drain_timer().Interval(), 0);
  EXPECT_FALSE(view_->isVisible());
  EXPECT_EQ(view_->countdown_dialog(), nullptr);
}

}  // namespace
}  // namespace zelmor::window::views
