/*
 * Tests TlsContext by running real handshakes in memory: each test builds a client SSL that talks
 * through a BIO pair to a server SSL taken from the context's NewSession, and Handshake reports
 * what the client saw as an Outcome. The cases cover load errors, the pair in use surviving a
 * failed load, the private copy file, ticket key rotation and loss of random bytes, the protocol
 * and cipher policy, ALPN, resumption across a renewed pair, and PairStamp. The ticket tests swap
 * a test clock and random source into the std::function fields of Impl, which the ticket callback
 * reads at handshake time.
 */
#include "platform/net/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <functional>

#include "platform/files/files.h"
#include "platform/net/tls_internal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace zelmor::platform {
namespace {

using testing::TestCertificates;

// Path of a file from the shared test certificate set; the tests expect the leaf of chain.pem to
// carry serial 10 and that of renewed-chain.pem serial 11.
std::string Cert(std::string_view name) { return TestCertificates::Get().File(name); }

// What a client saw of one handshake with the server's context, run in
// memory through a pair of connected BIOs.
struct Outcome {
  bool ok = false;
  std::string version;
  std::string cipher;
  std::string alpn;
  long serial = -1;  // of the server's certificate
  bool resumed = false;
};

// A client that trusts the test root and is set up by `setup`; `session`,
// when given, is offered for resumption and replaced by the new one.
Outcome Handshake(TlsContext& server_context, const std::function<void(SSL_CTX*, SSL*)>& setup,
                  SSL_SESSION** session = nullptr) {
  // Left default (ok false, serial -1) on every early exit, so a context without a pair yields a
  // failed outcome.
  Outcome outcome;
  SSL* server = server_context.impl().NewSession();
  if (!server) return outcome;
  // The client trusts only root.pem, and SSL_VERIFY_PEER with SSL_set1_host makes a certificate
  // that fails the chain or the "localhost" name check end the handshake.
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(client_ctx, Cert("root.pem").c_str(), nullptr);
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
  SSL* client = SSL_new(client_ctx);
  SSL_set_tlsext_host_name(client, "localhost");
  SSL_set1_host(client, "localhost");
  // Runs after the defaults so a case can narrow versions or ciphers or offer ALPN; the session is
  // set after it and before the first step.
  if (setup) setup(client_ctx, client);
  if (session && *session) SSL_set_session(client, *session);

  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  // Sizes of 0 take the default buffer; SSL_set_bio with one BIO for reading and writing hands
  // each SSL its end, so SSL_free releases both ends.
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL_set_bio(client, client_end, client_end);
  SSL_set_bio(server, server_end, server_end);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);

  // Both sides step until both are done or one fails; bounded, as a
  // handshake takes a handful of flights.
  int client_done = 0, server_done = 0;
  // Each SSL_do_handshake wants to read until the other side has written, so the two alternate;
  // SSL_ERROR_SSL (no shared version or cipher, an ALPN alert) ends it at once, and 20 steps bound
  // an exchange that stalls.
  for (int step = 0; step < 20 && (client_done != 1 || server_done != 1); ++step) {
    if (client_done != 1) client_done = SSL_do_handshake(client);
    if (server_done != 1) server_done = SSL_do_handshake(server);
    if ((client_done <= 0 && SSL_get_error(client, client_done) == SSL_ERROR_SSL) ||
        (server_done <= 0 && SSL_get_error(server, server_done) == SSL_ERROR_SSL))
      break;
  }
  // Both sides done is not enough: the client's verification of the chain against root.pem must
  // also have passed.
  outcome.ok = client_done == 1 && server_done == 1 && SSL_get_verify_result(client) == X509_V_OK;
  if (outcome.ok) {
    // A TLS 1.3 ticket comes after the handshake: the client reads it.
    char byte;
    // The one-byte exchange makes the client process the TLS 1.3 NewSessionTicket that follows the
    // handshake; without it the stored session has no ticket and the resumption tests fail.
    SSL_write(server, "x", 1);
    SSL_read(client, &byte, 1);
    outcome.version = SSL_get_version(client);
    outcome.cipher = SSL_get_cipher_name(client);
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(client, &alpn, &alpn_length);
    // With no protocol selected the length is 0 and alpn stays empty, which the ALPN test checks.
    outcome.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
    X509* peer = SSL_get1_peer_certificate(client);
    outcome.serial = ASN1_INTEGER_get(X509_get0_serialNumber(peer));
    X509_free(peer);
    outcome.resumed = SSL_session_reused(client) == 1;
    if (session) {
      // The caller's previous session is released here, so a caller that keeps it elsewhere must
      // hold its own reference.
      SSL_SESSION_free(*session);
      *session = SSL_get1_session(client);
    }
    // Closed in order: a session of a connection cut short is not resumed.
    SSL_shutdown(client);
    SSL_shutdown(server);
  }
  // Leaves this thread's OpenSSL error queue empty so a failure here does not surface in a later
  // check.
  ERR_clear_error();
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  return outcome;
}

