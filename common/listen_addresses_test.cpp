/*
 * Checks ParseListenAddresses on values that read (addresses kept, notes given) and on values that
 * do not (problem text, every address kept), then ProbeAddress and IsProbeSource over listen
 * lists. Texts turns a result back into address texts for comparison, and Listen builds a listen
 * list from texts. Expected texts are the canonical forms IpAddressText writes, which is why case
 * and spelling may differ from the input.
 */
#include "common/listen_addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmor {
namespace {

// The texts of the addresses listened on; {} for every address.
std::vector<std::string> Texts(const platform::ListenAddresses& listen) {
  std::vector<std::string> texts;
  for (const platform::IpAddress& address : listen.addresses)
    texts.push_back(platform::IpAddressText(address));
  return texts;
}

// Each text is parsed and dereferenced unchecked, so every text passed in must be a valid address.
platform::ListenAddresses Listen(const std::vector<std::string>& texts) {
  platform::ListenAddresses listen;
  for (const std::string& text : texts) listen.addresses.push_back(*platform::ParseIpAddress(text));
  return listen;
}

TEST(ListenAddressesTest, ReadsOneOrMoreAddressesOfEitherFamilyWithOrWithoutBrackets) {
  struct Case {
    std::string value;
    std::vector<std::string> listened;
    // Defaults to no notes, so rows without repeats need only two fields.
    std::vector<std::string> notes = {};
  };
  const std::vector<Case> cases = {
      // clang-format off
      {"", {}},
      {"  ", {}},
      {" , ,", {}},
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"[::1]", {"::1"}},
      {" 127.0.0.1 , [::1] ", {"127.0.0.1", "::1"}},
      {"[::1],127.0.0.1,", {"::1", "127.0.0.1"}},
      {"2001:DB8::7", {"2001:db8::7"}},
      {"::ffff:127.0.0.1", {"127.0.0.1"}},
      {"fe80::1%lo", {"fe80::1%lo"}},
      {"0.0.0.0, ::", {"0.0.0.0", "::"}},
      {"::1, 0.0.0.0", {"::1", "0.0.0.0"}},
      // What adds nothing is left out, and said.
      {"127.0.0.1, [127.0.0.1]", {"127.0.0.1"}, {"127.0.0.1 is listed twice"}},
      {"::1, ::0:1", {"::1"}, {"::1 is listed twice"}},
      {"127.0.0.1, 0.0.0.0, ::1", {"0.0.0.0", "::1"}, {"127.0.0.1 is within 0.0.0.0, listed too"}},
      {":: , ::1", {"::"}, {"::1 is within ::, listed too"}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ListenAddressSetting setting = ParseListenAddresses(c.value);
    // Every row here must read without a problem, notes or not.
    EXPECT_EQ(setting.problem, "");
    EXPECT_EQ(Texts(setting.listen), c.listened);
    EXPECT_EQ(setting.notes, c.notes);
  }
}

TEST(ListenAddressesTest, AValueThatDoesNotReadIsNotUsedAtAllAndSaysWhy) {
  std::string seventeen = "127.0.0.1";
  for (int i = 2; i <= 17; ++i) seventeen += ", 127.0.0." + std::to_string(i);
  struct Case {
    std::string value;
    std::string problem;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {"127.0.0.l", "\"127.0.0.l\" is no IPv4 or IPv6 address"},
      {"127.0.0.1, ::1, 10.0.0.300", "\"10.0.0.300\" is no IPv4 or IPv6 address"},
      {"localhost", "\"localhost\" is no IPv4 or IPv6 address (names are not looked up: write the address)"},
      {"example.org", "\"example.org\" is no IPv4 or IPv6 address (names are not looked up: write the address)"},
      {"127.0.0.1:8080", "\"127.0.0.1:8080\" is no IPv4 or IPv6 address (the port is the site's own, not written here)"},
      {"[::1]:8080", "\"[::1]:8080\" is no IPv4 or IPv6 address (the port is the site's own, not written here)"},
      {"[::1", "\"[::1\" is no IPv4 or IPv6 address"},
      {"::1]", "\"::1]\" is no IPv4 or IPv6 address"},
      {"127.0.0.1 ::1", "\"127.0.0.1 ::1\" is no IPv4 or IPv6 address"},
      {"127.0.0.1;::1", "\"127.0.0.1;::1\" is no IPv4 or IPv6 address"},
      {"fe80::1%no-such-if0", "\"fe80::1%no-such-if0\" is no IPv4 or IPv6 address"},
      {std::string(100, '1'), "\"" + std::string(63, '1') + "...\" is no IPv4 or IPv6 address"},
      {seventeen, "more than 16 addresses"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ListenAddressSetting setting = ParseListenAddresses(c.value);
    EXPECT_EQ(setting.problem, c.problem);
    // After any problem nothing is kept, which is every address.
    EXPECT_TRUE(setting.listen.EveryAddress());
  }
  EXPECT_EQ(AddressNotUsedText("\"x\" is no IPv4 or IPv6 address"),
            "Address not used (\"x\" is no IPv4 or IPv6 address): the site serves on the default "
            "(every address)");
}

TEST(ListenAddressesTest, TheProbeAsksLoopbackWhereTheSiteListensThereElseItsFirstAddress) {
  struct Case {
    std::vector<std::string> listen;
    std::string asked;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {{}, "127.0.0.1"},
      {{"0.0.0.0"}, "127.0.0.1"},
      {{"192.0.2.1", "127.0.0.1", "::1"}, "127.0.0.1"},
      {{"::1"}, "::1"},
      {{"::"}, "::1"},
      {{"192.0.2.1", "::"}, "::1"},
      {{"192.0.2.1", "2001:db8::1"}, "192.0.2.1"},
      {{"2001:db8::1", "192.0.2.1"}, "2001:db8::1"},
      // clang-format on
  };
  for (const Case& c : cases) {
    const std::string asked = platform::IpAddressText(ProbeAddress(Listen(c.listen)));
    EXPECT_EQ(asked, c.asked) << ::testing::PrintToString(c.listen);
  }
}

TEST(ListenAddressesTest, AProbeComesFromLoopbackOrFromTheAddressItAsks) {
  struct Case {
    std::string ip;
    std::vector<std::string> listen;
    bool probe_source;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {"127.0.0.1", {}, true},
      {"::1", {}, true},
      {"::1", {"192.0.2.1"}, true},
      {"192.0.2.1", {"192.0.2.1"}, true},
      {"192.0.2.1", {}, false},
      {"192.0.2.1", {"2001:db8::1", "192.0.2.1"}, false},
      {"192.0.2.2", {"192.0.2.1"}, false},
      {"127.0.0.2", {}, false},
      {"[::1]", {}, false},
      {"", {}, false},
      // clang-format on
  };
  // The address text serves as the failure label.
  for (const Case& c : cases)
    EXPECT_EQ(IsProbeSource(c.ip, Listen(c.listen)), c.probe_source) << c.ip;
}

}  // namespace
}  // namespace zelmor
