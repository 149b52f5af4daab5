#include "website/extensions/form_fields.h"

#include <utility>

#include "common/text.h"
#include "include/zelmor/handler.h"
#include "platform/files/files.h"
#include "website/core/parse_head.h"
#include "website/extensions/exchange_file.h"
#include "website/extensions/parameter_list.h"

namespace zelmor {

namespace {

// Put in front of a part so that it reads like a request: an empty path
// between the two blanks, then the part's header lines.
constexpr std::string_view kScratchRequestLine = "POST  HTTP/1.1\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kFieldSeparator = ZELMOR_FIELD_SEPARATOR;

std::string WithoutQuotes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (c != '"') out += c;
  return out;
}

// True when `name` followed by the separator reads back as `name`: it holds
// no separator, ends in no start of one ("a|?" + "|?|" reads as "a"), and
// holds no NUL, which ends the text a handler receives.
bool FitsTheFieldList(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  std::string listed(name);
  listed += kFieldSeparator;
  return listed.find(kFieldSeparator) == name.size();
}

// The Content-Disposition of a part and where its content starts; false
// when its header lines go beyond the bound. A part without a blank line
// has neither.
bool ReadPartHead(std::string_view part, std::string& disposition, FormPart& read) {
  read.bytes = part;
  // The blank line may use the line end of the line in front: a part that
  // starts with CR LF has no header lines.
  size_t head_end = 0;
  if (part.substr(0, kLineEnd.size()) == kLineEnd) {
    head_end = kLineEnd.size();
  } else {
    const size_t blank = part.find(kHeadEnd);
    if (blank == std::string_view::npos) return part.size() <= kMaxPartHeadBytes;
    head_end = blank + kHeadEnd.size();
  }
  if (head_end > kMaxPartHeadBytes) return false;
  read.content = part.substr(head_end);
  std::string head(kScratchRequestLine);
  head.append(part.substr(0, head_end));
  disposition = GetHeader(ParseHeadBytes(head, /*with_body=*/false, /*upper_case_method=*/false),
                          "Content-Disposition");
  return true;
}

FormFields Refused(FormFields fields, FormRefusal refusal, std::string reason) {
  fields.entries.clear();
  fields.refusal = refusal;
  fields.reason = std::move(reason);
  return fields;
}

// Writes the scratch file for one part, choosing its name on the first.
// The part goes straight from the body to the file: no copy of it is made.
bool WriteScratch(std::string& path, std::string_view spool_folder, std::string_view part) {
  if (path.empty()) {
    path = CreateFreshFile(spool_folder, kScratchRequestLine);
    if (path.empty()) return false;
  } else if (!platform::WriteFile(path, kScratchRequestLine)) {
    return false;
  }
  return platform::AppendFile(path, part);
}

std::string WriteFailure(std::string_view where, size_t length) {
  return "Failed to write data in \"" + std::string(where) + "\", data length is " +
         std::to_string(length) + ".";
}

}  // namespace

FormFields ReadFormFields(const MultipartParts& parts) {
  FormFields fields;
  if (parts.more)
    return Refused(std::move(fields), FormRefusal::kTooLarge,
                   "more than " + std::to_string(kMaxFormParts) + " parts");
  fields.parts.reserve(parts.parts.size());
  std::string current_name;  // the latest name=N of the request
  for (std::string_view bytes : parts.parts) {
    const size_t index = fields.parts.size();
    std::string disposition;
    FormPart& part = fields.parts.emplace_back();
    if (!ReadPartHead(bytes, disposition, part))
      return Refused(std::move(fields), FormRefusal::kTooLarge,
                     "a part header over " + std::to_string(kMaxPartHeadBytes) + " bytes");

    for (const Parameter& parameter : ParseParameterList(disposition)) {
      std::string value = WithoutQuotes(parameter.value);
      if (value.empty()) continue;
      const std::string name = ToLowerAscii(parameter.name);
      if (name == "name") {
        if (!FitsTheFieldList(value))
          return Refused(std::move(fields), FormRefusal::kIllegalName,
                         "a field name holding \"|?|\" or a NUL byte");
        current_name = value;
        fields.entries.push_back(FormEntry{"name-" + value, index, false, {}});
      } else if (name == "filename") {
        fields.entries.push_back(
            FormEntry{"filename-" + current_name, index, true, std::move(value)});
      } else {
        continue;
      }
      if (fields.entries.size() > kMaxFormFields)
        return Refused(std::move(fields), FormRefusal::kTooLarge,
                       "more than " + std::to_string(kMaxFormFields) + " fields");
    }
  }
  return fields;
}

FieldFiles WriteFormFields(const FormFields& fields, std::string_view spool_folder,
                           std::string_view tmp_folder) {
  FieldFiles files;
  std::string scratch;
  size_t entry = 0;
  for (size_t index = 0; index < fields.parts.size(); ++index) {
    const FormPart& part = fields.parts[index];
    if (!WriteScratch(scratch, spool_folder, part.bytes)) {
      // A part left out would reach the handler as a form without it.
      files.failure = WriteFailure(scratch.empty() ? spool_folder : std::string_view(scratch),
                                   part.bytes.size());
      return files;
    }
    std::string content_file;  // shared by the part's name entries
    for (; entry < fields.entries.size() && fields.entries[entry].part == index; ++entry) {
      const FormEntry& field = fields.entries[entry];
      std::string file;
      if (field.is_file_name) {
        file = CreateFreshFile(tmp_folder, field.file_name);
      } else {
        if (content_file.empty()) content_file = CreateFreshFile(tmp_folder, part.content);
        file = content_file;
      }
      if (file.empty()) {
        files.failure = WriteFailure(
            tmp_folder, field.is_file_name ? field.file_name.size() : part.content.size());
        return files;
      }
      files.names += field.name;
      files.names += kFieldSeparator;
      files.paths += file;
      files.paths += kFieldSeparator;
    }
  }
  return files;
}

}  // namespace zelmor
