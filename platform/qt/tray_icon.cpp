#include "platform/qt/tray_icon.h"

#include <QMenu>

#include "platform/qt/qt_application.h"
#include "platform/qt/qt_text.h"

namespace zelmor::platform::qt {

bool TrayAvailable() { return !IsHeadless() && QSystemTrayIcon::isSystemTrayAvailable(); }

// The icon is made even when no tray exists yet: Qt puts a shown icon into
// a tray as soon as one appears.
TrayIcon::TrayIcon(const QIcon& icon, std::string_view tooltip) {
  if (IsHeadless()) return;
  icon_ = std::make_unique<QSystemTrayIcon>(icon);
  icon_->setToolTip(ToQString(tooltip));
  QObject::connect(
      icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        // A second click soon after the first comes as a double
        // click; it is a left click all the same.
        const bool left =
            reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick;
        if (left && left_click) left_click();
      });
  QObject::connect(&watch_, &QTimer::timeout, [this] { Watch(); });
}

void TrayIcon::Show() {
  if (!icon_) return;
  icon_->show();
  watch_.start(kTrayWatchMs);
}

void TrayIcon::Remove() {
  if (!icon_) return;
  watch_.stop();
  icon_->hide();
  presence_.Forget();
}

bool TrayIcon::TrayNow() const {
  return icon_ && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

bool TrayIcon::visible() const { return icon_ && icon_->isVisible() && presence_.Judge(TrayNow()); }

void TrayIcon::Watch() {
  const bool held = presence_.Look(TrayNow());
  if (checked) checked(held);
}

void TrayIcon::SetMenu(QMenu* menu) {
  if (icon_) icon_->setContextMenu(menu);
}

void TrayIcon::ShowBalloon(std::string_view title, std::string_view text, MessageIcon icon,
                           int milliseconds) {
  // Only an icon in a tray now can show a balloon.
  if (!TrayNow()) {
    ShowMessage(title, text, icon);
    return;
  }
  QSystemTrayIcon::MessageIcon shown = QSystemTrayIcon::NoIcon;
  if (icon == MessageIcon::kInformation) shown = QSystemTrayIcon::Information;
  if (icon == MessageIcon::kWarning) shown = QSystemTrayIcon::Warning;
  if (icon == MessageIcon::kError) shown = QSystemTrayIcon::Critical;
  icon_->showMessage(ToQString(title), ToQString(text), shown, milliseconds);
}

}  // namespace zelmor::platform::qt
