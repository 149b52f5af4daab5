// Helpers of the example handler libraries: splitting the argument lists,
// converting the server's GB18030 texts to UTF-8, escaping for HTML and
// JSON, bounded reads of the files the server hands over, unpredictable
// names, and writing a response file under a name no other call uses.
// Every function is reentrant and may run on many threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handler_kit {

// The items of a list whose every item is followed by `terminator`; a
// trailing piece without its terminator counts as an item too.
std::vector<std::string_view> SplitList(std::string_view list, std::string_view terminator);

// Strict conversion: none when `text` is not valid GB18030.
std::optional<std::string> Gb18030ToUtf8(std::string_view text);
// Lenient conversion: invalid bytes become U+FFFD.
std::string Gb18030ToUtf8Lossy(std::string_view text);

std::string EscapeHtml(std::string_view utf8);
// A JSON string literal (with its quotes) of UTF-8 text. Besides what JSON
// requires, "<", ">" and "&" are escaped (the text can close a script
// element when the JSON is placed in a page) and so are U+2028 and U+2029
// (line ends to JavaScript before ES2019).
std::string JsonString(std::string_view utf8);
// Percent-escapes everything but unreserved URL characters.
std::string PercentEncode(std::string_view bytes);

// Content of a file named by a GB18030 path, at most `limit` bytes of it;
// none when unreadable. Field files hold whatever a client sent: read only
// as much as the handler can use.
std::optional<std::string> ReadFile(std::string_view gb18030_path,
                                    size_t limit = static_cast<size_t>(-1));

// `count` random bytes from the system, as lower-case hexadecimal; "" when
// the system has none to give.
std::string RandomHex(size_t count);

// The value of request header `name` (ASCII case ignored) from the header
// texts the server passes, or "".
std::string_view HeaderValue(std::string_view header_names, std::string_view header_values,
                             std::string_view name);

// The header line every example answer carries: browsers take the
// Content-Type as given and never guess from the bytes.
inline constexpr std::string_view kNoSniff = "X-Content-Type-Options: nosniff\r\n";

// Writes a response file into the Tmp folder of `server_dir` (GB18030):
// first line `status_token` + " / HTTP/1.1", then `header_lines` (each
// ended by CR LF) and kNoSniff, an empty line and `body`. The file gets a
// new random name (created exclusively, readable by this account only).
// Returns its path (GB18030), or "" when it could not be written.
std::string WriteResponseFile(std::string_view server_dir, std::string_view prefix,
                              std::string_view status_token, std::string_view header_lines,
                              std::string_view body);

// Keeps `path` in this thread's result buffer and returns it as the
// handler's result: the server copies it before this thread calls again.
// NULL for an empty path.
const char* ReturnPath(std::string path);

}  // namespace handler_kit
