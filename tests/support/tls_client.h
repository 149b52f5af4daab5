// A TLS client of a server on this machine, for tests: a blocking OpenSSL
// client over a connection to 127.0.0.1 (or ::1) with bounded waits, trusting the
// given root certificate and checking the name "localhost". Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/loopback_client.h"

namespace zelmor::testing {

class TlsClient {
 public:
  // Connects; the handshake waits for Handshake(). Every read and write
  // gives up after `patience_ms`.
  // `to` is a loopback address of either family.
  TlsClient(int port, const std::string& root_pem, int patience_ms = 10000,
            const char* to = "127.0.0.1")
      : patience_ms_(patience_ms) {
    fd_ = ConnectLoopback(port, to);
    connected_ = fd_ >= 0;
    timeval patience{patience_ms / 1000, (patience_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, root_pem.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
    ERR_clear_error();
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }
  bool Handshake() { return connected_ && SSL_connect(ssl_) == 1; }
  // The serial number of the server's certificate; -1 before a handshake.
  long ServerSerial() const {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (!peer) return -1;
    const long serial = ASN1_INTEGER_get(X509_get0_serialNumber(peer));
    X509_free(peer);
    return serial;
  }

  bool Send(std::string_view bytes) {
    return !bytes.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                                 static_cast<int>(bytes.size());
  }
  bool SendRaw(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Sends close_notify: this side sends nothing more.
  void SendCloseNotify() { SSL_shutdown(ssl_); }

  // Reads `n` bytes, or fewer when the stream ends first.
  std::string Read(std::size_t n) {
    while (pending_.size() < n && Fill()) {
    }
    std::string out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
  }
  // Reads one response: its head and the Content-Length bytes after it
  // (none when `head_only`). Empty when none comes whole.
  std::string ReadResponse(bool head_only = false) {
    for (;;) {
      if (std::string response; Client::TakeResponse(pending_, head_only, response))
        return response;
      if (!Fill()) return std::string();
    }
  }
  // How the stream ended at the last read that found no more bytes:
  // "close_notify", "end" (no close_notify), "reset", "timeout", or "" while
  // it has not ended.
  const std::string& ending() const { return ending_; }
  // Reads until the stream ends; true when it ended with close_notify.
  bool EndsWithCloseNotify() {
    while (Fill()) {
    }
    return ending_ == "close_notify";
  }
  // Whether the server closes the connection (end of stream or reset),
  // whatever it sends before: for a client that never shook hands.
  bool SocketEnds() {
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, patience_ms_) <= 0) return false;
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }

 private:
  // Reads what comes next into pending_; false when the stream ended.
  bool Fill() {
    if (!ending_.empty()) return false;
    char buffer[16384];
    errno = 0;
    const int got = SSL_read(ssl_, buffer, sizeof buffer);
    if (got > 0) {
      pending_.append(buffer, static_cast<size_t>(got));
      return true;
    }
    const int error = SSL_get_error(ssl_, got);
    if (error == SSL_ERROR_ZERO_RETURN)
      ending_ = "close_notify";
    else if (errno == EAGAIN || errno == EWOULDBLOCK)
      ending_ = "timeout";
    else if (errno == ECONNRESET)
      ending_ = "reset";
    else
      ending_ = "end";
    ERR_clear_error();
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  int patience_ms_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
  std::string ending_;
};

}  // namespace zelmor::testing
