/*
 * Checks both directions against case tables, including texts that must not be read as mapped
 * addresses or as carrying a port. A live loopback test then runs accepted connections through
 * EndpointText and back through SplitEndpointText.
 */
#include "platform/text/endpoint_text.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <string>
#include <vector>

namespace zelmor::platform {
namespace {

TEST(EndpointTextTest, WritesEachFamilyWithItsPortAndAMappedClientAsIpv4) {
  struct Case {
    std::string address;
    int port;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {"127.0.0.1", 5000, "127.0.0.1:5000"},
      {"::1", 5000, "[::1]:5000"},
      {"2001:db8::7", 443, "[2001:db8::7]:443"},
      {"::ffff:127.0.0.1", 5000, "127.0.0.1:5000"},
      {"::FFFF:10.0.0.7", 80, "10.0.0.7:80"},
      {"fe80::1%eth0", 6000, "[fe80::1%eth0]:6000"},
      // Not mapped: other prefixes, or no IPv4 tail.
      {"::ffff:0:10.0.0.7", 80, "[::ffff:0:10.0.0.7]:80"},
      {"64:ff9b::10.0.0.7", 80, "[64:ff9b::10.0.0.7]:80"},
      {"::ffff:a00:7", 80, "[::ffff:a00:7]:80"},
      {"::", 8080, "[::]:8080"},
      {"0.0.0.0", 8080, "0.0.0.0:8080"},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(EndpointText(c.address, c.port), c.expected) << c.address;
}

// Covers malformed ports that still split off the address with port 0, and unbracketed IPv6 whose
// last group must never be taken as a port.
TEST(EndpointTextTest, SplitsWhatItWroteAndNeverTakesAnAddressColonForAPort) {
  struct Case {
    std::string text;
    std::string address;
    int port;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {"127.0.0.1:5000", "127.0.0.1", 5000},
      {"[::1]:5000", "::1", 5000},
      {"[fe80::1%eth0]:6000", "fe80::1%eth0", 6000},
      {"[::1]", "::1", 0},
      {"::1", "::1", 0},
      {"2001:db8::1:80", "2001:db8::1:80", 0},
      {"127.0.0.1", "127.0.0.1", 0},
      {"127.0.0.1:", "127.0.0.1", 0},
      {"127.0.0.1:65536", "127.0.0.1", 0},
      {"127.0.0.1:5x", "127.0.0.1", 0},
      {"[::1]5000", "::1", 0},
      {"[::1", "[::1", 0},
      {"", "", 0},
      // clang-format on
  };
  for (const Case& c : cases) {
    const EndpointParts parts = SplitEndpointText(c.text);
    EXPECT_EQ(parts.address, c.address) << c.text;
    EXPECT_EQ(parts.port, c.port) << c.text;
  }
}

// The texts the system gives for real connections: a client of 127.0.0.1
// on a socket that takes both families arrives as a mapped address, and is
// written as the IPv4 client it is.
TEST(EndpointTextTest, ClientsOfASocketForBothFamiliesAreWrittenAsTheyConnected) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  asio::error_code ec;
  acceptor.open(asio::ip::tcp::v6(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // With v6_only off, the IPv6 socket also accepts IPv4 clients, which the system reports as
  // mapped addresses.
  acceptor.set_option(asio::ip::v6_only(false));
  acceptor.bind({asio::ip::address_v6::any(), 0});
  acceptor.listen();
  const unsigned short port = acceptor.local_endpoint().port();
  // The "::1" round needs an IPv6 loopback on the test machine; connect failing there fails the
  // test.
  for (const char* from : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(from);
    asio::ip::tcp::socket client(context);
    client.connect({asio::ip::make_address(from), port}, ec);
    ASSERT_FALSE(ec) << ec.message();
    asio::ip::tcp::endpoint remote;
    // The blocking accept returns at once, because the connect above has already completed into
    // the backlog.
    asio::ip::tcp::socket accepted = acceptor.accept(remote);
    // The expected port is the client's own local port, so the test also checks that the accepted
    // remote port is written unchanged.
    const std::string client_port = std::to_string(client.local_endpoint().port());
    const std::string expected = std::string(from) == "::1" ? "[::1]:" + client_port
                                                            : "127.0.0.1:" + client_port;
    EXPECT_EQ(EndpointText(remote.address().to_string(), remote.port()), expected);
    // The split address must equal the text the client connected from, mapped form removed.
    EXPECT_EQ(SplitEndpointText(expected).address, from);
  }
}

}  // namespace
}  // namespace zelmor::platform
