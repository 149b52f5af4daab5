// Message boxes without a display: the box becomes a line on standard error
// ("title: text", a text of two lines gives two) and the question takes its
// default answer. The box is written with one write() so boxes from several
// threads never interleave.
#include <string>

#include "platform/system/message_box.h"
#include "platform/system/standard_error.h"

namespace zelmor::platform {

namespace {

void WriteBox(std::string_view title, std::string_view text) {
  if (title.empty()) title = kDefaultMessageTitle;
  std::string box(title);
  box += ": ";
  box += text;
  WriteStandardErrorText(box);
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
