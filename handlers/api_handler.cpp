// Example API handler library: two JSON answers.
//
//   api_time  the server's time, shifted by the hours given as the first
//             Submit value ("tz", -12 to 14; empty means 0):
//               {"time": "2024-05-01T20:00:00+08:00", "tz": 8}
//             A tz that is not a whole number in range answers 400 with
//             {"error": "..."}.
//   "#2"      (by ordinal) echoes what it was given, for trying out the
//             calling contract: the request path, the client address, the
//             library name, the Submit values and the request headers but
//             the credentials (Cookie, Authorization, Proxy-Authorization),
//             which a script of the site could otherwise read even from an
//             HttpOnly cookie. Not in the shipped ApiDll.xml.
//
// Register them in ApiDll.xml, in ascending order of their Url:
//   <echo><Url>/api/echo</Url><Link>handler_api.so</Link><Name>#2</Name>
//         <Submit>a;b</Submit><Mime>json</Mime><Expires>0</Expires></echo>
//   <time><Url>/api/time</Url><Link>handler_api.so</Link><Name>api_time</Name>
//         <Submit>tz</Submit><Mime>json</Mime><Expires>0</Expires></time>
// <Mime> names the Content-Type.ini entry that decides whether the server
// may compress the answer; the answer's Content-Type is the handler's own.
//
// Every answer says nosniff (handler_kit), and JSON strings escape "<", ">",
// "&", U+2028 and U+2029, so no value can end a script element it is
// placed in. Reentrant: all state is per call.
#include <zelmor/handler.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler_kit.h"

namespace {

constexpr int kMinZoneHours = -12;
constexpr int kMaxZoneHours = 14;
constexpr int kSecondsPerHour = 3600;
constexpr std::string_view kJsonHeaders = "Content-Type: application/json; charset=utf-8\r\n";

const char* Json(std::string_view server_dir, std::string_view status, const std::string& body) {
  return handler_kit::ReturnPath(
      handler_kit::WriteResponseFile(server_dir, "api", status, kJsonHeaders, body + "\n"));
}

// Whole hours from -12 to 14; none for anything else.
std::optional<int> ZoneHours(std::string_view text) {
  if (text.empty()) return 0;
  if (text.front() == '+') text.remove_prefix(1);
  int hours = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), hours);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (hours < kMinZoneHours || hours > kMaxZoneHours) return std::nullopt;
  return hours;
}

std::string IsoTime(std::time_t now, int hours) {
  const std::time_t shifted = now + static_cast<std::time_t>(hours) * kSecondsPerHour;
  std::tm fields{};
  gmtime_r(&shifted, &fields);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  std::string iso = text;
  if (hours == 0) return iso + "Z";
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:00", hours < 0 ? '-' : '+', hours < 0 ? -hours : hours);
  return iso + zone;
}

const char* Time(const char* server_dir, const char* args) {
  const std::vector<std::string_view> values = handler_kit::SplitList(args, ZELMOR_API_SEPARATOR);
  const std::string_view tz = values.empty() ? std::string_view() : values[0];
  const std::optional<int> hours = ZoneHours(tz);
  if (!hours) {
    return Json(server_dir, "400_Bad_Request",
                "{\"error\": " +
                    handler_kit::JsonString("tz must be a whole number of hours from -12 to 14") +
                    "}");
  }
  return Json(server_dir, "200_OK",
              "{\"time\": " + handler_kit::JsonString(IsoTime(std::time(nullptr), *hours)) +
                  ", \"tz\": " + std::to_string(*hours) + "}");
}

// Headers that carry the client's credentials.
bool IsCredential(std::string_view name) {
  for (std::string_view credential : {"cookie", "authorization", "proxy-authorization"}) {
    if (name.size() != credential.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) == credential[i];
    if (same) return true;
  }
  return false;
}

std::string JsonText(std::string_view gb18030) {
  return handler_kit::JsonString(handler_kit::Gb18030ToUtf8Lossy(gb18030));
}

const char* Echo(const char* link, const char* server_dir, const char* path, const char* client_ip,
                 const char* header_names, const char* header_values, const char* args) {
  std::string body = "{\"path\": " + JsonText(path) + ", \"client\": " + JsonText(client_ip) +
                     ", \"link\": " + JsonText(link) + ", \"args\": [";
  const std::vector<std::string_view> values = handler_kit::SplitList(args, ZELMOR_API_SEPARATOR);
  for (size_t i = 0; i < values.size(); ++i) body += (i ? ", " : "") + JsonText(values[i]);
  body += "], \"headers\": {";
  const auto names = handler_kit::SplitList(header_names, ZELMOR_HEADER_SEPARATOR);
  const auto texts = handler_kit::SplitList(header_values, ZELMOR_HEADER_SEPARATOR);
  bool first = true;
  for (size_t i = 0; i < names.size() && i < texts.size(); ++i) {
    if (IsCredential(names[i])) continue;
    body += (first ? "" : ", ") + JsonText(names[i]) + ": " + JsonText(texts[i]);
    first = false;
  }
  body += "}}";
  return Json(server_dir, "200_OK", body);
}

}  // namespace

ZELMOR_HANDLER const char* api_time(const char* link, const char* server_dir, const char* site_dir,
                                    const char* path, const char* client_ip,
                                    const char* header_names, const char* header_values,
                                    const char* args) {
  (void)link, (void)site_dir, (void)path, (void)client_ip, (void)header_names, (void)header_values;
  if (server_dir == nullptr || args == nullptr) return nullptr;
  try {
    return Time(server_dir, args);
  } catch (...) {
    return nullptr;
  }
}

// Exported only under its ordinal, "#2".
extern "C" const char* api_echo(const char* link, const char* server_dir, const char* site_dir,
                                const char* path, const char* client_ip, const char* header_names,
                                const char* header_values, const char* args) {
  (void)site_dir;
  for (const char* text : {link, server_dir, path, client_ip, header_names, header_values, args})
    if (text == nullptr) return nullptr;
  try {
    return Echo(link, server_dir, path, client_ip, header_names, header_values, args);
  } catch (...) {
    return nullptr;
  }
}

// An export name "#" + digits is looked up as that literal symbol; the
// assembler can define such a name, the compiler cannot.
__asm__(
    ".globl \"#2\"\n"
    ".type \"#2\", @function\n"
    ".set \"#2\", api_echo\n");
