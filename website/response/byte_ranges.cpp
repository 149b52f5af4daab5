#include "website/response/byte_ranges.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "platform/files/files.h"
#include "website/core/parse_head.h"
#include "website/core/status_text.h"
#include "website/response/static_resource.h"

namespace zelmor {

namespace {

constexpr int kPartialContent = 206;
constexpr int kRangeNotSatisfiable = 416;
// A status below this one becomes 206 before the header is parsed.
constexpr int kBelowPartial = 201;
// A failed parse turns statuses below this one into 416; other error
// statuses stay.
constexpr int kBelowKeptError = 401;
// The slices replace the body only while the status is at most this.
constexpr int kLastSlicedStatus = 400;

constexpr std::string_view kUnit = "bytes=";
// A value without the unit is read from its fifth character on, as if a
// four-letter unit and its "=" stood there.
constexpr size_t kUnitlessSkip = 4;

// The range list of a Range value: the text after "bytes=", or the value
// without its first four characters when the unit is missing.
std::string_view RangeList(std::string_view header) {
  const size_t at = header.find(kUnit);
  if (at != std::string_view::npos) return header.substr(at + kUnit.size());
  return header.size() > kUnitlessSkip ? header.substr(kUnitlessSkip) : std::string_view();
}

// The inclusive end of a slice of a pair over `size` bytes: the pair's end
// cut at the last byte.
int64_t SliceLast(const BytePair& pair, int64_t size) { return std::min(pair.second, size - 1); }

}  // namespace

std::optional<std::vector<BytePair>> ParseRanges(std::string_view header, int64_t total_size) {
  std::vector<BytePair> pairs;
  for (const std::string& item : Split(RangeList(header), ",")) {
    if (item.empty()) continue;
    const size_t dash = item.find('-');
    if (dash == std::string::npos) return std::nullopt;
    // At most two parts: whatever follows a second "-" is dropped.
    const std::string_view first = std::string_view(item).substr(0, dash);
    std::string_view second = std::string_view(item).substr(dash + 1);
    second = second.substr(0, second.find('-'));

    if (first.empty() && second.empty()) continue;
    if (first.empty()) {
      // Suffix form -N: the last N bytes (a negative start when N > size).
      // The start saturates instead of wrapping: a size of -1 (a missing
      // resource) and a suffix past INT64_MAX meet at INT64_MIN.
      const int64_t count = LeadingInteger(second);
      int64_t start = 0;
      if (__builtin_sub_overflow(total_size, count, &start)) start = INT64_MIN;
      pairs.emplace_back(start, total_size - 1);
    } else {
      const int64_t start = LeadingInteger(first);
      if (start >= total_size) return std::nullopt;
      if (second.empty()) {
        pairs.emplace_back(start, total_size - 1);  // open form S-
      } else {
        const int64_t end = LeadingInteger(second);
        if (end < start) return std::nullopt;
        pairs.emplace_back(start, end);
      }
    }
    if (pairs.size() > kMaxRangesPerRequest) return std::nullopt;
  }
  return pairs;
}

void ApplyRanges(RequestState& state) {
  if (state.answer.status.code < kBelowPartial) state.answer.status = StatusFor(kPartialContent);

  // A regular file behind a static answer is sliced on disk; anything else
  // (listings, status pages, handler output, a path that names no file) is
  // the body in memory.
  const int64_t file_size = state.handler.is_dynamic || state.answer.resource_path.empty()
                                ? -1
                                : ResourceSize(state.answer);
  const bool from_file = file_size >= 0;
  state.answer.total_size = from_file ? file_size : static_cast<int64_t>(state.answer.body.size());

  std::optional<std::vector<BytePair>> pairs =
      ParseRanges(GetHeader(state.head, "Range", 1), state.answer.total_size);
  if (!pairs) {
    state.answer.ranges.clear();
    if (state.answer.status.code < kBelowKeptError)
      state.answer.status = StatusFor(kRangeNotSatisfiable);
    return;  // the body stays: empty for a file, the page for memory
  }
  state.answer.ranges = std::move(*pairs);
  if (state.answer.status.code > kLastSlicedStatus) return;

  const int64_t size = state.answer.total_size;
  if (from_file) {
    // A negative start (a suffix longer than the file) reads nothing.
    std::vector<FileSlice> slices;
    for (const BytePair& pair : state.answer.ranges) {
      if (pair.first < 0 || pair.first >= size) continue;
      slices.push_back({pair.first, SliceLast(pair, size) - pair.first + 1});
    }
    state.answer.file_slices = std::move(slices);
    state.answer.body_from_file = true;
    state.answer.body.clear();
    return;
  }
  // In memory a negative start counts as 0.
  std::string pieces;
  for (const BytePair& pair : state.answer.ranges) {
    const int64_t from = std::max<int64_t>(pair.first, 0);
    const int64_t last = SliceLast(pair, size);
    if (from > last) continue;
    pieces.append(state.answer.body, static_cast<size_t>(from),
                  static_cast<size_t>(last - from + 1));
  }
  state.answer.body = std::move(pieces);
}

std::string BuildRangeText(const std::vector<BytePair>& ranges) {
  std::string text;
  for (const auto& [start, end] : ranges) {
    if (!text.empty()) text += ',';
    text += std::to_string(start) + "-" + std::to_string(end);
  }
  return text;
}

}  // namespace zelmor
