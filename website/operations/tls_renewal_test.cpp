#include "website/operations/tls_renewal.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "website/core/process_state.h"

namespace zelmor {
namespace {

using testing::TestCertificates;

class CertificateRenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestCertificates::Get().ok()) << "openssl program missing";
    Process().InstanceFolder = instance_.path();
    Process().ServerDirectory = server_.path();
    Process().Port = 8080;
    instance_.Write("Global.ini", "[Tls]\nPort=8443\nCertificate=site.pem\nKey=site.key\n");
    Put("site.pem", "chain.pem");
    Put("site.key", "site.key");
    ASSERT_TRUE(renewal_.LoadFirst(ReadTlsSettings()).loaded);
  }
  // Copies test certificate `from` to `name` in the instance folder.
  void Put(std::string_view name, std::string_view from) {
    instance_.Write(name, platform::ReadFile(TestCertificates::Get().File(from)).value_or(""));
  }

  testing::TempDir instance_, server_;
  platform::TlsContext context_;
  CertificateRenewal renewal_{context_};
};

TEST_F(CertificateRenewalTest, NothingChangedNothingLoaded) {
  EXPECT_EQ(renewal_.Look().text, "");
  EXPECT_EQ(renewal_.Look().text, "");
}

TEST_F(CertificateRenewalTest, ASettledNewPairIsLoadedOnceAndLogged) {
  Put("site.pem", "renewed-chain.pem");
  EXPECT_EQ(renewal_.Look().text, "");  // the key may still be on its way
  Put("site.key", "renewed.key");
  EXPECT_EQ(renewal_.Look().text, "");  // changed again: not settled
  const CertificateRenewal::Note note = renewal_.Look();
  EXPECT_FALSE(note.failed);
  EXPECT_EQ(note.text.substr(0, 52), "HTTPS certificate renewed: CN=localhost, valid until");
  EXPECT_EQ(renewal_.Look().text, "");
}

TEST_F(CertificateRenewalTest, ABrokenNewPairKeepsTheOldOneAndIsLoggedOnceUntilMended) {
  Put("site.pem", "renewed-chain.pem");  // the key stays the old one: no match
  EXPECT_EQ(renewal_.Look().text, "");
  const CertificateRenewal::Note note = renewal_.Look();
  EXPECT_TRUE(note.failed);
  EXPECT_EQ(note.text, "HTTPS certificate not renewed, the one in use stays: the key in \"" +
                           instance_.File("site.key") +
                           "\" does not belong to the certificate in \"" +
                           instance_.File("site.pem") + "\"");
  EXPECT_EQ(renewal_.Look().text, "");
  EXPECT_TRUE(context_.HasPair());
  Put("site.key", "renewed.key");
  EXPECT_EQ(renewal_.Look().text, "");
  EXPECT_EQ(renewal_.Look().text.substr(0, 26), "HTTPS certificate renewed:");
}

TEST_F(CertificateRenewalTest, SettingsNamingOtherFilesAreFollowed) {
  Put("next.pem", "renewed-chain.pem");
  Put("next.key", "renewed.key");
  instance_.Write("Global.ini", "[Tls]\nPort=8443\nCertificate=next.pem\nKey=next.key\n");
  EXPECT_EQ(renewal_.Look().text, "");
  EXPECT_EQ(renewal_.Look().text.substr(0, 26), "HTTPS certificate renewed:");
}

}  // namespace
}  // namespace zelmor
