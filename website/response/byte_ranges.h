// Byte ranges: answers a request that carries a Range header with the
// requested slices of the resource (206), or with 416 when the header asks
// for nothing the resource holds. Several ranges give one body that is the
// plain concatenation of the slices and one Content-Range value listing all
// of them; no multipart body is built.
//
// A file is never read here: its slices become `FileSlices` of
// `ResourcePath` and are sent from the file. A body already built in memory
// (a listing, a status page, a handler's output) is cut in place. Positions
// are 64-bit throughout. All functions run on the request worker and keep no
// state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "website/core/request_state.h"

namespace zelmor {

// Each request may ask for at most this many ranges. Overlapping ranges
// ("bytes=0-,0-,0-,...") make a small request cost a large answer; real
// clients ask for one range, rarely a handful.
constexpr size_t kMaxRangesPerRequest = 100;

// The (start, end) pairs, both inclusive and in request order, that the
// Range value `header` asks of a resource of `total_size` bytes; nullopt
// when the value is unusable (a malformed item, a start at or past the end,
// an end before its start, more than kMaxRangesPerRequest ranges). Success
// may hold no pair at all ("bytes="). An end past the resource is kept as
// asked; only the slice read for it stops at the end. A suffix longer than
// the resource gives a negative start.
std::optional<std::vector<BytePair>> ParseRanges(std::string_view header, int64_t total_size);

// The Range stage: sets `StatusText` (206, or 416), `Ranges`, `TotalSize`
// and the body (file slices or a cut in-memory body).
void ApplyRanges(RequestState& state);

// "start-end" pairs joined by ","; empty when there are none.
std::string BuildRangeText(const std::vector<BytePair>& ranges);

}  // namespace zelmor
