/*
 * Builds a status page by reading the code's template from the server directory on every call and
 * substituting each field's escaped value for its placeholder in turn. SetStatusPage stores that
 * page with the code's configured status in an Answer.
 */
#include "website/core/status_page.h"

#include <optional>
#include <utility>

#include "common/text.h"
#include "platform/files/files.h"
#include "platform/text/text_codec.h"
#include "website/core/process_state.h"
#include "website/core/status_text.h"

namespace zelmor {

std::string StatusPage(int code, const StatusFields& fields, bool raw) {
  const std::string path =
      Process().ServerDirectory + "/WebsiteSettings/" + std::to_string(code) + ".shtml";
  std::optional<std::string> page = platform::ReadFile(path);
  if (!page || page->empty()) return std::string();

  for (const auto& [name, value] : fields) {
    const std::string placeholder = "<!-- " + name + " -->";
    // Escaping happens before the next field is substituted, so text in a value that looks like a
    // placeholder cannot match later.
    const std::string text = raw ? value : platform::Gb18030ToUtf8(value);
    *page = ReplaceAll(*page, placeholder, EscapeHtml(text));
  }
  return std::move(*page);
}

void SetStatusPage(Answer& answer, int code, const StatusFields& fields) {
  answer.body = StatusPage(code, fields);
  answer.status = StatusFor(code);
}

}  // namespace zelmor
