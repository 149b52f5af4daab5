// OpenSSL side of tls_context.h: one SSL_CTX per loaded pair, built whole
// and only then put in place, so a handshake never sees half a pair.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/new_file.h"
#include "platform/net/tls_internal.h"

namespace zelmor::platform {

namespace {

// TLS 1.2 suites: ECDHE with AES-GCM or ChaCha20-Poly1305, for ECDSA and RSA
// certificates, in the server's order of preference.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";
// ALPN protocol lists in wire form (length byte, name), in the server's
// order of preference: HTTP/2 first when it is on.
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kHttp2First[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Sessions kept for resumption by id, and how long a session (or ticket)
// may be resumed: one day, the usual upper bound that keeps forward secrecy
// meaningful (RFC 8446 allows up to seven days for tickets).
constexpr long kSessionCacheSize = 20 * 1024;
constexpr long kSessionLifetimeSeconds = 24 * 60 * 60;
// TLS 1.3 tickets sent after a full handshake: one is enough for a browser
// to resume once per connection it opens; each costs a record to write.
constexpr size_t kTicketsPerHandshake = 1;

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string Quoted(std::string_view path) {
  std::string quoted = "\"";
  quoted.append(path).push_back('"');
  return quoted;
}

// OpenSSL's reason for the last failure on this thread, and an empty queue.
std::string LastError() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string();
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(": ") + reason : std::string();
}

// A key protected by a passphrase cannot be used unattended: it reads as no
// key instead of asking on a terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* out_length,
               const unsigned char* in, unsigned int in_length, void*) {
  const auto* impl =
      static_cast<const TlsContext::Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const bool http2 = impl && impl->http2.load(std::memory_order_relaxed);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, http2 ? kHttp2First : kHttp11,
                            http2 ? sizeof kHttp2First : sizeof kHttp11, in,
                            in_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A PEM file read whole, or the reason it cannot be.
bool ReadPem(std::string_view path, std::string_view what, std::string& content,
             std::string& error) {
  const int64_t size = FileSize(path);
  if (size < 0) {
    error = "the " + std::string(what) + " file " + Quoted(path) + " is missing";
    return false;
  }
  if (size > kLargestPemFile) {
    error = "the " + std::string(what) + " file " + Quoted(path) + " is larger than 1 MiB";
    return false;
  }
  content = ReadFileRange(path, 0, size);
  if (content.empty()) {
    error = "the " + std::string(what) + " file " + Quoted(path) +
            (size == 0 ? " is empty" : " cannot be read");
    return false;
  }
  return true;
}

Bio MemoryBio(const std::string& content) {
  return Bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
}

// "2026-03-01 12:00:00 UTC"
std::string TimeText(const ASN1_TIME* time) {
  struct tm parts {};
  if (!ASN1_TIME_to_tm(time, &parts)) return std::string();
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string SubjectText(X509* certificate) {
  Bio out(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(std::max(0L, length)));
}

// Makes (encrypt) or opens (decrypt) a session ticket with the context's
// keys (SSL_CTX_set_tlsext_ticket_key_evp_cb(3)): 1 done, 2 opened with the
// key before (the client gets a new ticket), 0 no ticket (none made now, or
// one this process cannot open: a full handshake), -1 an error.
int TicketKeyCallback(SSL* ssl, unsigned char key_name[16], unsigned char iv[EVP_MAX_IV_LENGTH],
                      EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int encrypt) {
  auto* impl = static_cast<TlsContext::Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!impl) return 0;
  TlsContext::Impl::TicketKey key;
  int opened = 1;
  {
    std::lock_guard<std::mutex> hold(impl->ticket_lock);
    impl->RenewTicketKeyIfDue();
    if (encrypt) {
      if (!impl->tickets_on) return 0;
      key = impl->ticket_key;
    } else if (impl->has_ticket_key &&
               std::memcmp(key_name, impl->ticket_key.name.data(), 16) == 0) {
      key = impl->ticket_key;
    } else if (impl->has_previous_key &&
               std::memcmp(key_name, impl->previous_ticket_key.name.data(), 16) == 0) {
      key = impl->previous_ticket_key;
      opened = 2;
    } else {
      return 0;
    }
  }
  const int iv_length = EVP_CIPHER_get_iv_length(EVP_aes_256_cbc());
  bool ok = true;
  if (encrypt) {
    ok = impl->random_bytes(iv, static_cast<std::size_t>(iv_length));
    if (ok) std::memcpy(key_name, key.name.data(), key.name.size());
    ok = ok && EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) == 1;
  } else {
    ok = EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) == 1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac.data(), key.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  ok = ok && EVP_MAC_CTX_set_params(mac, params) == 1;
  OPENSSL_cleanse(&key, sizeof key);
  if (!ok) {
    ERR_clear_error();
    return encrypt ? 0 : -1;
  }
  return encrypt ? 1 : opened;
}

// Writes `content` to `path` for this account alone, replacing it whole: a
// reader finds the old file or the new one, never a part. Empty when done,
// otherwise why not.
std::string WriteWhole(std::string_view path, std::string_view content) {
  std::string fresh(path);
  fresh += ".new";
  DeleteFile(fresh);  // a leftover of an interrupted write
  if (CreateNewFile(fresh, content) != NewFile::kCreated || !ReplaceFile(fresh, path)) {
    const std::string error = LastErrorText();
    DeleteFile(fresh);
    return "the copy " + Quoted(path) + " cannot be written: " + error;
  }
  return std::string();
}

// A context with the policy above and no pair yet; its session tickets are
// made and opened with the keys of `impl`.
Ctx NewPolicyContext(TlsContext::Impl* impl) {
  Ctx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return ctx;
  SSL_CTX* c = ctx.get();
  bool ok = SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) &&
            SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) &&
            SSL_CTX_set_cipher_list(c, kTls12Ciphers) &&
            SSL_CTX_set_ciphersuites(c, kTls13Suites) && SSL_CTX_set1_groups_list(c, kGroups) &&
            SSL_CTX_set_app_data(c, impl) &&
            SSL_CTX_set_tlsext_ticket_key_evp_cb(c, TicketKeyCallback) &&
            SSL_CTX_set_num_tickets(c, kTicketsPerHandshake);
  if (!ok) return Ctx(nullptr, SSL_CTX_free);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                             SSL_OP_PRIORITIZE_CHACHA | SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_KTLS |
                             SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A client that ends its side without close_notify has stopped sending,
  // like a plain one; its answer may still go out (HTTP framing, not the
  // TLS close, says where an answer ends).
  // Partial writes and a buffer that may move between retries: a big answer
  // goes out record by record from buffers the connection refills. Idle
  // connections give their record buffers back. Reading ahead takes all
  // that waits in the socket at once instead of one record header at a time.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, kSessionCacheSize);
  SSL_CTX_set_timeout(c, kSessionLifetimeSeconds);
  static const unsigned char kSessionContext[] = "zelmor-https";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  return ctx;
}

