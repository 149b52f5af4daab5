#include "website/intake/host_control.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "website/core/process_state.h"
#include "website/core/setting_lookup.h"
#include "website/core/status_page.h"
#include "website/core/status_text.h"
#include "website/intake/https_redirect.h"

namespace zelmor {

namespace {

constexpr std::string_view kHostControlFile = "HostControl.ini";
// Longest host name: a DNS name has at most 253 characters (RFC 1035
// 2.3.4, less the root's dot); more is no name.
constexpr size_t kLongestHostName = 253;
// A port has at most five digits (65535).
constexpr size_t kLongestPort = 5;
// A switch of HostControl.ini is on only for exactly this text.
constexpr std::string_view kSwitchOn = "1";

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string HostSetting(std::string_view section, std::string_view key, std::string_view fallback) {
  return SettingLookup(kHostControlFile, section, key, fallback);
}

bool SwitchOn(std::string_view key) { return HostSetting("Control", key, "0") == kSwitchOn; }

// A configured code read as an integer; values beyond the int range are
// clamped so that nothing configured can overflow.
int ConfiguredCode(std::string_view key, std::string_view fallback) {
  const int64_t value = LeadingInteger(HostSetting("Control", key, fallback));
  return static_cast<int>(std::clamp<int64_t>(value, 0, INT32_MAX));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNameCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool IsIpv6Character(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

bool IsHostValue(std::string_view host) {
  std::string_view rest;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;  // "[::]" at least
    const std::string_view address = host.substr(1, close - 1);
    if (!std::all_of(address.begin(), address.end(), IsIpv6Character)) return false;
    rest = host.substr(close + 1);
  } else {
    const size_t colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (name.empty() || name.size() > kLongestHostName ||
        !std::all_of(name.begin(), name.end(), IsNameCharacter))
      return false;
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (rest.empty()) return true;
  const std::string_view port = rest.substr(1);
  return rest.front() == ':' && port.size() <= kLongestPort &&
         std::all_of(port.begin(), port.end(), IsDigit);
}

int ValidateRequest(const RequestHead& head) {
  if (head.Method != "GET" && head.Method != "POST" && head.Method != "HEAD") return 501;
  if (head.Path.empty() || (head.Path[0] != '/' && head.Path[0] != '\\')) return 400;
  return 0;
}

std::string ExpandRedirectTarget(std::string_view target, std::string_view path,
                                 std::string_view query_suffix) {
  const std::string_view arguments[2] = {path, query_suffix};
  size_t used = 0;
  std::string out;
  out.reserve(target.size() + path.size() + query_suffix.size());
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const char next = i + 1 < target.size() ? target[i + 1] : '\0';
    if (c == '%' && next == '%') {
      out += '%';
      ++i;
    } else if (c == '%' && next == 's' && used < 2) {
      out += arguments[used++];
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

bool ApplyHostControl(RequestState& state) {
  RequestHead& head = state.head;
  const std::string host_key = ToLowerAscii(state.host);
  const std::string redirect_target = HostSetting("Redirect", host_key, "");
  const bool host_allowed = HostSetting("Allow", host_key, "0") == kSwitchOn;

  // Host: missing, given on several lines (joined by CR LF at intake), or
  // no host at all ("evil.example/", "a@b", blanks): nothing a redirect may
  // name.
  if (state.host.empty() || state.host.find("\r\n") != std::string::npos ||
      !IsHostValue(state.host)) {
    SetStatusPage(state.answer, 400,
                  {{"Explain", "[Code -1] Host (" + state.host + ") is illegal."}});
    state.host = "#No_Host";
    return false;
  }

  // Path, as decoded at intake: no way up, and no control byte, which the
  // file system would cut the name at (a NUL) or a log line break at.
  if (head.Path.find("/..") != std::string::npos || HasControlByte(head.Path)) {
    SetStatusPage(state.answer, 400,
                  {{"Explain", "[Code -2] URL (" + head.Path + ") is illegal."}});
    head.Path = "#No_URL";
    return false;
  }

  // Per-host redirect; its body is the status text itself.
  if (!redirect_target.empty() && SwitchOn("AllowRedirect")) {
    const std::string suffix = head.Query.empty() ? std::string() : "?" + head.Query;
    state.answer.location = ExpandRedirectTarget(redirect_target, head.Path, suffix);
    const bool safe_method = head.Method == "GET" || head.Method == "HEAD";
    const int code = safe_method ? ConfiguredCode("RedirectCode", "301")
                                 : ConfiguredCode("PostRedirectCode", "308");
    state.answer.status = StatusFor(code);
    state.answer.body = state.answer.status.text;
    return false;
  }

  // Allowed hosts.
  if (!host_allowed && SwitchOn("AllowControl")) {
    SetStatusPage(state.answer, 403, {{"URL", head.Path}, {"Host", state.host}});
    return false;
  }

  // Plain HTTP sent on to HTTPS ([Tls] RedirectHttp), only while HTTPS
  // serves, with the target as sent; a target that is no path (a proxy
  // request) is refused below.
  const int https_port = Process().HttpsPort.load();
  if (!state.client.tls && https_port > 0 && Process().RedirectHttp && head.Path.starts_with('/')) {
    state.answer.location = HttpsLocation(state.host, head.Target, https_port);
    state.answer.location_encoded = true;
    state.answer.status = StatusFor(301);
    state.answer.body = state.answer.status.text;
    return false;
  }

  // Proxy requests: an absolute-form target, or CONNECT. No page.
  const bool absolute_form =
      !head.Path.starts_with('/') && head.Path.find("://") != std::string::npos;
  if (absolute_form || head.Method == "CONNECT") {
    state.answer.status = StatusFor(403);
    return false;
  }

  const int validation = ValidateRequest(head);
  if (validation == 501) {
    SetStatusPage(state.answer, 501, {});
    return false;
  }
  if (validation == 400) {
    SetStatusPage(state.answer, 400,
                  {{"Explain", "[Code -4] URL (" + head.Path + ") is illegal."}});
    return false;
  }
  return true;
}

}  // namespace zelmor
