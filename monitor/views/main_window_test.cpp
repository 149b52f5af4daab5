#include "monitor/views/main_window.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>

#include "monitor/texts.h"
#include "monitor/views/test_window_fixture.h"
#include "platform/qt/qt_message_box.h"
#include "platform/qt/qt_text.h"

namespace zelmor::monitor::views {
namespace {

using platform::qt::ToQString;

const std::string kRegistry =
    "[List]\r\nRun=WEBSRV01,SHOP,DOCS\r\n"
    "[WEBSRV01]\r\nName=\"\xd6\xf7\xd5\xbe\"\r\nPort=8080\r\nSource=\"/tmp\"\r\nAutoRun=1\r\n"
    "[SHOP]\r\nName=\"\xc9\xcc\xb5\xea\"\r\nPort=8081\r\nSource=\"/srv/shop\"\r\n"
    "[DOCS]\r\nName=\"Docs\"\r\nPort=0\r\nSource=\"\"\r\n";

TEST(MainWindow, ShowsTheSitesInTheirColumns) {
  MonitorWindowFixture fixture(kRegistry, "[General]\r\nAutoRunSrv=1\r\n");
  MainWindow& window = fixture.window();
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("服务器监测系统"));
  QAbstractItemModel* model = window.site_list()->model();
  ASSERT_EQ(model->rowCount(), 3);
  const char* titles[] = {"编号", "状态", "服务器名称", "端口", "资源路径", "属性"};
  const int widths[] = {75, 50, 125, 50, 150, 50};
  for (int column = 0; column < 6; ++column) {
    EXPECT_EQ(model->headerData(column, Qt::Horizontal).toString(),
              QString::fromUtf8(titles[column]));
    EXPECT_EQ(window.site_list()->columnWidth(column), widths[column]);
  }
  auto cell = [&](int row, int column) { return model->index(row, column).data().toString(); };
  EXPECT_EQ(cell(0, 1), QString::fromUtf8("运行"));
  EXPECT_EQ(cell(0, 2), QString::fromUtf8("主站"));
  EXPECT_EQ(cell(0, 5), QString::fromUtf8("自动"));
  EXPECT_EQ(cell(1, 1), QString::fromUtf8("关闭"));
  EXPECT_EQ(cell(1, 5), QString::fromUtf8("手动"));
  EXPECT_EQ(window.address_label()->text(), "IP 1 / 2");
  EXPECT_EQ(window.address_field()->text(), "192.168.1.5");
  EXPECT_TRUE(window.auto_run_srv_box()->isChecked());
  EXPECT_FALSE(window.auto_run_sys_box()->isChecked());
  EXPECT_EQ(window.version_label()->text(), " (Version ) |  (Version )");

  // Start and stop act on the selected rows.
  window.site_list()->selectionModel()->select(
      model->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QTest::mouseClick(window.start_button(), Qt::LeftButton);
  EXPECT_EQ(cell(1, 1), QString::fromUtf8("运行"));
  QTest::mouseClick(window.stop_button(), Qt::LeftButton);
  EXPECT_EQ(cell(1, 1), QString::fromUtf8("关闭"));
  EXPECT_FALSE(Screenshot(&window, "main_window").empty());
}

TEST(MainWindow, LaysOutItsControlsByTheRule) {
  MonitorWindowFixture fixture(kRegistry);
  MainWindow& window = fixture.window();
  QWidget* client = window.centralWidget();
  // A client width of 600.
  window.resize(600 + (window.width() - client->width()), 400);
  QApplication::processEvents();
  ASSERT_EQ(client->width(), 600);
  EXPECT_EQ(window.auto_run_sys_box()->geometry(),
            QRect(0, window.auto_run_sys_box()->y(), 200, 28));
  EXPECT_EQ(window.auto_run_srv_box()->geometry().left(), 200);
  EXPECT_EQ(window.auto_run_srv_box()->width(), 200);
  EXPECT_EQ(window.edit_button()->geometry().left(), 400);
  EXPECT_EQ(window.edit_button()->width(), 200);
  EXPECT_EQ(window.address_field()->width(), 360);
  EXPECT_EQ(window.address_label()->x(), 360);
  EXPECT_EQ(window.start_button()->geometry().right(), 599);
  int status = window.statusBar()->height();
  EXPECT_EQ(window.site_list()->height(), client->height() + status - status - 64);
  EXPECT_EQ(window.address_field()->y(), window.site_list()->height());
  EXPECT_EQ(window.auto_run_sys_box()->y(),
            window.address_field()->y() + window.address_field()->height());
}

TEST(MainWindow, MenusCarryTheirTextsAndAccessKeys) {
  MonitorWindowFixture fixture(kRegistry);
  QList<QAction*> top = fixture.window().menuBar()->actions();
  ASSERT_EQ(top.size(), 2);
  EXPECT_EQ(top[0]->text(), QString::fromUtf8("&S.系统选项"));
  EXPECT_EQ(top[1]->text(), QString::fromUtf8("&F.功能选项"));
  QList<QAction*> system = top[0]->menu()->actions();
  ASSERT_EQ(system.size(), 2);
  EXPECT_EQ(system[0]->text(), QString::fromUtf8("&V.显示面板"));
  QList<QAction*> exit = system[1]->menu()->actions();
  EXPECT_EQ(exit[0]->text(), QString::fromUtf8("&X.关闭服务器系统"));
  EXPECT_EQ(exit[1]->text(), QString::fromUtf8("&R.重启服务器系统"));
  QList<QAction*> functions = top[1]->menu()->actions();
  ASSERT_EQ(functions.size(), 3);
  EXPECT_EQ(functions[0]->menu()->actions()[0]->text(), QString::fromUtf8("&I.服务器检测时间间隔"));
  EXPECT_TRUE(functions[1]->isSeparator());
  EXPECT_EQ(functions[2]->text(), QString::fromUtf8("&C.缓存清理"));
  // The tray's menu is the system menu.
  EXPECT_EQ(fixture.window().system_menu(), top[0]->menu());
}

TEST(MainWindow, TheCloseBoxKeepsTheMonitorRunning) {
  MonitorWindowFixture fixture(kRegistry);
  MainWindow& window = fixture.window();
  ASSERT_TRUE(window.isVisible());
  window.close();
  QApplication::processEvents();
  // No tray here: the window is minimised rather than hidden.
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.isMinimized());
  EXPECT_FALSE(fixture.monitor().exited());
  fixture.monitor().panel().ShowPanel();
  EXPECT_FALSE(window.isMinimized());
}

TEST(MainWindow, TheIntervalBoxShowsItsPrompt) {
  platform::qt::TestApplication();
  auto box = platform::qt::MakeTextInputBox(nullptr, text::kIntervalTitle,
                                            std::string(text::kIntervalPrompt) + "5", "5");
  box->show();
  QApplication::processEvents();
  EXPECT_EQ(box->windowTitle(), QString::fromUtf8("服务器检测时间间隔"));
  EXPECT_TRUE(box->labelText().endsWith(QString::fromUtf8("默认值为：5　设定值为：5")));
  EXPECT_FALSE(Screenshot(box.get(), "interval_box").empty());
}

}  // namespace
}  // namespace zelmor::monitor::views
