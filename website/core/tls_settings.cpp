/*
 * Turns the [Tls] keys of Global.ini into one TlsSettings value. Each key is looked up with an
 * empty default, and Certificate and Key are made full paths against the instance folder. The port
 * is judged last, in a fixed order, and only the first failing check sets Problem; Port stays 0
 * unless every check passes.
 */
#include "website/core/tls_settings.h"

#include "common/text.h"
#include "website/core/process_state.h"
#include "website/core/setting_lookup.h"

namespace zelmor {

namespace {
constexpr int64_t kHighestPort = 65535;
}  // namespace

std::string TlsFilePath(std::string_view value, std::string_view instance_folder) {
  if (value.empty() || value.front() == '/') return std::string(value);
  return std::string(instance_folder) + "/" + std::string(value);
}

TlsSettings ReadTlsSettings() {
  auto tls = [](std::string_view key) { return SettingLookup("Global.ini", "Tls", key, ""); };
  TlsSettings s;
  const int64_t port = LeadingInteger(tls("Port"));
  s.Certificate = TlsFilePath(tls("Certificate"), Process().InstanceFolder);
  s.Key = TlsFilePath(tls("Key"), Process().InstanceFolder);
  s.RedirectHttp = LeadingInteger(tls("RedirectHttp")) > 0;
  const std::string http2 = tls("Http2");
  // A missing key also arrives as "" through the empty default, so HTTP/2 stays on. A value with
  // no leading positive number, such as "off", turns it off.
  s.Http2 = http2.empty() || LeadingInteger(http2) > 0;
  if (port == 0) return s;
  if (port < 0 || port > kHighestPort)
    s.Problem = "the HTTPS port " + std::to_string(port) + " is no port";
  else if (port == Process().Port)
    s.Problem = "the HTTPS port " + std::to_string(port) + " is the site's HTTP port";
  else if (s.Certificate.empty())
    s.Problem = "no Certificate file is set";
  else if (s.Key.empty())
    s.Problem = "no Key file is set";
  else
    s.Port = static_cast<int>(port);
  return s;
}

}  // namespace zelmor
