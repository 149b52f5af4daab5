// Cutting a multipart/form-data body into its parts. The boundary B comes
// from the request's Content-Type; every closing delimiter CR LF "--" B "--"
// CR LF is removed from the body, CR LF is put in front of it, and the
// result is split at every delimiter CR LF "--" B CR LF; what comes before
// the first delimiter is dropped. Each remaining piece is one part: its
// header lines, an empty line and its content. A body without the final
// CR LF keeps its closing delimiter inside the last part.
//
// Bodies run to tens of MiB, so parts are views: into the body itself, or,
// when a closing delimiter stands anywhere but at the very end, into one
// rebuilt copy the result owns. The body is scanned once for each kind of
// delimiter. A body may hold millions of tiny parts, so the split stops
// after a given number of parts and says so. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor {

struct MultipartParts {
  // In body order. Views into the body given to SplitMultipart, which must
  // outlive them, or into `rebuilt`.
  std::vector<std::string_view> parts;
  // The body with its closing delimiters removed, when that differs from a
  // prefix of the body. Held on the heap so that moving the record keeps the
  // views valid.
  std::unique_ptr<const std::string> rebuilt;
  // The body holds more parts than were asked for; `parts` holds the first
  // ones only.
  bool more = false;
};

// The first `boundary` parameter of a Content-Type value (name compared
// without regard to case), or empty.
std::string MultipartBoundary(std::string_view content_type);

// The parts of `body`, at most `max_parts` of them.
MultipartParts SplitMultipart(std::string_view content_type, std::string_view body,
                              size_t max_parts = SIZE_MAX);

}  // namespace zelmor
