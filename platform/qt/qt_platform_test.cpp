// The Qt platform pieces under the offscreen platform.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <thread>

#include "platform/files/files.h"
#include "platform/qt/place_dialog.h"
#include "platform/qt/qt_message_box.h"
#include "platform/qt/qt_text.h"
#include "platform/qt/screenshot.h"
#include "platform/qt/signal_notifier.h"
#include "platform/qt/test_application.h"
#include "platform/qt/tray_icon.h"
#include "platform/qt/window_thread.h"
#include "platform/qt/window_timer.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform::qt {
namespace {

class QtPlatformTest : public ::testing::Test {
 protected:
  // Every test in this fixture starts with TestApplication in place; the first test checks that Qt
  // then runs headless.
  void SetUp() override { TestApplication(); }
};

// Each text, the empty one included, must survive the trip to QString and back byte for byte.
TEST_F(QtPlatformTest, ProgramTextCrossesToQtAndBack) {
  // clang-format off
  const std::string texts[] = {"ascii", "\xb7\xfe\xce\xf1\xc6\xf7", "\x81\x30\x81\x30", ""};
  // clang-format on
  for (const std::string& text : texts) EXPECT_EQ(FromQString(ToQString(text)), text);
  EXPECT_EQ(ToQString("\xb7\xfe\xce\xf1\xc6\xf7"), QString::fromUtf8("服务器"));
  EXPECT_TRUE(IsHeadless());
}

TEST_F(QtPlatformTest, HeadlessThePlatformsNotesAreDroppedAndOtherMessagesPass) {
  // Static so the captureless lambda, which converts to Qt's plain function-pointer handler type,
  // can still reach it.
  static std::vector<std::string> passed;
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
    passed.push_back(text.toStdString());
  });
  // QuietHeadlessNotes keeps the handler installed just above as the next one, so whatever it
  // passes lands in `passed`.
  QuietHeadlessNotes();
  qWarning("This plugin does not support raise()");
  qWarning("something else");
  // Puts Qt's default handler back, replacing both handlers installed above.
  qInstallMessageHandler(nullptr);
  EXPECT_EQ(passed, std::vector<std::string>{"something else"});
}

// Before the dialog is first shown its frame equals its client area, so left = 50 + (524 - 328) /
// 2 = 148 and top = 50 + (428 - 144) / 2 = 192.
TEST_F(QtPlatformTest, PlaceDialogSizesTheClientAreaAndCentresOverTheOwner) {
  QWidget owner;
  owner.setGeometry(50, 50, 524, 428);
  QDialog dialog(&owner);
  PlaceDialog(&dialog, 328, 144, &owner);
  EXPECT_EQ(dialog.size(), QSize(328, 144));
  EXPECT_EQ(dialog.frameGeometry().left(), 50 + (524 - dialog.frameGeometry().width()) / 2);
  EXPECT_EQ(dialog.frameGeometry().top(), 50 + (428 - dialog.frameGeometry().height()) / 2);

  // Width 0 keeps the earlier 328 while the height becomes 192.
  PlaceDialog(&dialog, 0, 192, &owner);
  EXPECT_EQ(dialog.size(), QSize(328, 192)) << "a width of 0 keeps the width";
}

// The empty title must become the default title, and the default answer must mark Cancel as the
// default button.
TEST_F(QtPlatformTest, MessageBoxesCarryTheRequest) {
  MessageRequest request{.title = "",
                         .text = "\xc8\xb7\xb6\xa8\xa3\xbf",  // "确定？"
                         .icon = MessageIcon::kQuestion,
                         .buttons = MessageButtons::kOkCancel,
                         .default_answer = MessageAnswer::kCancel};
  auto box = MakeMessageBox(nullptr, request);
  EXPECT_EQ(box->windowTitle(), QString::fromUtf8("信息："));
  EXPECT_EQ(box->text(), QString::fromUtf8("确定？"));
  EXPECT_EQ(box->icon(), QMessageBox::Question);
  ASSERT_EQ(box->buttons().size(), 2);
  EXPECT_EQ(box->button(QMessageBox::Ok)->text(), QString::fromUtf8("确定"));
  EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
  // Headless, the box is not shown and its default answer is taken.
  EXPECT_EQ(ShowMessageBox(nullptr, request), MessageAnswer::kCancel);
  EXPECT_EQ(AskText(nullptr, "t", "p", "5"), std::nullopt);
  EXPECT_EQ(ChooseFolder(nullptr, "p"), std::nullopt);

  auto input = MakeTextInputBox(nullptr, "T", "P", "5");
  EXPECT_EQ(input->windowTitle(), "T");
  EXPECT_EQ(input->textValue(), "5");
}

