#include "website/intake/https_redirect.h"

#include <gtest/gtest.h>

namespace zelmor {
namespace {

// The same host and target on the HTTPS port: the target as sent, with
// only what may not stand in a URL encoded.
TEST(HttpsLocation, SameHostAndTargetOnTheHttpsPort) {
  const struct {
    const char* host;
    const char* target;
    int port;
    const char* location;
  } cases[] = {
      {"example.org", "/a/b.html", 443, "https://example.org/a/b.html"},
      {"example.org:8080", "/", 8443, "https://example.org:8443/"},
      {"Example.ORG:80", "/x?q=1&r=%", 443, "https://Example.ORG/x?q=1&r=%25"},
      {"127.0.0.1:8080", "/dir/", 8443, "https://127.0.0.1:8443/dir/"},
      {"[::1]:8080", "/?a", 8443, "https://[::1]:8443/?a"},
      {"[::1]", "/", 443, "https://[::1]/"},
      // An encoded "?" stays in the path; the query stays as sent.
      {"h", "/docs/a%3Fb", 443, "https://h/docs/a%3Fb"},
      {"h", "/docs/a%3fb?c=%3F&d=%2F", 443, "https://h/docs/a%3fb?c=%3F&d=%2F"},
      {"h", "/a%2F..%2Fb", 443, "https://h/a%2F..%2Fb"},
      // What may not stand in a URL is encoded; a lone "%" too.
      {"h", "/%zz/%4", 443, "https://h/%25zz/%254"},
      {"h", "/a#b", 443, "https://h/a%23b"},
      {"h", "/\"<>\\^`{|}[]", 443, "https://h/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"h", "/\x01\x7F", 443, "https://h/%01%7F"},
      {"h", "/\xE4\xB8\xAD", 443, "https://h/%E4%B8%AD"},
      {"h", "/a:b@c!$&'()*+,;=-._~", 443, "https://h/a:b@c!$&'()*+,;=-._~"},
      {"h", "//evil.example/x", 443, "https://h//evil.example/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HttpsLocation(c.host, c.target, c.port), c.location) << c.target;
}

}  // namespace
}  // namespace zelmor
