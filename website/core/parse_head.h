// Parsing of a request head (and of a handler's response file, which has the
// same shape) into a `RequestHead`, header lookup, percent-decoding and
// query splitting. The head bytes arrive as UTF-8: header lines are
// converted to the programs' GB18030 text before they are parsed, and the
// request target is percent-decoded first and then converted, once. All
// functions are pure (the file variant only reads the file) and safe to
// call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "website/core/request_state.h"

namespace zelmor {

// The blank line that ends a head.
inline constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Parses `bytes`, the content of a spool or response file from its start.
// When the bytes hold no blank line, the result is empty with `with_body`,
// and otherwise all of `bytes` is taken as the head. `Body` is filled only
// with `with_body`: everything after the blank line.
RequestHead ParseHeadBytes(std::string_view bytes, bool with_body, bool upper_case_method = true);

// The same over a file, reading only the head (and the body when asked).
// A missing file parses like empty content.
RequestHead ParseHead(std::string_view file_path, bool with_body, bool upper_case_method = true);

// The value of header `name` (ASCII case ignored): with `occurrence` 0 all
// lines joined by CR LF; with n >= 1 the n-th line, or the last line when
// there are fewer (values below 0 count as 1). "" when the header is absent.
std::string GetHeader(const RequestHead& head, std::string_view name, int occurrence = 1);

// Decodes %XX escapes (hex digits in either case). A "%" not followed by two
// hex digits is dropped together with the (up to two) characters after it.
// "+" stays "+".
std::string PercentDecode(std::string_view text);

// Splits a query at "&" and ";" into name/value pairs (at the first "="),
// each trimmed of blanks; a piece without "=" is a name with an empty value.
// Empty pieces between separators count, a trailing one does not;
// duplicates stay in order. Both lists are replaced.
void ParseQuery(std::string_view query, std::vector<std::string>& names,
                std::vector<std::string>& values);

}  // namespace zelmor
