/*
 * Decides for each answer whether to send the body gzip-compressed, and swaps the compressed bytes
 * in when it does. CompressResponse first rules out empty bodies, HEAD requests and types outside
 * GzipTypes. It then passes NegotiateEncoding the length, the Accept-Encoding value, the
 * GzipMin..GzipMax bounds and a lambda that compresses either the in-memory body or the file
 * slices through the shared cache. Negotiation calls that lambda only once it reaches a gzip
 * token.
 */
#include "website/response/compression.h"

#include <optional>

#include "common/text.h"
#include "platform/system/clock.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/response/compressed_body_cache.h"
#include "website/response/gzip_body.h"

namespace zelmor {

namespace {

constexpr double kBytesPerKib = 1024;
// Slack on the KiB bounds, which are real numbers read from the settings.
constexpr double kBoundTolerance = 1e-7;

bool WithinBounds(int64_t length, const GzipBounds& bounds) {
  // With bounds 4..512 a 4095-byte body gives 4095 - 4096 = -1, outside the -1e-7 slack, so it
  // stays identity, while 4096 gives 0 and passes.
  const double n = static_cast<double>(length);
  return n - bounds.max_kib * kBytesPerKib <= kBoundTolerance &&
         n - bounds.min_kib * kBytesPerKib >= -kBoundTolerance;
}

}  // namespace

bool IsCompressibleType(std::string_view content_type, const std::vector<std::string>& types) {
  if (content_type.empty()) return false;
  for (const std::string& entry : types) {
    if (entry.empty()) continue;
    // An entry holding a slash must equal the whole type, so "application/javascript;
    // charset=utf-8" fails; a bare word such as "text" is matched as a prefix of the type.
    const bool full_type = entry.find('/') != std::string::npos;
    if (full_type ? EqualsIgnoreCase(entry, content_type)
                  : StartsWithIgnoreCase(content_type, entry))
      return true;
  }
  return false;
}

Negotiated NegotiateEncoding(int64_t body_length, std::string_view accept_encoding,
                             const GzipBounds& bounds, const std::function<std::string()>& gzip) {
  Negotiated identity;
  if (!WithinBounds(body_length, bounds)) return identity;

  // Kept across tokens so that "gzip, gzip" compresses only once and the second token rechecks the
  // same bytes.
  std::optional<std::string> compressed;  // computed at the first "gzip" token
  for (const std::string& item : Split(accept_encoding, ",")) {
    const std::string token = ToLowerAscii(TrimBlanks(item));
    if (token == "identity") return identity;
    if (token != "gzip") continue;  // deflate, compress and anything else
    if (!compressed) compressed = gzip();
    // An empty result counts as a failed compression, and a result as long as the body or longer
    // saves nothing; either way the loop moves on to later tokens.
    if (!compressed->empty() && static_cast<int64_t>(compressed->size()) < body_length)
      return Negotiated{ContentCoding::kGzip, std::move(*compressed)};
  }
  return identity;
}

void CompressResponse(RequestState& state) {
  // Written before any early return, so every path out of the stage leaves an explicit coding.
  state.answer.content_encoding = "identity";
  const StartupSettings& settings = Process().Settings;
  const int64_t length = state.answer.BodyLength();
  if (length == 0 || state.head.Method == "HEAD" ||
      !IsCompressibleType(state.answer.content_type, settings.GzipTypes))
    return;

  // Bodies within the bounds are small, so a file-backed one may be read.
  auto gzip = [&state]() {
    if (!state.answer.body_from_file) return GzipBody(state.answer.body);
    const OpenedFile opened{.info = state.answer.resource ? &*state.answer.resource : nullptr,
                            .file = state.answer.resource_file.get()};
    return GzipFileSlices(SharedCompressedBodyCache(), state.answer.resource_path,
                          state.answer.file_slices, platform::UnixNow(), opened);
  };
  Negotiated outcome = NegotiateEncoding(length, GetHeader(state.head, "Accept-Encoding", 1),
                                         {settings.GzipMin, settings.GzipMax}, gzip);
  if (outcome.coding != ContentCoding::kGzip) return;
  state.answer.body = std::move(outcome.body);
  // The body now lives in memory, so the file flag and the slices are dropped; BodyLength then
  // reports the compressed size.
  state.answer.body_from_file = false;
  state.answer.file_slices.clear();
  state.answer.content_encoding = "gzip";
}

}  // namespace zelmor
