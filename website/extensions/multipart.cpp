#include "website/extensions/multipart.h"

#include <utility>

#include "common/text.h"
#include "website/extensions/parameter_list.h"

namespace zelmor {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kDashes = "--";

// Finds occurrences of a delimiter left to right. The search looks for the
// delimiter's first byte (memchr) and compares from there (memcmp). Both
// delimiters are CR LF "--" + boundary + ..., and the boundary comes from one
// header line, so it holds no CR LF: a partial match can therefore never
// contain the start of another candidate, and the comparisons of one scan
// add up to at most the length of the body (plus the boundary at the end),
// however the body is built.
class Occurrences {
 public:
  explicit Occurrences(std::string pattern) : pattern_(std::move(pattern)) {}

  // Offset of the first occurrence at or after `from`, or npos.
  size_t Next(std::string_view text, size_t from) const { return text.find(pattern_, from); }
  size_t size() const { return pattern_.size(); }

 private:
  std::string pattern_;
};

// The body without its closing delimiters: a prefix of `body` when the
// only closing delimiter (if any) ends the body, otherwise a new copy.
std::string_view WithoutClosingDelimiters(std::string_view body, const Occurrences& closing,
                                          std::unique_ptr<const std::string>& rebuilt) {
  const size_t first = closing.Next(body, 0);
  if (first == std::string_view::npos) return body;
  const size_t after_first = first + closing.size();
  if (after_first == body.size()) return body.substr(0, first);

  auto copy = std::make_unique<std::string>();
  copy->reserve(body.size());
  size_t kept_from = 0;
  for (size_t at = first; at != std::string_view::npos; at = closing.Next(body, kept_from)) {
    copy->append(body.substr(kept_from, at - kept_from));
    kept_from = at + closing.size();
  }
  copy->append(body.substr(kept_from));
  rebuilt = std::move(copy);
  return *rebuilt;
}

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  for (const Parameter& parameter : ParseParameterList(content_type))
    if (EqualsIgnoreCase(parameter.name, "boundary")) return std::string(parameter.value);
  return std::string();
}

MultipartParts SplitMultipart(std::string_view content_type, std::string_view body,
                              size_t max_parts) {
  MultipartParts result;
  const std::string boundary = MultipartBoundary(content_type);
  const std::string dashed = std::string(kDashes) + boundary;
  const Occurrences closing(std::string(kLineEnd) + dashed + std::string(kDashes) +
                            std::string(kLineEnd));
  const std::string delimiter = std::string(kLineEnd) + dashed + std::string(kLineEnd);
  const Occurrences delimiters(delimiter);

  const std::string_view text = WithoutClosingDelimiters(body, closing, result.rebuilt);

  // The split runs over CR LF + text without building it: a delimiter can
  // use the two bytes in front only by starting right there, which is the
  // text starting with the delimiter's tail ("--" B CR LF).
  const std::string_view tail = std::string_view(delimiter).substr(kLineEnd.size());
  size_t part_start;
  if (text.substr(0, tail.size()) == tail) {
    part_start = tail.size();
  } else {
    const size_t first = delimiters.Next(text, 0);
    if (first == std::string_view::npos) return result;  // only the dropped piece
    part_start = first + delimiters.size();
  }
  for (;;) {
    if (result.parts.size() == max_parts) {
      result.more = true;
      return result;
    }
    const size_t next = delimiters.Next(text, part_start);
    if (next == std::string_view::npos) {
      result.parts.push_back(text.substr(part_start));
      return result;
    }
    result.parts.push_back(text.substr(part_start, next - part_start));
    part_start = next + delimiters.size();
  }
}

}  // namespace zelmor
