/*
 * Turns the process's command line and start-up settings into values. SplitCommandLine cuts the
 * command line into arguments. ReadStartupSettings reads Global.ini and Restart.ini through
 * SettingLookup: compression, caching, connection limits, client timeouts, listen addresses,
 * handover grace and restart policy. It clamps numbers to the connection and timer limits, and
 * keeps a default wherever a value is missing or below 1. LoadApiTable fills the process's list of
 * API URLs from ApiDll.xml in the instance folder.
 */
#include "website/core/startup_settings.h"

#include <algorithm>

#include "common/listen_addresses.h"
#include "common/text.h"
#include "website/core/setting_lookup.h"

namespace zelmor {

// `have` marks that an argument has begun, so an empty quoted pair still yields an empty argument
// while runs of blanks yield none: `a  b ""` gives a, b and the empty string.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool in_quotes = false;
  bool have = false;
  for (char c : line) {
    if (c == '"') {
      // Quotes only toggle and are dropped, so they may sit inside a word: ab"c d"e gives the
      // single argument abc de, and an unclosed quote runs to the end of the line.
      in_quotes = !in_quotes;
      have = true;
    } else if (c == ' ' && !in_quotes) {
      if (have) args.push_back(current);
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  if (have) args.push_back(current);
  return args;
}

namespace {

// Seconds as a timer takes them: beyond kMaxTimerSeconds either way, the
// limit (a value of the setting too large for an int must not wrap).
int TimerSeconds(int64_t seconds) {
  return static_cast<int>(std::clamp<int64_t>(seconds, -kMaxTimerSeconds, kMaxTimerSeconds));
}

// A timeout in seconds: a value below 1 (or no number) gives `fallback`.
int Timeout(std::string_view value, int fallback) {
  const int64_t seconds = LeadingInteger(value);
  return seconds >= 1 ? TimerSeconds(seconds) : fallback;
}

std::vector<std::string> GzipTypes(std::string_view value) {
  std::vector<std::string> types = Split(value, "|");
  // An item starting with a dot is an extension, replaced by its Content-Type.ini entry; an
  // extension with no entry becomes the empty string and stays in the list.
  for (std::string& item : types)
    if (!item.empty() && item[0] == '.')
      item = SettingLookup("Content-Type.ini", "Content-Type", item, "");
  return types;
}

std::vector<std::string> ExtraResponseLines(std::string_view value) {
  // The setting writes a line break as a literal backslash-n; once that is CRLF, splitting at CRLF
  // and dropping empty pieces removes what a trailing or doubled break leaves.
  std::vector<std::string> lines = Split(ReplaceAll(value, "\\n", "\r\n"), "\r\n");
  std::erase_if(lines, [](const std::string& line) { return line.empty(); });
  return lines;
}

}  // namespace

StartupSettings ReadStartupSettings(std::string& free_time_message) {
  StartupSettings s;
  free_time_message.clear();
  auto global = [](std::string_view section, std::string_view key, std::string_view fallback) {
    return SettingLookup("Global.ini", section, key, fallback);
  };
  s.GzipMax = LeadingDecimal(global("General", "GzipMax", "512"));
  s.GzipMin = LeadingDecimal(global("General", "GzipMin", "4"));
  s.GzipTypes = GzipTypes(global("General", "GzipType", "text|.js|.json|.svg"));
  s.Expires = LeadingDecimal(global("General", "Expires", "5"));
  s.IndexExpires = LeadingDecimal(global("General", "IndexExpires", "0"));
  s.ExtraResponseLines = ExtraResponseLines(global("Extra", "Response", ""));
  // Below 1 or no number leaves the field at its StartupSettings default; 99999999999 is cut to
  // kMaxConnectionsLimit before the narrowing cast.
  const int64_t max_connections = LeadingInteger(global("General", "MaxConnections", ""));
  if (max_connections >= 1)
    s.MaxConnections = static_cast<int>(std::min<int64_t>(max_connections, kMaxConnectionsLimit));
  const int64_t per_address = LeadingInteger(global("General", "MaxConnectionsPerAddress", ""));
  if (per_address >= 1)
    s.MaxConnectionsPerAddress =
        static_cast<int>(std::min<int64_t>(per_address, kMaxConnectionsLimit));
  s.ClientHeaderTimeout = Timeout(global("General", "ClientHeaderTimeout", ""), 60);
  s.ClientBodyTimeout = Timeout(global("General", "ClientBodyTimeout", ""), 60);
  s.ClientSendTimeout = Timeout(global("General", "ClientSendTimeout", ""), 120);
  ListenAddressSetting address = ParseListenAddresses(global("General", "Address", ""));
  s.Listen = std::move(address.listen);
  s.AddressProblem = std::move(address.problem);

  auto restart = [](std::string_view section, std::string_view key, std::string_view fallback) {
    return SettingLookup("Restart.ini", section, key, fallback);
  };
  s.HandoverGraceSeconds = Timeout(restart("General", "HandoverGraceSeconds", ""), 60);
  RestartPolicy& p = s.Restart;
  p.Enabled = LeadingInteger(restart("General", "Restart", "1")) > 0;
  if (p.Enabled) {
    const int64_t free_time = LeadingInteger(restart("Condition", "FreeTime", "20"));
    p.FreeTime = TimerSeconds(free_time);
    if (p.FreeTime > 0) {
      p.RequestSize = LeadingDecimal(restart("Condition", "RequestSize", "15"));
      p.RequestCount = LeadingInteger(restart("Condition", "RequestCount", "1500"));
    } else {
      // The unclamped number is kept as text, so FreeTime=-4294967295 reports -4294967295 although
      // FreeTime itself holds -2147483.
      free_time_message = std::to_string(free_time);
    }
    p.ForceWaitTime = TimerSeconds(LeadingInteger(restart("Condition", "ForceWaitTime", "10")));
    p.ForceRequestSize =
        static_cast<int64_t>(LeadingDecimal(restart("Condition", "ForceRequestSize", "25")));
    p.ForceRequestCount =
        static_cast<double>(LeadingInteger(restart("Condition", "ForceRequestCount", "2500")));
    if (p.FreeTime <= 0) p.Enabled = false;
  }
  return s;
}

void LoadApiTable(ProcessState& process) {
  // Cleared before loading, so a missing or unparsable file leaves an empty table, not the
  // previous one.
  process.ApiTable.clear();
  process.ApiRegistry = platform::XmlDocument::Load(process.InstanceFolder + "/ApiDll.xml");
  if (!process.ApiRegistry) return;
  for (int n = 1;; ++n) {
    // @n picks the n-th entry under Api whatever its element name (the tests use a, b, c); the
    // first empty Url ends the list, so entries after it are never read.
    std::string url = process.ApiRegistry->Value("Main/Api/@" + std::to_string(n) + "/Url");
    if (url.empty()) break;
    process.ApiTable.push_back(url);
  }
}

}  // namespace zelmor
