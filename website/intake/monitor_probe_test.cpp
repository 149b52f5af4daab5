#include "website/intake/monitor_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/probe_token.h"
#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"
#include "website/intake/request_intake.h"
#include "website/intake/spool.h"

namespace zelmor {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

class MonitorProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    Process().InstanceFolder = dir_.path();
    dir_.Write(".probe-token", kToken);
    ProcessProbeToken().Load(dir_.path());
  }
  void TearDown() override {
    platform::DeleteFile(dir_.File(".probe-token"));
    ProcessProbeToken().Load(dir_.path());
    Process().InstanceFolder.clear();
  }

  // Runs intake over `request`, arrived whole from `address` on a new
  // connection; the counter of requests is given back how it moved.
  RequestState Take(const std::string& request, const std::string& address, bool tls,
                    int64_t& counted) {
    ConnectionSpool spool;
    spool.ray = 3;
    spool.address = address;
    ResetSpool(spool);
    IntakeInput input;
    input.slot.Ray = spool.ray;
    input.slot.Address = address;
    input.tls = tls;
    input.spool = &spool;
    input.arrived = request;
    RequestState state;
    const int64_t before = Process().RequestCounter.load();
    EXPECT_EQ(RunIntake(input, state).outcome, IntakeOutcome::kAccepted) << request;
    counted = Process().RequestCounter.load() - before;
    return state;
  }

  testing::TempDir dir_;
};

TEST_F(MonitorProbeTest, OnlyTheMonitorsOwnProbeIsNotCounted) {
  const std::string token(kToken);
  const std::string other = "fedcba9876543210fedcba9876543210";
  struct Case {
    std::string name;
    std::string request;
    std::string address = "127.0.0.1:40000";
    bool tls = false;
    bool probe = false;
  };
  auto head = [](const std::string& line, const std::string& header) {
    return line + "\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n" + header + "\r\n";
  };
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "the probe", .request = head("HEAD / HTTP/1.1", "X-Zelmor-Probe: " + token + "\r\n"),
       .probe = true},
      {.name = "the header's name in any case",
       .request = head("HEAD / HTTP/1.1", "x-zelmor-probe: " + token + "\r\n"), .probe = true},
      {.name = "no token", .request = head("HEAD / HTTP/1.1", "")},
      {.name = "an empty token", .request = head("HEAD / HTTP/1.1", "X-Zelmor-Probe: \r\n")},
      {.name = "a wrong token", .request = head("HEAD / HTTP/1.1", "X-Zelmor-Probe: " + other + "\r\n")},
      {.name = "the token cut short",
       .request = head("HEAD / HTTP/1.1", "X-Zelmor-Probe: " + token.substr(0, 31) + "\r\n")},
      {.name = "the token twice",
       .request = head("HEAD / HTTP/1.1", "X-Zelmor-Probe: " + token + "\r\nX-Zelmor-Probe: " + token + "\r\n")},
      {.name = "a GET", .request = head("GET / HTTP/1.1", "X-Zelmor-Probe: " + token + "\r\n")},
      {.name = "another path", .request = head("HEAD /a.txt HTTP/1.1", "X-Zelmor-Probe: " + token + "\r\n")},
      {.name = "a query", .request = head("HEAD /?x=1 HTTP/1.1", "X-Zelmor-Probe: " + token + "\r\n")},
      {.name = "from another address", .request = head("HEAD / HTTP/1.1", "X-Zelmor-Probe: " + token + "\r\n"),
       .address = "192.168.1.5:40000"},
      {.name = "from IPv6 loopback", .request = head("HEAD / HTTP/1.1", "X-Zelmor-Probe: " + token + "\r\n"),
       .address = "[::1]:40000", .probe = true},
      {.name = "from another IPv6 address",
       .request = head("HEAD / HTTP/1.1", "X-Zelmor-Probe: " + token + "\r\n"),
       .address = "[2001:db8::1]:40000"},
      {.name = "over HTTPS", .request = head("HEAD / HTTP/1.1", "X-Zelmor-Probe: " + token + "\r\n"),
       .tls = true},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t counted = -1;
    RequestState state = Take(c.request, c.address, c.tls, counted);
    EXPECT_EQ(state.client.monitor_probe, c.probe);
    EXPECT_EQ(counted, c.probe ? 0 : 1);
  }
}

// A site kept on one address that is no loopback is probed there, and a
// connection to a local address comes from that address.
TEST_F(MonitorProbeTest, ASiteOnOneAddressKnowsTheProbeFromThatAddress) {
  const std::string probe =
      "HEAD / HTTP/1.1\r\nX-Zelmor-Probe: " + std::string(kToken) + "\r\n\r\n";
  struct Case {
    std::vector<std::string> listen;
    std::string address;
    bool probe;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {{"192.0.2.1"}, "192.0.2.1:40000", true},
      {{"2001:db8::1"}, "[2001:db8::1]:40000", true},
      {{"192.0.2.1"}, "192.0.2.2:40000", false},
      {{"192.0.2.1", "2001:db8::1"}, "[2001:db8::1]:40000", false},
      {{}, "192.0.2.1:40000", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Process().Settings.Listen.addresses.clear();
    for (const std::string& text : c.listen)
      Process().Settings.Listen.addresses.push_back(*platform::ParseIpAddress(text));
    int64_t counted = -1;
    EXPECT_EQ(Take(probe, c.address, false, counted).client.monitor_probe, c.probe);
  }
  Process().Settings.Listen = {};
}

TEST_F(MonitorProbeTest, ANewTokenTakesThePlaceOfTheOldAndNoneMatchesNothing) {
  const std::string probe =
      "HEAD / HTTP/1.1\r\nX-Zelmor-Probe: " + std::string(kToken) + "\r\n\r\n";
  int64_t counted = -1;
  ASSERT_TRUE(Take(probe, "127.0.0.1:40000", false, counted).client.monitor_probe);

  // The monitor launched another instance: the new token is read, the
  // old one no longer matches.
  ASSERT_TRUE(WriteProbeToken(dir_.path()));
  ProcessProbeToken().Load(dir_.path());
  EXPECT_FALSE(Take(probe, "127.0.0.1:40000", false, counted).client.monitor_probe);
  EXPECT_EQ(counted, 1);

  platform::DeleteFile(dir_.File(".probe-token"));
  ProcessProbeToken().Load(dir_.path());
  const std::string empty = "HEAD / HTTP/1.1\r\nX-Zelmor-Probe: \r\n\r\n";
  EXPECT_FALSE(Take(empty, "127.0.0.1:40000", false, counted).client.monitor_probe);
  EXPECT_EQ(counted, 1);
}

}  // namespace
}  // namespace zelmor
