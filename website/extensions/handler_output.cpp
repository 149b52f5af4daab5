#include "website/extensions/handler_output.h"

#include <array>
#include <mutex>
#include <set>

#include "common/text.h"
#include "website/core/status_text.h"

namespace zelmor {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Lines of the server's own: it writes them for every handler answer
// (length, encoding, ranges, date, server name), or they decide how the
// message is framed and how the connection goes on.
constexpr std::array<std::string_view, 11> kServerLines = {
    "Content-Length", "Transfer-Encoding", "Content-Encoding", "Content-Range",
    "Accept-Ranges",  "Date",              "Server",           "Connection",
    "Keep-Alive",     "Upgrade",           "Trailer",
};

// Handlers the log has spoken of, at most this many: their labels come from
// the registries, so the number is the operator's, but bounded all the same.
constexpr size_t kMaxNotedHandlers = 4096;
// Longest name or label the log repeats, and the most lines one note names.
constexpr size_t kMaxLoggedText = 64;
constexpr size_t kMaxLoggedLines = 8;

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool IsTokenCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsTokenCharacter(static_cast<unsigned char>(c))) return false;
  return true;
}

bool HoldsControl(std::string_view text) {
  for (char c : text)
    if (IsControl(static_cast<unsigned char>(c))) return true;
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsServerLine(std::string_view name) {
  for (std::string_view own : kServerLines)
    if (EqualsIgnoreCase(name, own)) return true;
  return false;
}

// `text` as the log may repeat it: printable ASCII only, cut short.
std::string Loggable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxLoggedText)) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte >= 0x20 && byte < 0x7F && c != ';' ? c : '?';
  }
  if (text.size() > kMaxLoggedText) out += "...";
  return out;
}

}  // namespace

std::optional<ResponseStatus> CheckedHandlerStatus(std::string_view first_word,
                                                   DroppedLines& dropped) {
  const std::string text = ReplaceAll(first_word, "_", " ");
  const bool three_digits =
      text.size() >= 3 && text[0] != '0' && IsDigit(text[0]) && IsDigit(text[1]) && IsDigit(text[2]);
  if (!three_digits || (text.size() > 3 && text[3] != ' ')) {
    dropped.push_back("status " + Loggable(text) + " (not a status)");
    return std::nullopt;
  }
  const int code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
  // A bare code goes out bare ("HTTP/1.1 200"), as the server writes any
  // code without a reason.
  if (text.size() <= 4) return ResponseStatus{code, text};
  if (HoldsControl(std::string_view(text).substr(4))) {
    dropped.push_back("status reason (control bytes)");
    return StatusFor(code);
  }
  return ResponseStatus{code, text};
}

void DropUnsafeHeaderLines(RequestHead& output, DroppedLines& dropped) {
  const size_t count = std::min(output.HeaderNames.size(), output.HeaderValues.size());
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (size_t i = 0; i < count; ++i) {
    std::string& name = output.HeaderNames[i];
    if (!IsToken(name)) {
      dropped.push_back("header " + Loggable(name) + " (not a header name)");
      continue;
    }
    if (IsServerLine(name)) {
      dropped.push_back("header " + Loggable(name) + " (written by the server)");
      continue;
    }
    // Values of a header given on several lines are joined by CR LF.
    std::string kept;
    bool dropped_line = false;
    for (const std::string& line : Split(output.HeaderValues[i], kLineEnd)) {
      if (HoldsControl(line)) {
        dropped_line = true;
        continue;
      }
      if (!kept.empty()) kept += kLineEnd;
      kept += line;
    }
    if (dropped_line) dropped.push_back("header " + Loggable(name) + " (control bytes)");
    if (kept.empty()) continue;
    names.push_back(std::move(name));
    values.push_back(std::move(kept));
  }
  output.HeaderNames = std::move(names);
  output.HeaderValues = std::move(values);
}

std::string FirstDropNote(std::string_view label, const DroppedLines& dropped) {
  if (dropped.empty()) return std::string();
  static std::mutex lock;
  static std::set<std::string, std::less<>> noted;  // guarded by lock
  {
    std::lock_guard<std::mutex> hold(lock);
    if (noted.count(label) != 0 || noted.size() >= kMaxNotedHandlers) return std::string();
    noted.emplace(label);
  }
  std::string note = "* [I] DLL " + Loggable(label) + " answered lines that were not sent: ";
  for (size_t i = 0; i < dropped.size() && i < kMaxLoggedLines; ++i) {
    if (i > 0) note += ", ";
    note += dropped[i];
  }
  if (dropped.size() > kMaxLoggedLines)
    note += " and " + std::to_string(dropped.size() - kMaxLoggedLines) + " more";
  note += ";\r\n";
  return note;
}

}  // namespace zelmor