class TlsContextTest : public ::testing::Test {
 protected:
  // Every test depends on the generated certificate set; without it each test fails here instead
  // of with confusing handshake errors.
  void SetUp() override { ASSERT_TRUE(TestCertificates::Get().ok()) << "openssl program missing"; }
  TlsContext context;
};

// ---------------------------------------------------------------- loading

TEST_F(TlsContextTest, LoadsAPairOrSaysWhichFileIsWrongAndWhy) {
  testing::TempDir dir;
  const std::string chain = ReadFile(Cert("chain.pem")).value_or("");
  const std::string missing = dir.File("missing.pem");
  const std::string empty = dir.Write("empty.pem", "");
  const std::string garbage = dir.Write("garbage.pem", "not a certificate\n");
  // A whole chain followed by a certificate block whose base64 is no certificate: the first
  // certificate reads, and the error comes from the loop after it.
  const std::string damaged = dir.Write(
      "damaged.pem", chain + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // Valid content padded past kLargestPemFile, so the size check alone refuses it before anything
  // is read.
  const std::string huge = dir.Write("huge.pem", chain + std::string(kLargestPemFile, '\n'));
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    // Compared as a prefix below, so an OpenSSL reason or the passphrase hint may follow it.
    std::string error;  // empty: loads
  } cases[] = {
      {"a chain", Cert("chain.pem"), Cert("site.key"), ""},
      {"the certificate alone", Cert("site.pem"), Cert("site.key"), ""},
      {"an RSA pair", Cert("rsa-chain.pem"), Cert("rsa.key"), ""},
      {"no certificate file", missing, Cert("site.key"),
       "the certificate file \"" + missing + "\" is missing"},
      {"an empty certificate file", empty, Cert("site.key"),
       "the certificate file \"" + empty + "\" is empty"},
      {"text that is no certificate", garbage, Cert("site.key"),
       "the certificate file \"" + garbage + "\" holds no certificate"},
      {"a damaged chain certificate", damaged, Cert("site.key"),
       "the certificate file \"" + damaged + "\" holds a damaged certificate after the first"},
      {"a file far too big", huge, Cert("site.key"),
       "the certificate file \"" + huge + "\" is larger than 1 MiB"},
      {"no key file", Cert("chain.pem"), missing, "the key file \"" + missing + "\" is missing"},
      {"a certificate as key", Cert("chain.pem"), Cert("site.pem"),
       "the key file \"" + Cert("site.pem") + "\" holds no private key that can be used"},
      {"a key with a passphrase", Cert("chain.pem"), Cert("encrypted.key"),
       "the key file \"" + Cert("encrypted.key") + "\" holds no private key that can be used"},
      {"a key of another certificate", Cert("chain.pem"), Cert("other.key"),
       "the key in \"" + Cert("other.key") + "\" does not belong to the certificate in \"" +
           Cert("chain.pem") + "\""},
  };
  for (const Case& c : cases) {
    // A fresh context per case keeps an earlier success from making HasPair true for a failing
    // case.
    TlsContext fresh;
    TlsLoadResult result = fresh.Load(c.certificate, c.key);
    EXPECT_EQ(result.loaded, c.error.empty()) << c.name;
    EXPECT_EQ(fresh.HasPair(), c.error.empty()) << c.name;
    EXPECT_EQ(result.error.substr(0, c.error.size()), c.error) << c.name << ": " << result.error;
    if (c.error.empty()) {
      // Every pair that loads here has a "CN=localhost" leaf that is still valid.
      EXPECT_EQ(result.subject, "CN=localhost") << c.name;
      EXPECT_FALSE(result.valid_until.empty()) << c.name;
      EXPECT_FALSE(result.expired) << c.name;
    }
  }
}

TEST_F(TlsContextTest, NoPairNoSession) {
  EXPECT_EQ(context.impl().NewSession(), nullptr);
  EXPECT_FALSE(Handshake(context, nullptr).ok);
}

