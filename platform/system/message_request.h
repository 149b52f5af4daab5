// A message box as a value: what it says, which icon and buttons it has and
// which answer it defaults to, so programs can describe the boxes they show
// and tests can check them without a display. Plain values.
#pragma once

#include <string>

#include "platform/system/message_box.h"

namespace zelmor::platform {

enum class MessageButtons { kOk, kOkCancel, kYesNo };
enum class MessageAnswer { kOk, kCancel, kYes, kNo };

struct MessageRequest {
  std::string title;  // "" shows kDefaultMessageTitle
  std::string text;
  MessageIcon icon = MessageIcon::kNone;
  MessageButtons buttons = MessageButtons::kOk;
  MessageAnswer default_answer = MessageAnswer::kOk;
  bool operator==(const MessageRequest&) const = default;
};

}  // namespace zelmor::platform
