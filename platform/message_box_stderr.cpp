// Message boxes without a display: the box becomes one line on standard error
// and the question takes its default answer. The line is written with one
// write() so boxes from several threads never interleave within a line.
#include <string>

#include "platform/message_box.h"
#include "platform/standard_error.h"
#include "platform/text_codec.h"

namespace zelmor::platform {

namespace {

void WriteBox(std::string_view title, std::string_view text) {
  if (title.empty()) title = kDefaultMessageTitle;
  WriteStandardError(Gb18030ToUtf8(title) + ": " + Gb18030ToUtf8(text) + "\n");
}

}  // namespace

void ShowMessage(std::string_view title, std::string_view text, MessageIcon /*icon*/) {
  WriteBox(title, text);
}

bool AskYesNo(std::string_view title, std::string_view text, bool default_answer) {
  WriteBox(title, text);
  return default_answer;
}

}  // namespace zelmor::platform
