/*
 * Tests ReadTlsSettings against Global.ini files written into two temporary folders: one is used
 * as the instance folder and one as the server directory. The process's HTTP port is fixed at
 * 8080. Each looped case rewrites the instance file and reads the settings afresh, so one case
 * replaces the one before it rather than adding to it.
 */
#include "website/core/tls_settings.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"

namespace zelmor {
namespace {

class TlsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Process().InstanceFolder = instance_.path();
    Process().ServerDirectory = server_.path();
    // The case "Port=8080" below clashes with this port and must report it as the site's HTTP
    // port.
    Process().Port = 8080;
  }
  void Instance(std::string_view tls_section) {
    instance_.Write("Global.ini", "[Tls]\n" + std::string(tls_section));
  }
  void Server(std::string_view tls_section) {
    server_.Write("Global.ini", "[Tls]\n" + std::string(tls_section));
  }
  testing::TempDir instance_, server_;
};

TEST_F(TlsSettingsTest, OffWithoutASection) {
  TlsSettings s = ReadTlsSettings();
  EXPECT_EQ(s.Port, 0);
  EXPECT_FALSE(s.RedirectHttp);
  EXPECT_TRUE(s.Http2);
  EXPECT_EQ(s.Problem, "");
}

TEST_F(TlsSettingsTest, Http2IsOnUnlessSetToZero) {
  const struct {
    std::string section;
    bool http2;
  } cases[] = {
      {"Port=8443\n", true}, {"Http2=1\n", true},    {"Http2=\n", true}, {"Http2=0\n", false},
      {"Http2=-1\n", false}, {"Http2=off\n", false},  // no number reads as 0, as --check says
  };
  for (const auto& c : cases) {
    Instance(c.section);
    EXPECT_EQ(ReadTlsSettings().Http2, c.http2) << c.section;
  }
}

// Lookup falls through key by key. Port and Key come from the instance file, while Certificate and
// RedirectHttp come only from the server file.
TEST_F(TlsSettingsTest, InstanceFolderFirstThenServerDirectoryKeyByKey) {
  Server("Port=8443\nCertificate=/etc/site/chain.pem\nKey=site.key\nRedirectHttp=1\n");
  Instance("Port=9443\nKey=/etc/site/own.key\n");
  TlsSettings s = ReadTlsSettings();
  EXPECT_EQ(s.Port, 9443);
  EXPECT_EQ(s.Certificate, "/etc/site/chain.pem");
  EXPECT_EQ(s.Key, "/etc/site/own.key");
  EXPECT_TRUE(s.RedirectHttp);
  EXPECT_EQ(s.Problem, "");
}

TEST_F(TlsSettingsTest, RelativeFilesAreTakenFromTheInstanceFolder) {
  // The quoted Key is read without its quotes, and the blank inside it survives into the path.
  Instance("Port=8443\nCertificate=tls/chain.pem\nKey=\"site key.pem\"\n");
  TlsSettings s = ReadTlsSettings();
  EXPECT_EQ(s.Certificate, instance_.path() + "/tls/chain.pem");
  EXPECT_EQ(s.Key, instance_.path() + "/site key.pem");
  EXPECT_EQ(TlsFilePath("", "/srv/Pool/1"), "");
}

TEST_F(TlsSettingsTest, APortThatCannotServeTurnsHttpsOffAndSaysWhy) {
  // Port=0, a Port with no number, and no Port key all leave HTTPS off with an empty Problem, even
  // with Certificate and Key set. Only non-zero ports reach the checks.
  const struct {
    std::string section;
    int port;
    std::string problem;
  } cases[] = {
      {"Port=0\nCertificate=c\nKey=k\n", 0, ""},
      {"Port=none\nCertificate=c\nKey=k\n", 0, ""},
      {"Certificate=c\nKey=k\n", 0, ""},
      {"Port=443\nCertificate=c\nKey=k\n", 443, ""},
      {"Port=65536\nCertificate=c\nKey=k\n", 0, "the HTTPS port 65536 is no port"},
      {"Port=-1\nCertificate=c\nKey=k\n", 0, "the HTTPS port -1 is no port"},
      {"Port=8080\nCertificate=c\nKey=k\n", 0, "the HTTPS port 8080 is the site's HTTP port"},
      {"Port=8443\nKey=k\n", 0, "no Certificate file is set"},
      {"Port=8443\nCertificate=c\nKey=\n", 0, "no Key file is set"},
  };
  for (const auto& c : cases) {
    Instance(c.section);
    TlsSettings s = ReadTlsSettings();
    EXPECT_EQ(s.Port, c.port) << c.section;
    EXPECT_EQ(s.Problem, c.problem) << c.section;
  }
}

}  // namespace
}  // namespace zelmor
