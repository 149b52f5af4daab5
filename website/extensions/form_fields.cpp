#include "website/extensions/form_fields.h"

#include <utility>

#include "common/text.h"
#include "platform/files.h"
#include "website/core/parse_head.h"
#include "website/extensions/exchange_file.h"
#include "website/extensions/parameter_list.h"

namespace zelmor {

namespace {

// Put in front of a part so that it reads like a request: an empty path
// between the two blanks, then the part's header lines.
constexpr std::string_view kScratchRequestLine = "POST  HTTP/1.1\r\n";

std::string WithoutQuotes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (c != '"') out += c;
  return out;
}

// Writes the scratch file for one part, choosing its name on the first.
bool WriteScratch(std::string& path, std::string_view spool_folder, std::string_view part) {
  if (path.empty()) {
    path = CreateFreshFile(spool_folder, kScratchRequestLine);
    if (path.empty()) return false;
  } else if (!platform::WriteFile(path, kScratchRequestLine)) {
    return false;
  }
  return platform::AppendFile(path, part);
}

}  // namespace

FormFields CollectFormFields(const MultipartParts& parts, std::string_view spool_folder) {
  FormFields fields;
  std::string scratch;
  std::string current_name;  // the latest name=N of the request
  for (std::string_view part : parts.parts) {
    if (!WriteScratch(scratch, spool_folder, part)) {
      // A part left out would reach the handler as a form without it.
      fields.failure = "Failed to write data in \"" +
                       (scratch.empty() ? std::string(spool_folder) : scratch) +
                       "\", data length is " + std::to_string(part.size()) + ".";
      return fields;
    }
    RequestHead head = ParseHead(scratch, /*with_body=*/true, /*upper_case_method=*/false);
    const std::string disposition = GetHeader(head, "Content-Disposition");

    // The content goes to every name entry of the part; the last one takes
    // it without a copy.
    std::vector<size_t> content_slots;
    for (const Parameter& parameter : ParseParameterList(disposition)) {
      std::string value = WithoutQuotes(parameter.value);
      if (value.empty()) continue;
      const std::string name = ToLowerAscii(parameter.name);
      if (name == "name") {
        current_name = value;
        fields.names.push_back("name-" + value);
        content_slots.push_back(fields.data.size());
        fields.data.emplace_back();
      } else if (name == "filename") {
        fields.names.push_back("filename-" + current_name);
        fields.data.push_back(std::move(value));
      }
    }
    for (size_t i = 0; i < content_slots.size(); ++i) {
      if (i + 1 < content_slots.size())
        fields.data[content_slots[i]] = head.Body;
      else
        fields.data[content_slots[i]] = std::move(head.Body);
    }
  }
  return fields;
}

}  // namespace zelmor