// A timer starts stopped at interval 0, ticks repeatedly at 10 ms, stops again at 0, and a
// negative interval is read back as 0.
TEST_F(QtPlatformTest, WindowTimersStopAtZeroAndRestartWhenSet) {
  int ticks = 0;
  WindowTimer timer([&] { ++ticks; });
  EXPECT_EQ(timer.Interval(), 0);
  timer.SetInterval(10);
  EXPECT_TRUE(ProcessEventsUntil([&] { return ticks >= 2; }));
  timer.SetInterval(0);
  int stopped_at = ticks;
  QTest::qWait(50);
  EXPECT_EQ(ticks, stopped_at);
  timer.SetInterval(-5);
  EXPECT_EQ(timer.Interval(), 0);
}

// The poster thread is joined before the event loop runs, so the work waits queued and only runs
// when ProcessEventsUntil processes events on the GUI thread.
TEST_F(QtPlatformTest, WorkPostedFromAnotherThreadRunsOnTheGuiThread) {
  std::atomic<bool> ran_on_gui{false};
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    PostToWindowThread([&] {
      ran_on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
      ran = true;
    });
  });
  poster.join();
  EXPECT_TRUE(ProcessEventsUntil([&] { return ran.load(); }));
  EXPECT_TRUE(ran_on_gui);
}

// SIGUSR1 must arrive as kShowRequest and SIGTERM as kTerminate, in the order they were sent,
// through the event loop.
TEST_F(QtPlatformTest, SignalsArriveInTheEventLoop) {
  std::vector<ProcessSignal> seen;
  SignalNotifier notifier([&](ProcessSignal signal) { seen.push_back(signal); });
  kill(getpid(), SIGUSR1);
  kill(getpid(), SIGTERM);
  EXPECT_TRUE(ProcessEventsUntil([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen,
            (std::vector<ProcessSignal>{ProcessSignal::kShowRequest, ProcessSignal::kTerminate}));
}

// Judge(true) always holds; Judge(false) holds only right after a look that saw the tray, and Look
// keeps its answer true through one missed look, dropping it only at the second miss in a row.
TEST(TrayPresenceTest, OneLookThatMissesTheTrayDecidesNothing) {
  // Looks a watch interval apart; what the judgement is at each, and what
  // a look made between them (a close box pressed) judges with no tray.
  struct Step {
    // Whether this look sees a tray.
    bool tray;
    // What Look must return for this step.
    bool held;
    // What Judge(false) must return right after this look.
    bool between_without_tray;
  };
  const std::vector<Step> steps = {
      // clang-format off
      {.tray = false, .held = false, .between_without_tray = false},  // no tray yet
      {.tray = true,  .held = true,  .between_without_tray = true},   // a tray came: at once
      {.tray = false, .held = true,  .between_without_tray = false},  // one look misses it
      {.tray = true,  .held = true,  .between_without_tray = true},
      {.tray = false, .held = true,  .between_without_tray = false},  // gone ...
      {.tray = false, .held = false, .between_without_tray = false},  // ... at the second look
      // clang-format on
  };
  TrayPresence presence;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(presence.Look(steps[i].tray), steps[i].held) << "look " << i;
    EXPECT_EQ(presence.Judge(false), steps[i].between_without_tray) << "after look " << i;
    EXPECT_TRUE(presence.Judge(true)) << "after look " << i;
  }
  // After Forget, a look without a tray judges false again, as before any tray was seen.
  presence.Forget();
  EXPECT_FALSE(presence.Judge(false));
}

// The offscreen platform has no tray, so Show leaves the icon hidden and the balloon goes to
// standard error; a screenshot of an unshown button is still written as a non-empty file.
TEST_F(QtPlatformTest, WithoutATrayNothingIsShownAndScreenshotsAreWritten) {
  EXPECT_FALSE(TrayAvailable());
  TrayIcon tray(QIcon(), "tip");
  tray.Show();
  EXPECT_FALSE(tray.visible());
  tray.ShowBalloon("title", "text", MessageIcon::kInformation, 1000);  // to standard error

  zelmor::testing::TempDir dir;
  QPushButton button(QString::fromUtf8("启动"));
  button.resize(80, 24);
  ASSERT_TRUE(SaveScreenshot(&button, dir.File("button.png")));
  EXPECT_GT(FileSize(dir.File("button.png")), 0);
}

}  // namespace
}  // namespace zelmor::platform::qt
