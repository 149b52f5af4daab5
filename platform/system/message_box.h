// Message boxes. Without a display (or before a GUI exists in this process)
// the box is written to standard error as "title: text" and its default
// answer is taken. Texts are program text (GB18030). Thread-safe.
#pragma once

#include <string_view>

namespace zelmor::platform {

enum class MessageIcon { kNone, kInformation, kError, kQuestion, kWarning };

// The default title of a box without one.
inline constexpr std::string_view kDefaultMessageTitle = "\xd0\xc5\xcf\xa2\xa3\xba";  // "信息："

void ShowMessage(std::string_view title, std::string_view text, MessageIcon icon);
// Yes/No question; returns `default_answer` when no box can be shown.
bool AskYesNo(std::string_view title, std::string_view text, bool default_answer);

}  // namespace zelmor::platform