// renewed-chain.pem with site.key fails the key check, so serial 10 is still served; only the
// matching renewed.key brings serial 11.
TEST_F(TlsContextTest, AFailedLoadKeepsThePairInUseAndAGoodOneReplacesIt) {
  ASSERT_TRUE(context.Load(Cert("chain.pem"), Cert("site.key")).loaded);
  EXPECT_EQ(Handshake(context, nullptr).serial, 10);
  EXPECT_FALSE(context.Load(Cert("renewed-chain.pem"), Cert("site.key")).loaded);
  EXPECT_TRUE(context.HasPair());
  EXPECT_EQ(Handshake(context, nullptr).serial, 10);
  ASSERT_TRUE(context.Load(Cert("renewed-chain.pem"), Cert("renewed.key")).loaded);
  EXPECT_EQ(Handshake(context, nullptr).serial, 11);
}

// The copy of a pair that loaded is one private file that loads as both
// certificate and key; a pair that does not load leaves the copy as it was.
TEST_F(TlsContextTest, APairThatLoadsIsCopiedWholeForThisAccountAlone) {
  testing::TempDir dir;
  const std::string copy = dir.File("last-good.pem");
  ASSERT_TRUE(context.Load(Cert("chain.pem"), Cert("site.key"), copy).loaded);
  struct stat status {};
  ASSERT_EQ(::stat(copy.c_str(), &status), 0);
  // The copy holds the private key, so only the owner may read or write it.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // A pair that fails to load leaves the copy alone, which is why the restarted context below
  // still serves serial 10, not 11.
  EXPECT_FALSE(context.Load(Cert("renewed-chain.pem"), Cert("site.key"), copy).loaded);

  TlsContext restarted;
  // One path as both arguments: the copy is the certificate text then the key text, and Load reads
  // each part from the whole file.
  const TlsLoadResult again = restarted.Load(copy, copy);
  ASSERT_TRUE(again.loaded) << again.error;
  EXPECT_EQ(Handshake(restarted, nullptr).serial, 10);

  // This test never creates the none directory, so the copy fails while the pair itself still
  // loads and is put in use.
  const TlsLoadResult unwritable =
      context.Load(Cert("renewed-chain.pem"), Cert("renewed.key"), dir.File("none/copy.pem"));
  EXPECT_TRUE(unwritable.loaded);
  EXPECT_NE(unwritable.copy_error.find("cannot be written"), std::string::npos)
      << unwritable.copy_error;
}

// ---------------------------------------------------------------- tickets

// A ticket key makes tickets for a day; the key before still opens its
// tickets (and renews them) for another day; a ticket two keys old is not
// opened: the client makes a full handshake.
TEST_F(TlsContextTest, TicketKeysRotateDailyAndTheKeyBeforeStillOpensItsTickets) {
  // The first ticket made calls RenewTicketKeyIfDue, which creates the first key at time 1000
  // since none exists yet.
  int64_t now = 1000;
  context.impl().clock = [&now] { return now; };
  ASSERT_TRUE(context.Load(Cert("chain.pem"), Cert("site.key")).loaded);
  // Both passes share one clock; each starts just after a key was made, and the offsets below are
  // relative, so the second pass repeats the first.
  for (int max : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    auto client = [max](SSL_CTX*, SSL* ssl) { SSL_set_max_proto_version(ssl, max); };
    SSL_SESSION* first_key = nullptr;
    ASSERT_FALSE(Handshake(context, client, &first_key).resumed) << max;
    ASSERT_TRUE(first_key && SSL_SESSION_has_ticket(first_key)) << max;
    // 86399 seconds after the key was made: 86399 < kTicketKeySeconds, so no renewal and the
    // current key opens the ticket.
    now += kTicketKeySeconds - 1;  // not due yet
    EXPECT_TRUE(Handshake(context, client, &first_key).resumed) << max;

    // Exactly 86400 seconds: no longer less than kTicketKeySeconds, so a new key is made, the
    // first becomes previous and still opens its ticket (callback returns 2), and the client gets
    // a new ticket under the new key.
    now += 1;  // a new key; the first one opens what it made
    SSL_SESSION* renewed = first_key;
    // renewed and first_key share one session; the extra reference lets Handshake free its copy
    // when it stores the new one.
    SSL_SESSION_up_ref(renewed);
    EXPECT_TRUE(Handshake(context, client, &renewed).resumed) << max;
    now += kTicketKeySeconds;  // the first key is gone
    EXPECT_FALSE(Handshake(context, client, &first_key).resumed) << max;
    EXPECT_TRUE(Handshake(context, client, &renewed).resumed) << max;
    SSL_SESSION_free(first_key);
    SSL_SESSION_free(renewed);
  }
  EXPECT_EQ(context.TakeTicketNote(), "");
}

