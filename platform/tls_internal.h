// The OpenSSL objects behind TlsContext, for the platform units that serve
// TLS connections. Never included outside platform/.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <mutex>

#include "platform/tls_context.h"

namespace zelmor::platform {

struct TlsContext::Impl {
  Impl();
  ~Impl();

  // Any thread. A new server-side session over the pair in use, its owner
  // the caller (SSL_free); nullptr when no pair was loaded.
  SSL* NewSession();

  std::mutex lock;
  SSL_CTX* current = nullptr;  // guarded by lock; one reference is ours
  // Session ticket keys (name, HMAC key, AES key), random, the same for
  // every pair loaded: a ticket stays good across a renewal.
  std::array<unsigned char, 80> ticket_keys{};
};

}  // namespace zelmor::platform
