#include "website/response/byte_ranges.h"

namespace zelmor {

void ApplyRanges(RequestState&) {}

std::string BuildRangeText(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::string text;
  for (const auto& [start, end] : ranges) {
    if (!text.empty()) text += ',';
    text += std::to_string(start) + "-" + std::to_string(end);
  }
  return text;
}

}  // namespace zelmor
