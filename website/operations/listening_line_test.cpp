#include "website/operations/listening_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmor {
namespace {

platform::ListeningAddress At(const std::string& address, int port, bool both = false) {
  return {*platform::ParseIpAddress(address), port, both};
}

TEST(ListeningLineTest, NamesEverySocketAsTheRecordsWriteAnAddress) {
  struct Case {
    std::vector<platform::ListeningAddress> listeners;
    std::string line;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {{At("0.0.0.0", 8080)}, "* [I] Listening on: 0.0.0.0:8080;\r\n"},
      {{At("::", 8080, true)}, "* [I] Listening on: [::]:8080 (IPv4 and IPv6);\r\n"},
      {{At("127.0.0.1", 8080), At("::1", 8080)},
       "* [I] Listening on: 127.0.0.1:8080, [::1]:8080;\r\n"},
      {{At("0.0.0.0", 80), At("::", 80), At("fe80::1%lo", 80)},
       "* [I] Listening on: 0.0.0.0:80, [::]:80, [fe80::1%lo]:80;\r\n"},
      {{}, ""},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(ListeningLine(c.listeners), c.line);
}

}  // namespace
}  // namespace zelmor
