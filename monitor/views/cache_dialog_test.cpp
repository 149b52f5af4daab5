#include "monitor/views/cache_dialog.h"

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QTest>

#include "monitor/texts.h"
#include "monitor/views/test_window_fixture.h"
#include "platform/formats/ini_profile.h"

namespace zelmor::monitor::views {
namespace {

const std::string kRegistry =
    "[List]\r\nRun=SHOP,DOCS\r\n"
    "[SHOP]\r\nName=\"\xc9\xcc\xb5\xea\"\r\nPort=8081\r\n"
    "[DOCS]\r\nName=\"Docs\"\r\nAutoCleaning=0\r\n";

class CacheDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.monitor().cache_window().Open();
    dialog_ = std::make_unique<CacheDialog>(fixture_.monitor().cache_window(), &fixture_.window());
    dialog_->show();
    QApplication::processEvents();
  }

  MonitorWindowFixture fixture_{kRegistry,
                                "[Cache]\r\nClearAfterStarted=0\r\nAfterIntervalValue=60\r\n"};
  std::unique_ptr<CacheDialog> dialog_;
};

TEST_F(CacheDialogTest, ShowsTheStoredSettings) {
  EXPECT_EQ(dialog_->windowTitle(), QString::fromUtf8("缓存清理"));
  EXPECT_EQ(dialog_->height(), 192);
  std::vector<QString> groups;
  for (QGroupBox* group : dialog_->findChildren<QGroupBox*>()) groups.push_back(group->title());
  EXPECT_EQ(groups,
            (std::vector<QString>{QString::fromUtf8("全局缓存"), QString::fromUtf8("本地缓存"),
                                  QString::fromUtf8("自动清理设置")}));
  ASSERT_EQ(dialog_->sites()->count(), 2);
  EXPECT_EQ(dialog_->sites()->itemText(0), QString::fromUtf8("商店 (SHOP)"));
  EXPECT_EQ(dialog_->sites()->currentIndex(), 0);
  EXPECT_TRUE(dialog_->global_box()->isChecked());
  EXPECT_TRUE(dialog_->local_box()->isChecked());
  EXPECT_TRUE(dialog_->default_box()->isChecked());
  // No schedule is on: both boxes say that automatic cleaning is inactive.
  EXPECT_EQ(dialog_->global_box()->text(), QString::fromUtf8("自动清理（失效）"));
  EXPECT_EQ(dialog_->local_box()->text(), QString::fromUtf8("自动清理（失效）"));
  EXPECT_FALSE(dialog_->after_started_box()->isChecked());
  EXPECT_EQ(dialog_->delay_field()->value(), 5);
  EXPECT_EQ(dialog_->interval_field()->value(), 60);
  EXPECT_EQ(dialog_->delay_field()->maximum(), 9999);
  EXPECT_EQ(dialog_->interval_field()->maximum(), 99999);
  EXPECT_EQ(dialog_->hour_field()->maximum(), 99);
  EXPECT_FALSE(Screenshot(dialog_.get(), "cache_window").empty());

  dialog_->sites()->setCurrentIndex(1);
  EXPECT_FALSE(dialog_->local_box()->isChecked());
  QTest::mouseClick(dialog_->after_started_box(), Qt::LeftButton);
  EXPECT_EQ(dialog_->local_box()->text(), QString::fromUtf8("自动清理"));
}

TEST_F(CacheDialogTest, CleanNowWaitsForTheJob) {
  QTest::mouseClick(dialog_->global_clean(), Qt::LeftButton);
  EXPECT_FALSE(dialog_->global_clean()->isEnabled());
  EXPECT_EQ(dialog_->global_clean()->text(), QString::fromUtf8("请稍后"));
  EXPECT_TRUE(dialog_->local_clean()->isEnabled());
  EXPECT_GT(fixture_.monitor().cache().global_state(), 0);
}

TEST_F(CacheDialogTest, SaveChangesStoresTheFields) {
  dialog_->delay_field()->setValue(0);
  dialog_->hour_field()->setValue(24);
  QTest::mouseClick(dialog_->save_button(), Qt::LeftButton);
  EXPECT_EQ(dialog_->delay_field()->value(), 9999);
  EXPECT_EQ(dialog_->hour_field()->value(), 23);
  EXPECT_EQ(platform::ReadProfileValue(fixture_.paths().Websys(), "Cache", "AfterStartedValue"),
            "9999");
  EXPECT_EQ(fixture_.dialogs().shown.back().text,
            std::string(text::kScheduleGroup) + std::string(text::kSavedChangesSuffix));
}

}  // namespace
}  // namespace zelmor::monitor::views
