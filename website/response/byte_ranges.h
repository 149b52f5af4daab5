// Byte ranges: answers requests that carry a Range header with the
// requested slices (206) or 416. Runs on the request worker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "website/intake/request_state.h"

namespace zelmor {

void ApplyRanges(RequestState& state);
// "start-end" pairs joined by ","; empty when there are none.
std::string BuildRangeText(const std::vector<std::pair<int64_t, int64_t>>& ranges);

}  // namespace zelmor
