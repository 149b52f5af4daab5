#include <errno.h>
#include <iconv.h>

#include <new>

#include "platform/text/text_codec.h"

namespace zelmor::platform {

namespace {

// A byte the source encoding rejects becomes U+FFFD REPLACEMENT CHARACTER in
// either direction. In GB18030 that is the four-byte sequence 84 31 A4 37,
// none of whose bytes is "?", "/", "\\" or any other byte a request path or
// query is cut at: a stray byte in a request target must not turn into a
// separator.
constexpr std::string_view kUtf8Replacement = "\xef\xbf\xbd";
constexpr std::string_view kGb18030Replacement = "\x84\x31\xa4\x37";

// GB18030 uses up to four bytes where UTF-8 uses two (U+0080..U+07FF), and a
// rejected byte becomes three (UTF-8) or four (GB18030) bytes of U+FFFD, so
// twice the input plus a little is a good first guess; the loop grows the
// buffer when it is not.
constexpr size_t kFirstGuessFactor = 2;
constexpr size_t kFirstGuessSlack = 16;

bool AllAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// One conversion descriptor per conversion: iconv_t keeps state and must not
// be used by two threads at once. Opening one costs about 0.3 us once glibc
// has loaded its GB18030 module, little beside the file call that needs the
// text. A descriptor kept per thread would be cheaper, but a thread_local
// object with a destructor keeps the shared library holding this code
// (libManager.so) loaded after dlclose until every thread that converted
// has ended.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (Usable()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool Usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts `text`; each byte the source encoding rejects (or leaves
  // incomplete at the end) becomes `replacement`.
  std::string Convert(std::string_view text, std::string_view replacement) {
    std::string out;
    if (!Usable()) {
      for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x80) {
          out += c;
        } else {
          out += replacement;
        }
      }
      return out;
    }
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.resize(text.size() * kFirstGuessFactor + kFirstGuessSlack);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    size_t used = 0;
    while (in_left > 0) {
      char* dst = out.data() + used;
      size_t dst_left = out.size() - used;
      size_t rc = iconv(cd_, &in, &in_left, &dst, &dst_left);
      used = out.size() - dst_left;
      if (rc != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
      } else if (errno == EILSEQ || errno == EINVAL) {
        if (out.size() - used < replacement.size()) out.resize(out.size() * 2);
        out.replace(used, replacement.size(), replacement);
        used += replacement.size();
        ++in;
        --in_left;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      } else {
        break;
      }
    }
    out.resize(used);
    return out;
  }

 private:
  iconv_t cd_;
};

std::string Convert(Converter& converter, std::string_view text, std::string_view replacement) {
  try {
    return converter.Convert(text, replacement);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

}  // namespace

// The ASCII test comes before the converter so that ASCII never opens one.
std::string Gb18030ToUtf8(std::string_view text) {
  if (AllAscii(text)) return std::string(text);
  Converter converter("UTF-8", "GB18030");
  return Convert(converter, text, kUtf8Replacement);
}

std::string Utf8ToGb18030(std::string_view text) {
  if (AllAscii(text)) return std::string(text);
  Converter converter("GB18030", "UTF-8");
  return Convert(converter, text, kGb18030Replacement);
}

}  // namespace zelmor::platform
