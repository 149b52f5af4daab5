#include "handler_kit.h"

#include <errno.h>
#include <iconv.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace handler_kit {

namespace {

// Names tried before giving up when a response file name is taken.
constexpr int kMaxNameAttempts = 100;
// Longest result path plus its terminator (Linux PATH_MAX).
constexpr size_t kMaxResultPath = 4096;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// GB18030 to UTF-8; with `lenient` an invalid byte becomes U+FFFD,
// otherwise the conversion fails.
std::optional<std::string> Convert(std::string_view text, bool lenient) {
  if (IsAscii(text)) return std::string(text);
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  bool ok = true;
  while (in_left > 0) {
    char* to = buffer;
    size_t to_left = sizeof buffer;
    const size_t r = iconv(cd, &in, &in_left, &to, &to_left);
    out.append(buffer, static_cast<size_t>(to - buffer));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (!lenient) {
      ok = false;
      break;
    }
    out.append(kReplacement);  // EILSEQ or a cut-off sequence at the end
    ++in;
    --in_left;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

std::string Hex(unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", value);
  return text;
}

}  // namespace

std::vector<std::string_view> SplitList(std::string_view list, std::string_view terminator) {
  std::vector<std::string_view> items;
  while (!list.empty()) {
    const size_t at = list.find(terminator);
    if (at == std::string_view::npos) {
      items.push_back(list);
      break;
    }
    items.push_back(list.substr(0, at));
    list.remove_prefix(at + terminator.size());
  }
  return items;
}

std::optional<std::string> Gb18030ToUtf8(std::string_view text) { return Convert(text, false); }

std::string Gb18030ToUtf8Lossy(std::string_view text) {
  return Convert(text, true).value_or(std::string());
}

std::string EscapeHtml(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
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
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string PercentEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  return out;
}

std::optional<std::string> ReadFile(std::string_view gb18030_path) {
  const std::string path = Gb18030ToUtf8Lossy(gb18030_path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string WriteResponseFile(std::string_view server_dir, std::string_view prefix,
                              std::string_view status_token, std::string_view header_lines,
                              std::string_view body) {
  static std::atomic<unsigned long long> counter{0};
  std::string content(status_token);
  content += " / HTTP/1.1\r\n";
  content += header_lines;
  content += "\r\n";
  content += body;

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string stem = std::string(server_dir) + "/Tmp/" + std::string(prefix) + "-" +
                           Hex(static_cast<unsigned long long>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())) +
                           "-" + Hex(static_cast<unsigned long long>(getpid())) + "-";
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::string path = stem + Hex(counter.fetch_add(1)) + ".tmp";
    // "x": fail when the name exists, so no other call's file is overwritten.
    std::FILE* file = std::fopen(Gb18030ToUtf8Lossy(path).c_str(), "wbx");
    if (file == nullptr) {
      if (errno == EEXIST) continue;
      return std::string();
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    if (std::fclose(file) != 0 || !written) return std::string();
    return path;
  }
  return std::string();
}

const char* ReturnPath(std::string path) {
  // A plain array: a thread-local with a destructor would pin the library
  // in memory until the thread ends, so unloading it would do nothing.
  thread_local char result[kMaxResultPath];
  if (path.empty() || path.size() >= sizeof result) return nullptr;
  path.copy(result, path.size());
  result[path.size()] = '\0';
  return result;
}

}  // namespace handler_kit
