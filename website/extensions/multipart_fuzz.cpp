// libFuzzer target for the multipart split and the form fields. The input's
// first line is the Content-Type value, the rest the body. The split is
// checked against the same split done step by step over whole copies (and
// against itself when bounded), and the fields for their shape: within the
// bounds, every entry from a part in order, every name "name-..." or
// "filename-...", as many data files as names once written.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/extensions/form_fields.h"
#include "website/extensions/multipart.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> ReferenceSplit(std::string_view content_type, std::string_view body) {
  const std::string boundary = zelmor::MultipartBoundary(content_type);
  std::string text = zelmor::ReplaceAll(body, "\r\n--" + boundary + "--\r\n", "");
  text.insert(0, "\r\n");
  std::vector<std::string> pieces = zelmor::Split(text, "\r\n--" + boundary + "\r\n");
  pieces.erase(pieces.begin());
  return pieces;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelmor::testing::TempDir spool;  // the scratch file's folder
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  const std::string_view content_type = input.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  const zelmor::MultipartParts parts = zelmor::SplitMultipart(content_type, body);
  const std::vector<std::string> expected = ReferenceSplit(content_type, body);
  Check(parts.parts.size() == expected.size());
  for (size_t i = 0; i < expected.size(); ++i) Check(parts.parts[i] == expected[i]);

  // Bounded split: the first parts of the whole split, and whether more.
  const size_t bound = size % 4;
  const zelmor::MultipartParts first = zelmor::SplitMultipart(content_type, body, bound);
  Check(first.more == (expected.size() > bound));
  Check(first.parts.size() == std::min(bound, expected.size()));
  for (size_t i = 0; i < first.parts.size(); ++i) Check(first.parts[i] == expected[i]);

  const zelmor::FormFields fields = zelmor::ReadFormFields(parts);
  if (fields.refusal != zelmor::FormRefusal::kNone) {
    Check(fields.entries.empty());
  } else {
    Check(fields.entries.size() <= zelmor::kMaxFormFields);
    size_t previous_part = 0;
    for (const zelmor::FormEntry& entry : fields.entries) {
      Check(entry.part < fields.parts.size() && entry.part >= previous_part);
      previous_part = entry.part;
      Check(StartsWith(entry.name, entry.is_file_name ? "filename-" : "name-"));
    }
    const zelmor::FieldFiles files = zelmor::WriteFormFields(fields, spool.path(), spool.path());
    Check(files.failure.empty());
    Check(zelmor::Split(files.names, "|?|").size() == zelmor::Split(files.paths, "|?|").size());
  }

  // Each call leaves its scratch file; a long run would pile them up.
  for (const std::string& file :
       zelmor::platform::ListDirectory(spool.path(), "*", zelmor::platform::EntryKind::kFiles))
    zelmor::platform::DeleteFile(spool.File(file));
  return 0;
}
