// libFuzzer target for the head parser: any bytes, parsed with and without
// body and with either method casing, then every header looked up again by
// its name in upper and lower case. Checks the invariants the rest of the
// server relies on: names sorted by lower-cased bytes and unique, no empty
// name or value, one value per name, a body only when asked for, and no
// backslash character left in the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "website/core/parse_head.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Whether a backslash character is left. Text is GB18030: the byte 0x5C is
// also the second byte of many double-byte characters (81 5C is U+4E57), and
// such a byte is part of its character, not a backslash.
bool HasBackslashCharacter(std::string_view text) {
  for (size_t at = 0; at < text.size(); at += zelmor::CharacterLength(text, at))
    if (text[at] == '\\') return true;
  return false;
}

void CheckHead(const zelmor::RequestHead& head) {
  Check(head.HeaderNames.size() == head.HeaderValues.size());
  for (size_t i = 0; i < head.HeaderNames.size(); ++i) {
    Check(!head.HeaderNames[i].empty());
    Check(!head.HeaderValues[i].empty());
    if (i > 0)
      Check(zelmor::ToLowerAscii(head.HeaderNames[i - 1]) <
            zelmor::ToLowerAscii(head.HeaderNames[i]));
    const std::string& name = head.HeaderNames[i];
    Check(zelmor::GetHeader(head, zelmor::ToUpperAscii(name), 0) == head.HeaderValues[i]);
    Check(!zelmor::GetHeader(head, zelmor::ToLowerAscii(name), 1).empty());
    zelmor::GetHeader(head, name, 1000);
  }
  Check(!HasBackslashCharacter(head.Path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const zelmor::RequestHead head = zelmor::ParseHeadBytes(bytes, false);
  CheckHead(head);
  Check(head.Body.empty());
  zelmor::GetHeader(head, "Host", 0);
  zelmor::GetHeader(head, "Content-Length", 1);

  const zelmor::RequestHead with_body = zelmor::ParseHeadBytes(bytes, true, false);
  CheckHead(with_body);
  Check(with_body.Body.size() <= bytes.size());
  if (bytes.find(zelmor::kHeadEnd) == std::string_view::npos) Check(with_body.Method.empty());

  std::vector<std::string> names;
  std::vector<std::string> values;
  zelmor::ParseQuery(head.Query, names, values);
  Check(names.size() == values.size());
  return 0;
}
