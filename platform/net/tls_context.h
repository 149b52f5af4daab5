// The TLS side of a site's HTTPS port: the protocol and cipher policy,
// ALPN, session resumption, and the certificate chain with its key.
//
// Policy (the "intermediate" choice of current server guides): TLS 1.2 and
// 1.3 only; key exchange by ECDHE only (no RSA key exchange, no finite-field
// Diffie-Hellman) with AES-GCM or ChaCha20-Poly1305 (no CBC); groups X25519,
// P-256, P-384; the server's order of ciphers, with ChaCha20 first for a
// client that puts it first (it has no AES hardware); no renegotiation, no
// compression, no early data. ALPN selects "http/1.1", or "h2" first when
// HTTP/2 is on; a client that offers only other protocols is refused (RFC
// 7301, 3.2). Sessions resume by
// ticket (TLS 1.2 and 1.3) and by session id (TLS 1.2). Ticket keys belong
// to the context, not to a pair, so a renewed pair keeps tickets valid; a
// new key is made every kTicketKeySeconds, and the key before it still
// opens the tickets it made (such a ticket is renewed) for one more period,
// so forward secrecy reaches back two days at most. Without random bytes
// for a key, tickets are off until a key can be made; the context says so
// once (TakeTicketNote).
//
// Every handshake starts from the pair loaded last that passed every check:
// a new pair that is missing, damaged or not matching leaves the one in use
// in place. Thread-safe: Load from any thread while handshakes go on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zelmor::platform {

// Largest certificate or key file read. A chain of a few certificates is a
// few KiB; anything far beyond is the wrong file and is not read into memory.
inline constexpr int64_t kLargestPemFile = 1 << 20;

// How long a session ticket key makes new tickets: a day, the session
// lifetime (RFC 8446 4.6.1 allows up to seven days).
inline constexpr int64_t kTicketKeySeconds = 24 * 60 * 60;

struct TlsLoadResult {
  bool loaded = false;
  // Why not: names the file and what is wrong with it.
  std::string error;
  // Of the loaded leaf certificate: its subject ("CN=example.org") and the
  // end of its validity ("2026-03-01 12:00:00 UTC"); whether that is past.
  std::string subject;
  std::string valid_until;
  bool expired = false;
  // Why the copy of a pair that loaded could not be written; empty when it
  // was, or none was asked for.
  std::string copy_error;
};

class TlsContext {
 public:
  TlsContext();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Any thread. Reads the certificate file (PEM: the site's certificate,
  // then any intermediate certificates) and the key file (PEM, not
  // protected by a passphrase); when both are whole and the key belongs to
  // the certificate, later handshakes use them. Otherwise the pair in use,
  // if any, stays. An expired certificate is loaded (and said so): clients
  // then refuse it, which is no worse than having none. With `copy_path`,
  // a pair that loads is also written there, whole and for this account
  // alone (the certificate file's content, then the key file's: one file
  // that Load takes as both), so that it can be loaded again when the
  // files themselves no longer load.
  TlsLoadResult Load(std::string_view certificate_path, std::string_view key_path,
                     std::string_view copy_path = {});
  // Any thread. Whether a pair was ever loaded.
  bool HasPair() const;
  // Any thread. Whether ALPN offers "h2" before "http/1.1" to the
  // handshakes that begin from now on (off at first).
  void SetHttp2(bool on);
  // Any thread. What changed about session tickets since the last call,
  // for the log: "HTTPS session tickets are off: ..." when no key could be
  // made, "HTTPS session tickets are on again" once one could; empty when
  // nothing changed.
  std::string TakeTicketNote();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// What identifies the current content of the two files without reading
// them: device, inode, size, modification and change time of each, links
// followed (a certificate renewed by pointing a link at a new file counts as
// changed). Equal texts at two moments: nothing was written in between.
std::string PairStamp(std::string_view certificate_path, std::string_view key_path);

}  // namespace zelmor::platform
