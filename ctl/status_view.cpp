#include "ctl/status_view.h"

#include <algorithm>
#include <cstdio>

#include "platform/text/text_codec.h"

namespace zelmor::ctl {

namespace {

// A code point that terminals show two columns wide: Hangul Jamo, CJK and
// its punctuation, Hangul syllables, compatibility ideographs, full-width
// forms, and the supplementary ideographic planes.
bool IsWide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Utf8(const std::string& program_text) { return platform::Gb18030ToUtf8(program_text); }

}  // namespace

int DisplayWidth(std::string_view utf8) {
  int width = 0;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    uint32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    width += IsWide(c) ? 2 : 1;
    i += length;
  }
  return width;
}

std::string DurationText(int64_t seconds) {
  if (seconds < 0) return "-";
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else if (seconds < 86400) {
    std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  } else {
    std::snprintf(text, sizeof text, "%lldd%02lldh", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds % 86400 / 3600));
  }
  return text;
}

std::string StatusTable(const std::vector<monitor::SiteState>& sites) {
  std::vector<std::vector<std::string>> rows = {
      {"ID", "NAME", "PORT", "STATE", "PID", "UPTIME", "RESTARTS", "LAST RECOVERY"}};
  for (const monitor::SiteState& s : sites) {
    std::string recovery = s.last_recovery.empty()
                               ? "-"
                               : s.last_recovery + " " + Utf8(s.last_recovery_reason);
    rows.push_back({Utf8(s.id), s.name.empty() ? "-" : Utf8(s.name), std::to_string(s.port),
                    s.state, s.pid > 0 ? std::to_string(s.pid) : "-", DurationText(s.uptime),
                    std::to_string(s.restarts), recovery});
  }
  std::vector<int> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  std::string table;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(static_cast<size_t>(widths[c] - DisplayWidth(row[c]) + 2), ' ');
    }
    table += line + "\n";
  }
  return table;
}

std::string StatusJson(const std::vector<monitor::SiteState>& sites) {
  std::string json = "[";
  for (size_t i = 0; i < sites.size(); ++i) {
    const monitor::SiteState& s = sites[i];
    json += i == 0 ? "\n  {" : ",\n  {";
    json += "\"id\": " + JsonString(Utf8(s.id));
    json += ", \"name\": " + JsonString(Utf8(s.name));
    json += ", \"port\": " + std::to_string(s.port);
    json += ", \"source\": " + JsonString(Utf8(s.source));
    json += std::string(", \"autorun\": ") + (s.auto_run ? "true" : "false");
    json += ", \"state\": " + JsonString(s.state);
    json += ", \"pid\": " + (s.pid > 0 ? std::to_string(s.pid) : std::string("null"));
    json += ", \"uptime\": " + (s.uptime >= 0 ? std::to_string(s.uptime) : std::string("null"));
    json += ", \"restarts\": " + std::to_string(s.restarts);
    json += ", \"last_recovery\": ";
    json += s.last_recovery.empty() ? std::string("null")
                                    : "{\"time\": " + JsonString(s.last_recovery) +
                                          ", \"reason\": " +
                                          JsonString(Utf8(s.last_recovery_reason)) + "}";
    json += "}";
  }
  json += sites.empty() ? "]\n" : "\n]\n";
  return json;
}

}  // namespace zelmor::ctl