// No random bytes for a due key: no more tickets, said once; tickets made
// before still open; once bytes come again, tickets are back, said once.
TEST_F(TlsContextTest, WithoutRandomBytesForAKeyTicketsGoOffAndComeBack) {
  int64_t now = 1000;
  bool random_works = true;
  context.impl().clock = [&now] { return now; };
  const auto generator = context.impl().random_bytes;
  // Wraps the original generator so the test can make every call fail.
  context.impl().random_bytes = [&](unsigned char* bytes, std::size_t count) {
    return random_works && generator(bytes, count);
  };
  ASSERT_TRUE(context.Load(Cert("chain.pem"), Cert("site.key")).loaded);
  for (int max : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    auto client = [max](SSL_CTX*, SSL* ssl) { SSL_set_max_proto_version(ssl, max); };
    SSL_SESSION* before = nullptr;
    ASSERT_TRUE(Handshake(context, client, &before).ok) << max;
    ASSERT_TRUE(SSL_SESSION_has_ticket(before)) << max;

    random_works = false;
    // The key is now due; renewal fails, tickets go off, and the encrypt call returns 0, so the
    // handshake succeeds without a ticket.
    now += kTicketKeySeconds;
    SSL_SESSION* fresh = nullptr;
    ASSERT_TRUE(Handshake(context, client, &fresh).ok) << max;
    EXPECT_FALSE(SSL_SESSION_has_ticket(fresh)) << max;
    EXPECT_EQ(context.TakeTicketNote(),
              "HTTPS session tickets are off: no random bytes for a new key");
    // The note is handed out once; a second take finds it empty.
    EXPECT_EQ(context.TakeTicketNote(), "");
    SSL_SESSION* kept = before;
    SSL_SESSION_up_ref(kept);
    // A failed renewal keeps the existing key, so tickets it made still open.
    EXPECT_TRUE(Handshake(context, client, &kept).resumed) << max;

    random_works = true;
    SSL_SESSION* back = nullptr;
    // While tickets are off every callback retries renewal; this one succeeds, the old key becomes
    // previous and the "on again" note is set.
    ASSERT_TRUE(Handshake(context, client, &back).ok) << max;
    EXPECT_TRUE(SSL_SESSION_has_ticket(back)) << max;
    EXPECT_EQ(context.TakeTicketNote(), "HTTPS session tickets are on again");
    for (SSL_SESSION* session : {before, fresh, kept, back}) SSL_SESSION_free(session);
  }
}

// ---------------------------------------------------------------- policy

