#include "website/operations/tls_renewal.h"

#include <gtest/gtest.h>

#include "platform/files/files.h"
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
    std::string note;
    ASSERT_TRUE(renewal_.LoadFirst(ReadTlsSettings(), note).loaded);
    EXPECT_EQ(note, "");
  }
  // Copies test certificate `from` to `name` in the instance folder.
  void Put(std::string_view name, std::string_view from) {
    instance_.Write(name, platform::ReadFile(TestCertificates::Get().File(from)).value_or(""));
  }

  std::string LastGood() const { return instance_.File(std::string(kLastGoodPairFile)); }

  testing::TempDir instance_, server_;
  platform::TlsContext context_;
  CertificateRenewal renewal_{context_, LastGood()};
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

// A renewal gone wrong, then a restart: the restarted process takes the
// last pair that loaded and says why; mended files are taken as usual.
TEST_F(CertificateRenewalTest, ARestartWithFilesThatDoNotLoadServesTheLastGoodPair) {
  Put("site.pem", "renewed-chain.pem");  // the key stays the old one: no match

  platform::TlsContext restarted;
  CertificateRenewal renewal(restarted, LastGood());
  std::string note;
  const platform::TlsLoadResult loaded = renewal.LoadFirst(ReadTlsSettings(), note);
  ASSERT_TRUE(loaded.loaded);
  EXPECT_TRUE(restarted.HasPair());
  EXPECT_EQ(note.substr(0, 78),
            "HTTPS certificate not loaded, the last good one is in use (CN=localhost, valid")
      << note;
  EXPECT_NE(note.find("): the key in \"" + instance_.File("site.key") + "\" does not belong"),
            std::string::npos)
      << note;

  EXPECT_EQ(renewal.Look().text, "");  // the same files: nothing to try
  Put("site.key", "renewed.key");
  EXPECT_EQ(renewal.Look().text, "");
  EXPECT_EQ(renewal.Look().text.substr(0, 26), "HTTPS certificate renewed:");
}

// The first start, with files that do not load and no pair before: HTTPS
// has no pair; once the files are mended, a look loads them and says that
// a pair is there now.
TEST_F(CertificateRenewalTest, WithoutAnyGoodPairMendedFilesBringAPair) {
  renewal_.Forget();
  EXPECT_FALSE(platform::PathExists(LastGood()));
  Put("site.key", "other.key");
  platform::TlsContext first;
  CertificateRenewal renewal(first, LastGood());
  std::string note;
  EXPECT_FALSE(renewal.LoadFirst(ReadTlsSettings(), note).loaded);
  EXPECT_EQ(note, "");
  EXPECT_FALSE(first.HasPair());

  Put("site.key", "site.key");
  EXPECT_EQ(renewal.Look().text, "");
  const CertificateRenewal::Note mended = renewal.Look();
  EXPECT_TRUE(mended.loaded);
  EXPECT_FALSE(mended.failed);
  EXPECT_EQ(mended.text.substr(0, 25), "HTTPS certificate loaded:");
  EXPECT_TRUE(first.HasPair());
  EXPECT_TRUE(platform::PathExists(LastGood()));
}

}  // namespace
}  // namespace zelmor
