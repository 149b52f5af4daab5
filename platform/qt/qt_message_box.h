// Message boxes, the text input box and the folder dialog as the programs
// describe them (program text in, program text out). Headless (see
// IsHeadless) nothing can be answered: a box is written to standard error
// and takes its default answer, the input box and the folder dialog are
// cancelled. A box that ends without a button (the program is ending) gives
// the negative answer: Cancel, No, or OK for a box that has only OK.
// GUI thread only.
#pragma once

#include <QInputDialog>
#include <QMessageBox>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/message_request.h"

class QWidget;

namespace zelmor::platform::qt {

// The box for `request`, not yet shown: title (the default title when
// empty), text, icon, buttons with the system's captions and the default
// button.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const MessageRequest& request);
MessageAnswer ShowMessageBox(QWidget* parent, const MessageRequest& request);

// A one-line text input box, not yet shown.
std::unique_ptr<QInputDialog> MakeTextInputBox(QWidget* parent, std::string_view title,
                                               std::string_view prompt, std::string_view initial);
// The text entered, or nullopt when cancelled.
std::optional<std::string> AskText(QWidget* parent, std::string_view title, std::string_view prompt,
                                   std::string_view initial);

// The folder chosen, or nullopt when cancelled.
std::optional<std::string> ChooseFolder(QWidget* parent, std::string_view prompt);

}  // namespace zelmor::platform::qt
