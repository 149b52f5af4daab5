#include "website/intake/https_redirect.h"

#include <gtest/gtest.h>

namespace zelmor {
namespace {

TEST(HttpsLocation, SameHostAndPathOnTheHttpsPort) {
  const struct {
    const char* host;
    const char* path;
    const char* query;
    int port;
    const char* location;
  } cases[] = {
      {"example.org", "/a/b.html", "", 443, "https://example.org/a/b.html"},
      {"example.org:8080", "/", "", 8443, "https://example.org:8443/"},
      {"Example.ORG:80", "/x", "q=1&r=%", 443, "https://Example.ORG/x?q=1&r=%"},
      {"127.0.0.1:8080", "/dir/", "", 8443, "https://127.0.0.1:8443/dir/"},
      {"[::1]:8080", "/", "a", 8443, "https://[::1]:8443/?a"},
      {"[::1]", "/", "", 443, "https://[::1]/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HttpsLocation(c.host, c.path, c.query, c.port), c.location) << c.host;
}

}  // namespace
}  // namespace zelmor
