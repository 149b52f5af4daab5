/*
 * Builds and runs the programs' message boxes, text input box and folder dialog in Qt.
 * MessageRequest enums are turned into Qt icons and standard buttons, and the buttons' texts are
 * replaced by the system's captions. The Make functions only build a dialog, so tests can inspect
 * it unshown. The Show, Ask and Choose functions check IsHeadless first and otherwise run the
 * dialog modally, mapping what was clicked back to a MessageAnswer; text crosses to and from Qt
 * through ToQString and FromQString.
 */
#include "platform/qt/qt_message_box.h"

#include <QFileDialog>
#include <QPushButton>

#include "platform/qt/qt_application.h"
#include "platform/qt/qt_text.h"
#include "platform/system/message_box.h"

namespace zelmor::platform::qt {

namespace {

// The captions the system gives these buttons in a Chinese desktop.
const char* const kOkCaption = "\xe7\xa1\xae\xe5\xae\x9a";      // "确定"
const char* const kCancelCaption = "\xe5\x8f\x96\xe6\xb6\x88";  // "取消"
const char* const kYesCaption = "\xe6\x98\xaf(&Y)";             // "是(&Y)"
const char* const kNoCaption = "\xe5\x90\xa6(&N)";              // "否(&N)"

// kNone, and any value outside the listed ones, falls through to NoIcon.
QMessageBox::Icon IconOf(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::kInformation:
      return QMessageBox::Information;
    case MessageIcon::kError:
      return QMessageBox::Critical;
    case MessageIcon::kQuestion:
      return QMessageBox::Question;
    case MessageIcon::kWarning:
      return QMessageBox::Warning;
    case MessageIcon::kNone:
      break;
  }
  return QMessageBox::NoIcon;
}

// kNo, and any value outside the listed ones, maps to QMessageBox::No.
QMessageBox::StandardButton ButtonOf(MessageAnswer answer) {
  switch (answer) {
    case MessageAnswer::kOk:
      return QMessageBox::Ok;
    case MessageAnswer::kCancel:
      return QMessageBox::Cancel;
    case MessageAnswer::kYes:
      return QMessageBox::Yes;
    case MessageAnswer::kNo:
      break;
  }
  return QMessageBox::No;
}

// The answer given when the box closes without a button being clicked.
MessageAnswer NegativeAnswer(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::kOkCancel:
      return MessageAnswer::kCancel;
    case MessageButtons::kYesNo:
      return MessageAnswer::kNo;
    case MessageButtons::kOk:
      break;
  }
  return MessageAnswer::kOk;
}

}  // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const MessageRequest& request) {
  auto box = std::make_unique<QMessageBox>(parent);
  box->setWindowTitle(
      ToQString(request.title.empty() ? kDefaultMessageTitle : std::string_view(request.title)));
  box->setText(ToQString(request.text));
  box->setIcon(IconOf(request.icon));
  struct Button {
    MessageAnswer answer;
    const char* caption;
  };
  std::vector<Button> buttons;
  switch (request.buttons) {
    case MessageButtons::kOk:
      buttons = {{MessageAnswer::kOk, kOkCaption}};
      break;
    case MessageButtons::kOkCancel:
      buttons = {{MessageAnswer::kOk, kOkCaption}, {MessageAnswer::kCancel, kCancelCaption}};
      break;
    case MessageButtons::kYesNo:
      buttons = {{MessageAnswer::kYes, kYesCaption}, {MessageAnswer::kNo, kNoCaption}};
      break;
  }
  for (const Button& button : buttons) {
    // Adding a standard button rather than a plain one lets ShowMessageBox find it again with
    // button(); only its text is replaced.
    QPushButton* added = box->addButton(ButtonOf(button.answer));
    added->setText(QString::fromUtf8(button.caption));
    // A default_answer that is not among this box's buttons leaves the box without a default
    // button.
    if (button.answer == request.default_answer) box->setDefaultButton(added);
  }
  return box;
}

MessageAnswer ShowMessageBox(QWidget* parent, const MessageRequest& request) {
  // Headless, the request is only written out and its default answer returned, without building a
  // box.
  if (IsHeadless()) {
    ShowMessage(request.title, request.text, request.icon);
    return request.default_answer;
  }
  auto box = MakeMessageBox(parent, request);
  box->exec();
  // clickedButton is null when the box ended without a click, as when the program is ending.
  QAbstractButton* clicked = box->clickedButton();
  for (MessageAnswer answer :
       {MessageAnswer::kOk, MessageAnswer::kCancel, MessageAnswer::kYes, MessageAnswer::kNo}) {
    // button() gives null for answers not on this box, so the non-null check keeps them from
    // matching.
    if (clicked != nullptr && clicked == box->button(ButtonOf(answer))) return answer;
  }
  return NegativeAnswer(request.buttons);
}

std::unique_ptr<QInputDialog> MakeTextInputBox(QWidget* parent, std::string_view title,
                                               std::string_view prompt, std::string_view initial) {
  auto box = std::make_unique<QInputDialog>(parent);
  box->setInputMode(QInputDialog::TextInput);
  box->setWindowTitle(ToQString(title));
  box->setLabelText(ToQString(prompt));
  box->setTextValue(ToQString(initial));
  box->setOkButtonText(QString::fromUtf8(kOkCaption));
  box->setCancelButtonText(QString::fromUtf8(kCancelCaption));
  return box;
}

std::optional<std::string> AskText(QWidget* parent, std::string_view title, std::string_view prompt,
                                   std::string_view initial) {
  if (IsHeadless()) {
    ShowMessage(title, prompt, MessageIcon::kNone);
    return std::nullopt;
  }
  auto box = MakeTextInputBox(parent, title, prompt, initial);
  // Cancelling or closing the box makes exec return something other than Accepted.
  if (box->exec() != QDialog::Accepted) return std::nullopt;
  return FromQString(box->textValue());
}

std::optional<std::string> ChooseFolder(QWidget* parent, std::string_view prompt) {
  // Headless, the dialog is not shown at all, which counts as cancelled.
  if (IsHeadless()) return std::nullopt;
  QString folder = QFileDialog::getExistingDirectory(parent, ToQString(prompt));
  // The dialog returns an empty string when cancelled.
  if (folder.isEmpty()) return std::nullopt;
  return FromQString(folder);
}

}  // namespace zelmor::platform::qt
