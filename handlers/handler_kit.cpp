#include "handler_kit.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/random.h>
#include <unistd.h>
#include <zelmor/handler.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

namespace handler_kit {

namespace {

// Names tried before giving up when a response file name is taken.
constexpr int kMaxNameAttempts = 100;
// Random bytes in a response file's name: 128 bits, never guessed.
constexpr size_t kRandomNameBytes = 16;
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
  static constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";       // U+2028
  static constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";  // U+2029
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    const auto byte = static_cast<unsigned char>(c);
    const std::string_view rest = utf8.substr(i);
    if (rest.substr(0, 3) == kLineSeparator || rest.substr(0, 3) == kParagraphSeparator) {
      out += rest.substr(0, 3) == kLineSeparator ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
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
        if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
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

std::optional<std::string> ReadFile(std::string_view gb18030_path, size_t limit) {
  const std::string path = Gb18030ToUtf8Lossy(gb18030_path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  char buffer[65536];
  while (content.size() < limit && in) {
    in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, limit - content.size())));
    content.append(buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return content;
}

std::string RandomHex(size_t count) {
  std::string bytes(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    const ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    filled += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

std::string_view HeaderValue(std::string_view header_names, std::string_view header_values,
                             std::string_view name) {
  const std::vector<std::string_view> names = SplitList(header_names, ZELMOR_HEADER_SEPARATOR);
  const std::vector<std::string_view> values = SplitList(header_values, ZELMOR_HEADER_SEPARATOR);
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (names[i].size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(names[i][k])) ==
             std::tolower(static_cast<unsigned char>(name[k]));
    if (same) return values[i];
  }
  return std::string_view();
}

std::string WriteResponseFile(std::string_view server_dir, std::string_view prefix,
                              std::string_view status_token, std::string_view header_lines,
                              std::string_view body) {
  std::string content(status_token);
  content += " / HTTP/1.1\r\n";
  content += header_lines;
  content += kNoSniff;
  content += "\r\n";
  content += body;

  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // A name nobody can guess, created only if it is not there yet: no
    // other request, and no other local account, can have a file there.
    const std::string random = RandomHex(kRandomNameBytes);
    if (random.empty()) return std::string();
    const std::string path =
        std::string(server_dir) + "/Tmp/" + std::string(prefix) + "-" + random + ".tmp";
    const int fd = open(Gb18030ToUtf8Lossy(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::string();
    }
    bool written = true;
    for (std::string_view rest = content; !rest.empty() && written;) {
      const ssize_t n = write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) rest.remove_prefix(static_cast<size_t>(n));
    }
    if (close(fd) != 0) written = false;
    if (!written) {
      unlink(Gb18030ToUtf8Lossy(path).c_str());
      return std::string();
    }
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