void AppendStamp(std::string_view path, std::string& stamp) {
  struct stat info {};
  if (::stat(NativePath(path).c_str(), &info) != 0) {
    stamp += "-;";
    return;
  }
  stamp += std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ctim.tv_sec) + "." +
           std::to_string(info.st_ctim.tv_nsec) + ";";
}

}  // namespace

TlsContext::Impl::Impl()
    : clock([] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
      }),
      random_bytes([](unsigned char* bytes, std::size_t count) {
        if (RAND_bytes(bytes, static_cast<int>(count)) == 1) return true;
        ERR_clear_error();
        return false;
      }) {}

TlsContext::Impl::~Impl() {
  SSL_CTX_free(current);
  OPENSSL_cleanse(&ticket_key, sizeof ticket_key);
  OPENSSL_cleanse(&previous_ticket_key, sizeof previous_ticket_key);
}

void TlsContext::Impl::RenewTicketKeyIfDue() {
  const int64_t now = clock();
  if (has_ticket_key && tickets_on && now - ticket_key_made < kTicketKeySeconds) return;
  TicketKey fresh;
  if (!random_bytes(fresh.name.data(), fresh.name.size()) ||
      !random_bytes(fresh.aes.data(), fresh.aes.size()) ||
      !random_bytes(fresh.hmac.data(), fresh.hmac.size())) {
    OPENSSL_cleanse(&fresh, sizeof fresh);
    if (tickets_on) ticket_note = "HTTPS session tickets are off: no random bytes for a new key";
    tickets_on = false;
    return;
  }
  if (has_ticket_key) {
    previous_ticket_key = ticket_key;
    has_previous_key = true;
  }
  ticket_key = fresh;
  OPENSSL_cleanse(&fresh, sizeof fresh);
  has_ticket_key = true;
  ticket_key_made = now;
  if (!tickets_on) ticket_note = "HTTPS session tickets are on again";
  tickets_on = true;
}

