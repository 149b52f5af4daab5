// gzip compression of response bodies whose type is compressible, whose
// size lies within GzipMin..GzipMax KiB and whose client accepts gzip. Runs
// on the request worker after the content type is chosen and before the
// head is built, so Content-length gives what is sent. Byte-range answers
// are compressed after the slices were cut; Content-Range keeps the
// uncompressed positions. Each compression has its own zlib stream, so
// workers compress in parallel; the only shared state is the cache of
// compressed file bodies, which locks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "website/core/request_state.h"

namespace zelmor {

// Content codings by their historic numbers; negotiation yields only gzip
// or identity.
enum class ContentCoding { kGzip = 1, kDeflate = 2, kCompress = 3, kIdentity = 4 };

// Size bounds of compressible bodies in KiB (1024 bytes), both inclusive.
struct GzipBounds {
  double min_kib = 4;
  double max_kib = 512;
};

struct Negotiated {
  ContentCoding coding = ContentCoding::kIdentity;
  std::string body;  // the gzip bytes when `coding` is gzip; else empty
};

// True when `content_type` matches an entry of `types`: an entry without
// "/" (such as "text") matches every type that begins with it, a full type
// only itself, letters compared without regard to case. Empty entries and
// an empty type match nothing.
bool IsCompressibleType(std::string_view content_type, const std::vector<std::string>& types);

// The coding for a body of `body_length` bytes under the Accept-Encoding
// value `accept_encoding`: gzip when the body lies within `bounds` and a
// "gzip" token comes before any "identity" token and `gzip()` gives a
// non-empty result strictly shorter than the body; identity otherwise.
// Tokens are split at ",", trimmed and lower-cased; a token carrying a
// parameter ("gzip;q=1.0") matches nothing. `gzip` is called at most once,
// and only when a gzip token is reached.
Negotiated NegotiateEncoding(int64_t body_length, std::string_view accept_encoding,
                             const GzipBounds& bounds, const std::function<std::string()>& gzip);

// The stage: sets `ContentEncoding` ("gzip" or "identity") and, for gzip,
// replaces the body by its compressed form in memory. Never for HEAD or an
// empty body. A file-backed body is read slice by slice and compressed
// through the shared cache.
void CompressResponse(RequestState& state);

}  // namespace zelmor
