// The OpenSSL objects behind TlsContext, for the platform units that serve
// TLS connections. Never included outside platform/net/.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/net/tls_context.h"

namespace zelmor::platform {

struct TlsContext::Impl {
  Impl();
  ~Impl();

  // Any thread. A new server-side session over the pair in use, its owner
  // the caller (SSL_free); nullptr when no pair was loaded.
  SSL* NewSession();

  // Any thread, under ticket_lock: makes a new ticket key when there is
  // none or the current one is due; tickets go off when no random bytes
  // can be had, and on again once they can.
  void RenewTicketKeyIfDue();

  std::mutex lock;
  SSL_CTX* current = nullptr;
  std::atomic<bool> http2{
      false};  // ALPN offers "h2" first  // guarded by lock; one reference is ours

  // Session ticket keys, the same for every pair loaded: a ticket stays
  // good across a renewal. Made at the first ticket, not before.
  struct TicketKey {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> aes{};   // AES-256-CBC
    std::array<unsigned char, 32> hmac{};  // HMAC-SHA256
  };
  std::mutex ticket_lock;
  TicketKey ticket_key;           // makes and opens tickets; guarded by ticket_lock
  TicketKey previous_ticket_key;  // opens tickets (renewed); guarded by ticket_lock
  bool has_ticket_key = false;    // guarded by ticket_lock
  bool has_previous_key = false;  // guarded by ticket_lock
  bool tickets_on = true;         // guarded by ticket_lock
  int64_t ticket_key_made = 0;    // seconds of `clock`; guarded by ticket_lock
  std::string ticket_note;        // guarded by ticket_lock

  // Where time and randomness come from: the monotonic clock in seconds
  // and OpenSSL's generator, but in tests (set them before any handshake).
  std::function<int64_t()> clock;
  std::function<bool(unsigned char* bytes, std::size_t count)> random_bytes;
};

}  // namespace zelmor::platform
