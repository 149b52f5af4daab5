// Test-only: decodes a gzip stream with zlib, so tests check compressed
// bodies by what they decompress to rather than by their bytes.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace zelmor::testing {

// The decoded bytes of one complete gzip stream (the gzip wrapper is
// required); nullopt when the stream is damaged, cut short or followed by
// other bytes.
inline std::optional<std::string> Gunzip(std::string_view stream_bytes) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream_bytes.data()));
  stream.avail_in = static_cast<uInt>(stream_bytes.size());
  std::string out;
  char buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace zelmor::testing