TEST_F(TlsContextTest, SpeaksOnlyTls12And13WithForwardSecretAeadCiphers) {
  // Client setups: version fixes the range; tls12_ciphers caps the client at TLS 1.2 because a
  // cipher list governs TLS 1.2 suites only.
  auto version = [](int min, int max) {
    return [=](SSL_CTX*, SSL* ssl) {
      SSL_set_min_proto_version(ssl, min);
      SSL_set_max_proto_version(ssl, max);
    };
  };
  auto tls12_ciphers = [](const char* list) {
    return [=](SSL_CTX*, SSL* ssl) {
      SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
      SSL_set_cipher_list(ssl, list);
    };
  };
  // Key exchange by RSA or DHE fails even with the RSA pair, since the server lists only ECDHE;
  // with AES-256 first the server's order still picks AES-128, while ChaCha20 first is honoured.
  struct Case {
    const char* name;
    bool rsa;  // the RSA pair instead of the ECDSA one
    std::function<void(SSL_CTX*, SSL*)> client;
    std::string version;  // empty: refused
    std::string cipher;
  } cases[] = {
      {"a current client", false, nullptr, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
      {"TLS 1.2 only", false, version(TLS1_2_VERSION, TLS1_2_VERSION), "TLSv1.2",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.1 at most", false, version(TLS1_VERSION, TLS1_1_VERSION), "", ""},
      {"CBC only", false, tls12_ciphers("ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA"), "",
       ""},
      {"RSA key exchange only", true, tls12_ciphers("AES128-GCM-SHA256:AES256-GCM-SHA384"), "", ""},
      {"finite-field DH only", true, tls12_ciphers("DHE-RSA-AES128-GCM-SHA256"), "", ""},
      {"RSA certificate, ECDHE", true, tls12_ciphers("ECDHE-RSA-AES256-GCM-SHA384"), "TLSv1.2",
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"a client that puts ChaCha20 first", false,
       tls12_ciphers("ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"), "TLSv1.2",
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"a client that puts AES-256 first", false,
       tls12_ciphers("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"), "TLSv1.2",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
  };
  for (const Case& c : cases) {
    TlsContext server;
    ASSERT_TRUE(c.rsa ? server.Load(Cert("rsa-chain.pem"), Cert("rsa.key")).loaded
                      : server.Load(Cert("chain.pem"), Cert("site.key")).loaded);
    Outcome outcome = Handshake(server, c.client);
    EXPECT_EQ(outcome.ok, !c.version.empty()) << c.name;
    EXPECT_EQ(outcome.version, c.version) << c.name;
    EXPECT_EQ(outcome.cipher, c.cipher) << c.name;
  }
}

// HTTP/2 off (the start): "http/1.1" only; on: "h2" is the server's first
// choice whatever the client's order, "http/1.1" for a client without it.
TEST_F(TlsContextTest, AlpnSelectsHttp11AndRefusesClientsWithoutIt) {
  ASSERT_TRUE(context.Load(Cert("chain.pem"), Cert("site.key")).loaded);
  auto offer = [](std::basic_string<unsigned char> protocols) {
    return [=](SSL_CTX*, SSL* ssl) {
      SSL_set_alpn_protos(ssl, protocols.data(), static_cast<unsigned>(protocols.size()));
    };
  };
  using Bytes = std::basic_string<unsigned char>;
  const Bytes h2 = {2, 'h', '2'};
  const Bytes http11 = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  Outcome both = Handshake(context, offer(h2 + http11));
  EXPECT_TRUE(both.ok);
  EXPECT_EQ(both.alpn, "http/1.1");
  // With HTTP/2 off, a client offering only "h2" has no match and the selection callback ends the
  // handshake with a fatal alert.
  EXPECT_FALSE(Handshake(context, offer(h2)).ok);
  // A client that sends no ALPN never reaches the callback and gets no protocol.
  Outcome none = Handshake(context, nullptr);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.alpn, "");

  // Read by each handshake through the context's app data, so it applies to the next handshake
  // without a new Load.
  context.SetHttp2(true);
  const struct {
    Bytes offered;
    bool ok;
    std::string chosen;
  } cases[] = {
      {h2 + http11, true, "h2"},
      {http11 + h2, true, "h2"},
      {http11, true, "http/1.1"},
      {h2, true, "h2"},
      {Bytes{3, 'f', 'o', 'o'}, false, ""},
  };
  for (const auto& c : cases) {
    Outcome outcome = Handshake(context, offer(c.offered));
    EXPECT_EQ(outcome.ok, c.ok) << c.chosen;
    EXPECT_EQ(outcome.alpn, c.chosen);
  }
  context.SetHttp2(false);
  // Turning it off again returns to "http/1.1" even when the client lists "h2" first.
  EXPECT_EQ(Handshake(context, offer(h2 + http11)).alpn, "http/1.1");
}

TEST_F(TlsContextTest, SessionsResumeAlsoAcrossARenewedPair) {
  ASSERT_TRUE(context.Load(Cert("chain.pem"), Cert("site.key")).loaded);
  for (int max : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    auto client = [max](SSL_CTX*, SSL* ssl) { SSL_set_max_proto_version(ssl, max); };
    SSL_SESSION* session = nullptr;
    EXPECT_FALSE(Handshake(context, client, &session).resumed) << max;
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(Handshake(context, client, &session).resumed) << max;
    // Each Load makes a new SSL_CTX with its own session-id cache, so across the renewal a session
    // resumes by ticket, whose keys live in Impl rather than in the context.
    ASSERT_TRUE(context.Load(Cert("renewed-chain.pem"), Cert("renewed.key")).loaded);
    EXPECT_TRUE(Handshake(context, client, &session).resumed) << max;
    SSL_SESSION_free(session);
    // Restores the first pair so the TLS 1.3 pass starts from the same state.
    ASSERT_TRUE(context.Load(Cert("chain.pem"), Cert("site.key")).loaded);
  }
}

// ---------------------------------------------------------------- stamps

TEST_F(TlsContextTest, PairStampChangesWithEitherFile) {
  testing::TempDir dir;
  const std::string certificate = dir.Write("c.pem", "one");
  const std::string key = dir.Write("k.pem", "one");
  const std::string first = PairStamp(certificate, key);
  EXPECT_EQ(PairStamp(certificate, key), first);
  // The same size as before, so the stamp must differ by its times or inode.
  WriteFile(key, "two");
  const std::string second = PairStamp(certificate, key);
  EXPECT_NE(second, first);
  // A file that cannot be stat'ed adds "-;" to the stamp, which differs from its old fields.
  DeleteFile(certificate);
  EXPECT_NE(PairStamp(certificate, key), second);
}

}  // namespace
}  // namespace zelmor::platform
