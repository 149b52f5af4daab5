// libFuzzer target for the range parser. Input: an optional first line with
// the resource size in decimal, then the Range value (without a first line
// the size is 1000). Checks what the answer stages rely on: at most
// kMaxRangesPerRequest pairs, a start never past the size and an end never
// more than one before its start, a Content-Range text with one item per
// pair; and that cutting an in-memory body of that size gives exactly the
// bytes of the pairs, clipped to the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "website/core/parse_head.h"
#include "website/core/status_text.h"
#include "website/response/byte_ranges.h"

namespace {

// Sizes above this are clamped; positions up to it exercise 64-bit values.
constexpr int64_t kLargestSize = int64_t{1} << 40;
// In-memory bodies are kept small so each input runs fast.
constexpr int64_t kLargestBody = 4096;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckPairs(const std::vector<zelmor::BytePair>& pairs, int64_t total) {
  Check(pairs.size() <= zelmor::kMaxRangesPerRequest);
  for (const auto& [start, end] : pairs) {
    Check(start <= total);
    // Wide arithmetic: a start of INT64_MIN (a suffix past INT64_MAX of a
    // missing resource) has no predecessor in 64 bits.
    Check(static_cast<__int128>(end) >= static_cast<__int128>(start) - 1);
  }
  const std::string text = zelmor::BuildRangeText(pairs);
  Check(text.empty() == pairs.empty());
  if (!pairs.empty())
    Check(static_cast<size_t>(std::count(text.begin(), text.end(), ',')) == pairs.size() - 1);
}

// The bytes the pairs select from `body`: a negative start counts as 0, the
// end is cut at the last byte.
std::string Selected(const std::string& body, const std::vector<zelmor::BytePair>& pairs) {
  std::string out;
  const int64_t size = static_cast<int64_t>(body.size());
  for (const auto& [start, end] : pairs)
    for (int64_t at = std::max<int64_t>(start, 0); at <= end && at < size; ++at) out += body[at];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int64_t total = 1000;
  if (const size_t line_end = input.find('\n'); line_end != std::string_view::npos) {
    total =
        std::clamp<int64_t>(zelmor::LeadingInteger(input.substr(0, line_end)), -1, kLargestSize);
    input.remove_prefix(line_end + 1);
  }

  if (std::optional<std::vector<zelmor::BytePair>> pairs = zelmor::ParseRanges(input, total))
    CheckPairs(*pairs, total);

  // The stage over an in-memory body, with the value as the head carries it.
  zelmor::RequestState state;
  state.head =
      zelmor::ParseHeadBytes("GET / HTTP/1.1\r\nRange: " + std::string(input) + "\r\n\r\n", false);
  const std::string header = zelmor::GetHeader(state.head, "Range", 1);
  if (header.empty()) return 0;
  state.answer.status = zelmor::StatusFromText("200 OK");
  for (int64_t i = 0; i < std::clamp<int64_t>(total, 0, kLargestBody); ++i)
    state.answer.body += static_cast<char>('a' + i % 26);
  const std::string body = state.answer.body;
  const std::optional<std::vector<zelmor::BytePair>> expected =
      zelmor::ParseRanges(header, static_cast<int64_t>(body.size()));
  zelmor::ApplyRanges(state);
  Check(!state.answer.body_from_file);
  Check(state.answer.total_size == static_cast<int64_t>(body.size()));
  if (expected) {
    Check(state.answer.status.code == 206);
    Check(state.answer.ranges == *expected);
    Check(state.answer.body == Selected(body, *expected));
  } else {
    Check(state.answer.status.code == 416);
    Check(state.answer.ranges.empty());
    Check(state.answer.body == body);
  }
  return 0;
}
