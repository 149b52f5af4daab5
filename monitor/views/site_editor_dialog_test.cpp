/*
 * Drives the site editor window over a whole monitor built on fakes, opened on the one registered
 * site as the edit button opens it. The tests check the caption, size, field contents and input
 * limits, and the tab order. They check that a failed save keeps the window open and moves the
 * focus to the faulty field, and that a good save writes the site and updates the main window's
 * list.
 */
#include "monitor/views/site_editor_dialog.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>

#include "monitor/texts.h"
#include "monitor/views/test_window_fixture.h"

namespace zelmor::monitor::views {
namespace {

// The fixture writes this registry before the monitor starts: one site, SHOP, with port 8081 and a
// source folder, its name stored as program-text bytes.
const std::string kRegistry =
    "[List]\r\nRun=SHOP\r\n"
    "[SHOP]\r\nName=\"\xc9\xcc\xb5\xea\"\r\nPort=8081\r\nSource=\"/srv/shop\"\r\n";

// An editor window open on SHOP, as the edit button opens it.
class SiteEditorDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order is needed: the panel's edit of row 0 comes first, then Open() fills the editor,
    // and only then is the dialog built, because it shows the editor's state as Open() left it.
    ASSERT_TRUE(fixture_.monitor().panel().BeginEdit({0}));
    ASSERT_TRUE(fixture_.monitor().editor().Open());
    dialog_ = std::make_unique<SiteEditorDialog>(fixture_.monitor().editor(), &fixture_.window());
    dialog_->show();
    QApplication::processEvents();
  }

  // Declared before dialog_ so that it is destroyed after it, since the dialog holds a reference
  // to the editor that the fixture's monitor owns.
  MonitorWindowFixture fixture_{kRegistry};
  std::unique_ptr<SiteEditorDialog> dialog_;
};

TEST_F(SiteEditorDialogTest, ShowsTheSiteWithItsCaptionAndLimits) {
  EXPECT_EQ(dialog_->windowTitle(), QString::fromUtf8("服务器参数修改 - 商店 (SHOP)"));
  EXPECT_EQ(dialog_->size(), QSize(328, 144));
  EXPECT_EQ(dialog_->id_field()->text(), "SHOP");
  EXPECT_EQ(dialog_->name_field()->text(), QString::fromUtf8("商店"));
  EXPECT_EQ(dialog_->port_field()->text(), "8081");
  EXPECT_EQ(dialog_->source_field()->text(), "/srv/shop");
  EXPECT_FALSE(dialog_->auto_run_box()->isChecked());
  EXPECT_EQ(dialog_->id_field()->maxLength(), 8);
  EXPECT_EQ(dialog_->name_field()->maxLength(), 32);
  EXPECT_EQ(dialog_->port_field()->maxLength(), 5);
  dialog_->port_field()->clear();
  QTest::keyClicks(dialog_->port_field(), "8a0b9");
  EXPECT_EQ(dialog_->port_field()->text(), "809") << "digits only";
  EXPECT_FALSE(Screenshot(dialog_.get(), "site_editor").empty());
}

// Limits count bytes of program text, where each of these Chinese characters takes two. The id's 8
// bytes hold 4 of them, and "A编号编号" keeps A plus three (1 + 2 + 2 + 2 = 7; a fourth would make 9).
// The name's 32 bytes hold 16 characters, or ab plus 15.
TEST_F(SiteEditorDialogTest, IdAndNameLimitsCountProgramTextBytes) {
  // clang-format off
  struct Case { QLineEdit* field; const char* typed; const char* kept; };
  const Case cases[] = {
      {dialog_->id_field(), "ABCDEFGHIJ", "ABCDEFGH"},
      {dialog_->id_field(), "编号编号编号", "编号编号"},
      {dialog_->id_field(), "A编号编号", "A编号编"},
      {dialog_->name_field(), "一二三四五六七八九十一二三四五六七八", "一二三四五六七八九十一二三四五六"},
      {dialog_->name_field(), "ab一二三四五六七八九十一二三四五六七八", "ab一二三四五六七八九十一二三四五"},
  };
  // clang-format on
  for (const Case& c : cases) {
    c.field->clear();
    // One key event per character, as an input method delivers them.
    for (QChar ch : QString::fromUtf8(c.typed)) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(c.field, &press);
    }
    EXPECT_EQ(c.field->text(), QString::fromUtf8(c.kept)) << c.typed;
  }
  EXPECT_FALSE(Screenshot(dialog_.get(), "site_editor").empty());
}

TEST_F(SiteEditorDialogTest, TabVisitsTheControlsInOrder) {
  QWidget* expected[] = {dialog_->id_field(),      dialog_->name_field(),
                         dialog_->port_field(),    dialog_->auto_run_box(),
                         dialog_->source_field(),  dialog_->browse_button(),
                         dialog_->create_button(), dialog_->delete_button(),
                         dialog_->save_button(),   dialog_->cancel_button()};
  // Checks each adjacent pair, so ten controls give nine links, ending with save to cancel.
  for (size_t i = 0; i + 1 < std::size(expected); ++i)
    EXPECT_EQ(expected[i]->nextInFocusChain(), expected[i + 1]) << i;
}

TEST_F(SiteEditorDialogTest, AFailedValidationFocusesTheFieldAndKeepsTheWindowOpen) {
  // clang-format off
  struct Case { const char* id; const char* port; bool auto_run; const char* name; QWidget* focus; const char* port_after; };
  // Each case breaks one rule: an empty id, port 40000, auto-run with an empty port (the box gets
  // the focus and the port is written back as 0), or a double quote in the name.
  const Case cases[] = {
      {"", "80", false, "n", dialog_->id_field(), "80"},
      {"A", "40000", false, "n", dialog_->port_field(), "40000"},
      {"A", "", true, "n", dialog_->auto_run_box(), "0"},  // an empty port is set to 0
      {"A", "80", false, "n\"", dialog_->name_field(), "80"},
  };
  // clang-format on
  for (const Case& c : cases) {
    dialog_->id_field()->setText(c.id);
    dialog_->port_field()->setText(c.port);
    dialog_->auto_run_box()->setChecked(c.auto_run);
    dialog_->name_field()->setText(c.name);
    // Focus starts on the save button, so the later check shows that the dialog itself moved it.
    dialog_->save_button()->setFocus();
    QTest::mouseClick(dialog_->save_button(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(dialog_->isVisible()) << c.id << c.port;
    EXPECT_EQ(QApplication::focusWidget(), c.focus) << c.id << c.port;
    EXPECT_EQ(dialog_->port_field()->text(), c.port_after);
  }
  // One message per failed save, four in all, recorded by the scripted dialogs.
  EXPECT_EQ(fixture_.dialogs().shown.size(), 4u);
}

TEST_F(SiteEditorDialogTest, SaveWritesTheSiteAndCloses) {
  dialog_->name_field()->setText(QString::fromUtf8("新商店"));
  QTest::mouseClick(dialog_->save_button(), Qt::LeftButton);
  EXPECT_FALSE(dialog_->isVisible());
  // The table keeps the name as program-text bytes, not the UTF-8 text of the field.
  EXPECT_EQ(fixture_.monitor().sites()[0].name, "\xd0\xc2\xc9\xcc\xb5\xea");
  EXPECT_EQ(fixture_.monitor().edited_row(), -1);
  EXPECT_EQ(fixture_.window().site_list()->model()->index(0, 2).data().toString(),
            QString::fromUtf8("新商店"));
}

}  // namespace
}  // namespace zelmor::monitor::views
