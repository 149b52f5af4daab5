#include "platform/system/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelmor::platform {
namespace {

TEST(IpAddressTest, ReadsEveryFormOfBothFamiliesAndWritesItBack) {
  struct Case {
    std::string text;
    IpFamily family;
    std::string written;  // as IpAddressText writes it back
  };
  const std::vector<Case> cases = {
      // clang-format off
      {"127.0.0.1", IpFamily::kV4, "127.0.0.1"},
      {"0.0.0.0", IpFamily::kV4, "0.0.0.0"},
      {"::1", IpFamily::kV6, "::1"},
      {"::", IpFamily::kV6, "::"},
      {"2001:DB8:0:0:0:0:0:7", IpFamily::kV6, "2001:db8::7"},
      {"2001:db8::1.2.3.4", IpFamily::kV6, "2001:db8::102:304"},
      // An IPv4 client on an IPv6 socket is the IPv4 client.
      {"::ffff:127.0.0.1", IpFamily::kV4, "127.0.0.1"},
      {"::ffff:7f00:1", IpFamily::kV4, "127.0.0.1"},
      // The loopback interface is number 1 on every Linux host.
      {"fe80::1%lo", IpFamily::kV6, "fe80::1%lo"},
      {"fe80::1%1", IpFamily::kV6, "fe80::1%lo"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<IpAddress> address = ParseIpAddress(c.text);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->family, c.family);
    EXPECT_EQ(IpAddressText(*address), c.written);
    EXPECT_EQ(ParseIpAddress(c.written), address);
  }
}

TEST(IpAddressTest, TextsThatAreNoAddressReadAsNone) {
  const std::vector<std::string> texts = {
      // clang-format off
      "", "localhost", "127.0.0", "127.0.0.256", "127.0.0.1 ", " 127.0.0.1", "01.2.3.4",
      "[::1]", "::1:", ":::1", "1::2::3", "::1/128", "127.0.0.1:80", "1.2.3.4%lo",
      // A zone only on a link-local address, and only one that names an interface.
      "::1%lo", "2001:db8::1%lo", "fe80::1%", "fe80::1%no-such-if0", "fe80::1%4000000000",
      "fe80::1%99999999999",
      // Longer than any address can be written.
      "0000:0000:0000:0000:0000:0000:0000:0001%abcdefghijklmnopq",
      std::string("127.0.0.1\0", 10),
      // clang-format on
  };
  for (const std::string& text : texts) EXPECT_FALSE(ParseIpAddress(text)) << text;
}

TEST(IpAddressTest, NamedAddressesAreWhatTheirNamesSay) {
  EXPECT_EQ(IpAddressText(Ipv4Loopback()), "127.0.0.1");
  EXPECT_EQ(IpAddressText(Ipv6Loopback()), "::1");
  EXPECT_EQ(IpAddressText(Ipv4Any()), "0.0.0.0");
  EXPECT_EQ(IpAddressText(Ipv6Any()), "::");
  EXPECT_TRUE(IsAnyAddress(Ipv4Any()));
  EXPECT_TRUE(IsAnyAddress(Ipv6Any()));
  EXPECT_FALSE(IsAnyAddress(Ipv4Loopback()));
  EXPECT_FALSE(IsAnyAddress(Ipv6Loopback()));
  EXPECT_NE(Ipv4Any(), Ipv6Any());
}

}  // namespace
}  // namespace zelmor::platform