std::string TlsContext::TakeTicketNote() {
  std::lock_guard<std::mutex> hold(impl_->ticket_lock);
  return std::exchange(impl_->ticket_note, std::string());
}

SSL* TlsContext::Impl::NewSession() {
  SSL_CTX* ctx = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!current) return nullptr;
    ctx = current;
    SSL_CTX_up_ref(ctx);
  }
  SSL* ssl = SSL_new(ctx);  // holds its own reference to the context
  SSL_CTX_free(ctx);
  if (!ssl) ERR_clear_error();
  return ssl;
}

TlsContext::TlsContext() : impl_(std::make_unique<Impl>()) {}
TlsContext::~TlsContext() = default;

bool TlsContext::HasPair() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->current != nullptr;
}

void TlsContext::SetHttp2(bool on) { impl_->http2.store(on, std::memory_order_relaxed); }

TlsLoadResult TlsContext::Load(std::string_view certificate_path, std::string_view key_path,
                               std::string_view copy_path) {
  TlsLoadResult result;
  ERR_clear_error();
  std::string certificate_pem, key_pem;
  if (!ReadPem(certificate_path, "certificate", certificate_pem, result.error) ||
      !ReadPem(key_path, "key", key_pem, result.error))
    return result;

  // The site's certificate, then the chain up to (not necessarily with) the root.
  Bio certificates = MemoryBio(certificate_pem);
  Cert leaf(PEM_read_bio_X509_AUX(certificates.get(), nullptr, NoPassphrase, nullptr), X509_free);
  if (!leaf) {
    ERR_clear_error();
    result.error = "the certificate file " + Quoted(certificate_path) + " holds no certificate";
    return result;
  }
  std::vector<Cert> chain;
  for (;;) {
    Cert next(PEM_read_bio_X509(certificates.get(), nullptr, NoPassphrase, nullptr), X509_free);
    if (!next) break;
    chain.push_back(std::move(next));
  }
  // The end of the file reads as "no start line"; anything else is damage.
  const unsigned long end = ERR_peek_last_error();
  if (end != 0 &&
      !(ERR_GET_LIB(end) == ERR_LIB_PEM && ERR_GET_REASON(end) == PEM_R_NO_START_LINE)) {
    result.error = "the certificate file " + Quoted(certificate_path) +
                   " holds a damaged certificate after the first" + LastError();
    return result;
  }
  ERR_clear_error();

  Bio keys = MemoryBio(key_pem);
  Key key(PEM_read_bio_PrivateKey(keys.get(), nullptr, NoPassphrase, nullptr), EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    result.error = "the key file " + Quoted(key_path) +
                   " holds no private key that can be used (a key protected by a passphrase "
                   "cannot)";
    return result;
  }

  Ctx ctx = NewPolicyContext(impl_.get());
  if (!ctx) {
    result.error = "TLS cannot be set up" + LastError();
    return result;
  }
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    result.error =
        "the certificate in " + Quoted(certificate_path) + " cannot be used" + LastError();
    return result;
  }
  for (const Cert& link : chain)
    if (SSL_CTX_add1_chain_cert(ctx.get(), link.get()) != 1) {
      result.error =
          "a chain certificate in " + Quoted(certificate_path) + " cannot be used" + LastError();
      return result;
    }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    result.error = "the key in " + Quoted(key_path) + " does not belong to the certificate in " +
                   Quoted(certificate_path);
    return result;
  }

  result.loaded = true;
  result.subject = SubjectText(leaf.get());
  result.valid_until = TimeText(X509_get0_notAfter(leaf.get()));
  result.expired = X509_cmp_current_time(X509_get0_notAfter(leaf.get())) < 0;
  SSL_CTX* previous = nullptr;
  {
    std::lock_guard<std::mutex> hold(impl_->lock);
    previous = impl_->current;
    impl_->current = ctx.release();
  }
  SSL_CTX_free(previous);  // sessions still on it keep it alive
  if (!copy_path.empty()) {
    std::string copy = certificate_pem;
    if (!copy.ends_with('\n')) copy += '\n';
    copy += key_pem;
    result.copy_error = WriteWhole(copy_path, copy);
    OPENSSL_cleanse(copy.data(), copy.size());
  }
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return result;
}

std::string PairStamp(std::string_view certificate_path, std::string_view key_path) {
  std::string stamp;
  AppendStamp(certificate_path, stamp);
  AppendStamp(key_path, stamp);
  return stamp;
}

}  // namespace zelmor::platform
