/*
 * This file builds the background-countdown window: a message, the seconds label starting at
 * kCountdownSeconds, and "hide" and "cancel" buttons. Show copies the caption and the number from
 * a Countdown. The buttons forward to the owner's callbacks, and the close box is turned into a
 * cancel.
 */
#include "website/window/views/countdown_dialog.h"

#include <QCloseEvent>
#include <QFont>

#include "platform/qt/place_dialog.h"
#include "platform/qt/qt_text.h"
#include "website/window/texts.h"

namespace zelmor::window::views {

using platform::qt::ToQString;

namespace {

// The seconds are written in Verdana, or the nearest installed face.
QFont FiguresFont() {
  QFont font;
  // The first installed family in this list is used.
  font.setFamilies(
      {QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans")});
  font.setPointSize(20);
  return font;
}

}  // namespace

CountdownDialog::CountdownDialog(QWidget* owner, std::function<void()> hide_now,
                                 std::function<void()> cancel)
    : QDialog(owner), cancel_(std::move(cancel)) {
  setModal(false);
  message_ = new QLabel(ToQString(text::kCountdownMessage), this);
  message_->setGeometry(0, 0, 360, 24);
  seconds_ = new QLabel(QString::number(kCountdownSeconds), this);
  seconds_->setGeometry(0, 24, 360, 40);
  seconds_->setFont(FiguresFont());
  seconds_->setAlignment(Qt::AlignCenter);
  hide_button_ = new QPushButton(ToQString(text::kHideButton), this);
  hide_button_->setGeometry(232, 64, 80, 32);
  cancel_button_ = new QPushButton(ToQString(text::kCancelButton), this);
  cancel_button_->setGeometry(40, 64, 80, 32);
  connect(hide_button_, &QPushButton::clicked, this, std::move(hide_now));
  // cancel_ is kept as a member because closeEvent calls it as well.
  connect(cancel_button_, &QPushButton::clicked, this, [this] { cancel_(); });
  // No owner is passed, so the window is centred on the screen rather than over the main window.
  platform::qt::PlaceDialog(this, kCountdownWidth, kCountdownHeight, nullptr);
}

void CountdownDialog::Show(const Countdown& countdown) {
  setWindowTitle(ToQString(countdown.caption()));
  seconds_->setText(ToQString(countdown.label()));
}

void CountdownDialog::closeEvent(QCloseEvent* event) {
  // The close box cancels, like the button; the owner closes the window.
  event->ignore();
  cancel_();
}

}  // namespace zelmor::window::views
