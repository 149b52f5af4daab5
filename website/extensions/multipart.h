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
// delimiter. Pure; thread-safe.
#pragma once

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
};

// The first `boundary` parameter of a Content-Type value (name compared
// without regard to case), or empty.
std::string MultipartBoundary(std::string_view content_type);

MultipartParts SplitMultipart(std::string_view content_type, std::string_view body);

}  // namespace zelmor
