// gzip encoding of a whole body in memory with zlib (deflate inside the
// gzip wrapper of RFC 1952). Every call has its own zlib stream, so calls
// from several request workers at once need no lock. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zelmor {

// The complete gzip stream of `bytes`; empty when zlib fails.
std::string GzipBody(std::string_view bytes);

}  // namespace zelmor
