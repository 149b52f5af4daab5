#include "website/response/response_head.h"

#include <cmath>
#include <optional>
#include <vector>

#include "common/text.h"
#include "platform/files/files.h"
#include "platform/text/text_codec.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/status_text.h"
#include "website/response/byte_ranges.h"
#include "website/response/static_resource.h"

namespace zelmor {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Status 100 (only a handler can produce it) carries no entity headers.
constexpr int kContinueStatus = 100;
constexpr int kNotModifiedStatus = 304;
// Statuses below this one describe the resource itself (with 304).
constexpr int kFirstRedirectStatus = 300;
// Expiry settings are minutes as real numbers; a setting beyond 100 years
// is held there, so the conversion to whole seconds cannot overflow.
constexpr double kMaxExpiresMinutes = 100.0 * 366 * 24 * 60;

// Whole minutes of an expiry setting (fraction dropped toward zero), as
// seconds.
int64_t ExpirySeconds(double minutes) {
  if (!std::isfinite(minutes)) return 0;
  if (minutes > kMaxExpiresMinutes) minutes = kMaxExpiresMinutes;
  if (minutes < -kMaxExpiresMinutes) minutes = -kMaxExpiresMinutes;
  return static_cast<int64_t>(minutes) * 60;
}

void AddLine(std::string& head, std::string_view name, std::string_view value) {
  head.append(name);
  head.append(": ");
  head.append(value);
  head.append(kLineEnd);
}

// Content-length: the body as it would be sent. A HEAD answer carries no
// body of its own, so its length is the file's size; a HEAD with nothing
// behind it reports 0.
int64_t ContentLength(const RequestState& state) {
  const int64_t body = state.answer.BodyLength();
  if (state.head.Method != "HEAD" || body != 0) return body;
  const int64_t size = ResourceSize(state.answer);
  return size < 0 ? 0 : size;
}

void AddDates(const RequestState& state, int64_t now_unix, std::string& head) {
  const int code = state.answer.status.code;
  const bool file_backed = !state.answer.resource_path.empty() &&
                           (code < kFirstRedirectStatus || code == kNotModifiedStatus);
  const StartupSettings& settings = Process().Settings;

  if (!file_backed) {
    if (state.handler.is_dynamic) return;
    AddLine(head, "Last-Modified", HttpDateUnix(now_unix));
    AddLine(head, "Expires", HttpDateUnix(now_unix + ExpirySeconds(settings.IndexExpires)));
    return;
  }
  if (state.handler.is_dynamic) {
    // An API may be cached for its whole minutes only: 0.5 adds nothing, so
    // the header never says "expires now".
    if (ExpirySeconds(state.handler.api_expires) > 0 &&
        GetHeader(state.handler.output, "Expires", 0).empty())
      AddLine(head, "Expires", HttpDateUnix(now_unix + ExpirySeconds(state.handler.api_expires)));
    return;
  }
  // A file that vanished since it was resolved has no last-write time to
  // report; the line is left out rather than sending a made-up date.
  if (std::optional<platform::FileTime> written = ResourceWriteTime(state.answer))
    AddLine(head, "Last-Modified", HttpDateUnix(written->seconds));
  AddLine(head, "Expires", HttpDateUnix(now_unix + ExpirySeconds(settings.Expires)));
}

}  // namespace

std::string BuildResponseHead(const RequestState& state, int64_t now_unix) {
  std::string head = "HTTP/1.1 " + state.answer.status.text + std::string(kLineEnd);

  if (state.answer.status.code != kContinueStatus) {
    // Entity lines: the handler's own headers, or ours unless redirecting.
    if (state.handler.is_dynamic) {
      const RequestHead& output = state.handler.output;
      for (size_t i = 0; i < output.HeaderNames.size() && i < output.HeaderValues.size(); ++i)
        for (const std::string& part : Split(output.HeaderValues[i], kLineEnd))
          AddLine(head, output.HeaderNames[i], part);
    } else if (state.answer.status.text.empty() || state.answer.status.text[0] != '3') {
      AddLine(head, "Content-Type", state.answer.content_type);
      const bool keep_alive =
          ToLowerAscii(GetHeader(state.head, "Connection", 1)) == "keep-alive" &&
          !state.answer.close_after_response;
      AddLine(head, "Connection", keep_alive ? "keep-alive" : "close");
      for (const std::string& line : Process().Settings.ExtraResponseLines) {
        head.append(line);
        head.append(kLineEnd);
      }
    }

    // Length and encoding. Over HTTPS a body without a content coding says
    // nothing of one: "identity" is reserved for Accept-Encoding (RFC 9110,
    // 18.6), and TLS scanners take any Content-Encoding for compression
    // (BREACH). Plain answers keep the line, as they always had it.
    AddLine(head, "Content-length", std::to_string(ContentLength(state)));
    if (!state.client.tls || state.answer.content_encoding != "identity")
      AddLine(head, "Content-Encoding", state.answer.content_encoding);
    AddLine(head, "Accept-Ranges", "bytes");

    AddDates(state, now_unix, head);

    // Range and location.
    if (!GetHeader(state.head, "Range", 0).empty()) {
      // "*" also when no range was accepted although a body is sent (a 416
      // that keeps an in-memory page), so the header stays well-formed.
      const std::string range = state.answer.BodyLength() != 0 && !state.answer.ranges.empty()
                                    ? BuildRangeText(state.answer.ranges)
                                    : "*";
      AddLine(head, "Content-Range",
              "bytes " + range + "/" + std::to_string(state.answer.total_size));
    }
    if (!state.answer.location.empty())
      AddLine(head, "Location",
              state.answer.location_encoded ? state.answer.location
                                            : EncodeLocation(state.answer.location));
  }

  AddLine(head, "Date", HttpDateUnix(now_unix));
  head.append("Server: ZELMOR\r\n\r\n");
  return head;
}

std::string EncodeLocation(std::string_view location) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string utf8 = platform::Gb18030ToUtf8(location);
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || c == ' ' || c == '#' || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zelmor
