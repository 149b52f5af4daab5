#include "website/core/parse_head.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/text.h"
#include "platform/text/text_codec.h"
#include "website/core/file_search.h"

namespace zelmor {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// The request line holds method, target and version; words after the third
// are ignored.
constexpr size_t kRequestLineWords = 3;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the request line (still UTF-8, as received) into method, target
// and version. The target is percent-decoded first and converted to GB18030
// once, so a target sent as raw UTF-8 and one sent percent-encoded give the
// same path.
void ParseRequestLine(std::string_view line, bool upper_case_method, RequestHead& head) {
  std::vector<std::string> words = Split(line, " ", /*drop_trailing_empty=*/true);
  if (words.size() > kRequestLineWords) words.resize(kRequestLineWords);

  if (words.size() >= 1) {
    const std::string method = platform::Utf8ToGb18030(words[0]);
    head.Method = upper_case_method ? ToUpperAscii(method) : method;
  }
  if (words.size() >= 2) {
    head.Target = words[1];
    const std::string target = platform::Utf8ToGb18030(PercentDecode(words[1]));
    const size_t question = target.find('?');
    if (question != std::string::npos) {
      head.Path = SlashesForBackslashes(std::string_view(target).substr(0, question));
      head.Query = target.substr(question + 1);
    } else {
      head.Path = SlashesForBackslashes(target);
    }
  }
  if (words.size() >= 3)
    head.Version =
        words[2].empty() ? "#No_Version" : ToUpperAscii(platform::Utf8ToGb18030(words[2]));
}

// Every line after the request line is "name: value"; lines without a name
// or without a value are ignored. Repeated names (ASCII case ignored) share
// one entry named as first seen, their values joined by CR LF in line order.
void ParseHeaderLines(std::string_view text, RequestHead& head) {
  struct Entry {
    std::string name;
    std::string value;
  };
  std::map<std::string, Entry> by_lowered;  // ordered by lower-cased name

  size_t at = text.find(kLineEnd);
  while (at != std::string_view::npos) {
    const size_t begin = at + kLineEnd.size();
    const size_t next = text.find(kLineEnd, begin);
    const std::string_view line =
        text.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    at = next;

    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimBlanks(line.substr(0, colon));
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (name.empty() || value.empty()) continue;

    auto [it, inserted] = by_lowered.try_emplace(ToLowerAscii(name));
    if (inserted) {
      it->second.name = std::string(name);
      it->second.value = std::string(value);
    } else {
      it->second.value.append(kLineEnd);
      it->second.value.append(value);
    }
  }

  head.HeaderNames.reserve(by_lowered.size());
  head.HeaderValues.reserve(by_lowered.size());
  for (auto& [lowered, entry] : by_lowered) {
    head.HeaderNames.push_back(std::move(entry.name));
    head.HeaderValues.push_back(std::move(entry.value));
  }
}

// Parses head bytes (request line, header lines, optionally the blank line).
RequestHead ParseHeadText(std::string_view head_bytes, bool upper_case_method) {
  RequestHead head;
  ParseRequestLine(head_bytes.substr(0, head_bytes.find(kLineEnd)), upper_case_method, head);
  ParseHeaderLines(platform::Utf8ToGb18030(head_bytes), head);
  return head;
}

}  // namespace

RequestHead ParseHeadBytes(std::string_view bytes, bool with_body, bool upper_case_method) {
  const size_t end = bytes.find(kHeadEnd);
  if (end == std::string_view::npos) {
    if (with_body) return RequestHead();
    return ParseHeadText(bytes, upper_case_method);
  }
  RequestHead head = ParseHeadText(bytes.substr(0, end + kHeadEnd.size()), upper_case_method);
  if (with_body) head.Body = std::string(bytes.substr(end + kHeadEnd.size()));
  return head;
}

RequestHead ParseHead(std::string_view file_path, bool with_body, bool upper_case_method) {
  const int64_t end = FindInFile(file_path, kHeadEnd, 0);
  if (end < 0) {
    if (with_body) return RequestHead();
    return ParseHeadText(ReadFileRange(file_path, 0, 0, /*limited=*/false), upper_case_method);
  }
  const int64_t body_start = end + static_cast<int64_t>(kHeadEnd.size());
  RequestHead head =
      ParseHeadText(ReadFileRange(file_path, 0, body_start, /*limited=*/true), upper_case_method);
  if (with_body) head.Body = ReadFileRange(file_path, body_start, 0, /*limited=*/false);
  return head;
}

std::string GetHeader(const RequestHead& head, std::string_view name, int occurrence) {
  const size_t count = std::min(head.HeaderNames.size(), head.HeaderValues.size());
  size_t low = 0;
  size_t high = count;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const int order = CompareLowered(head.HeaderNames[mid], name);
    if (order == 0) {
      const std::string& value = head.HeaderValues[mid];
      if (occurrence == 0) return value;
      const std::vector<std::string> lines = Split(value, kLineEnd);
      const size_t wanted = static_cast<size_t>(std::max(occurrence, 1));
      return lines[std::min(wanted, lines.size()) - 1];
    }
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return std::string();
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high >= 0 && low >= 0) out.push_back(static_cast<char>(high * 16 + low));
    i += 2;  // the escape, valid or not, is consumed with its two characters
  }
  return out;
}

void ParseQuery(std::string_view query, std::vector<std::string>& names,
                std::vector<std::string>& values) {
  names.clear();
  values.clear();
  for (const std::string& piece : Split(ReplaceAll(query, "&", ";"), ";", true)) {
    const size_t equals = piece.find('=');
    const std::string_view whole(piece);
    if (equals == std::string::npos) {
      names.emplace_back(TrimBlanks(whole));
      values.emplace_back();
    } else {
      names.emplace_back(TrimBlanks(whole.substr(0, equals)));
      values.emplace_back(TrimBlanks(whole.substr(equals + 1)));
    }
  }
}

}  // namespace zelmor
