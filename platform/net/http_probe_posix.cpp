/*
 * Probes every target at once from one thread. Open starts a non-blocking connect for each target.
 * ProbeHttpServers then loops on poll() until every Probe is kDone or the deadline passes, handing
 * each ready socket to Advance. Advance moves a probe through connecting, sending the HEAD request
 * built by ProbeRequest, and reading until IsHttpStatusLine decides. Finish is the only place a
 * socket is closed and a verdict recorded, and probes still open at the deadline are finished as
 * not answering.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/net/http_probe.h"
#include "platform/text/endpoint_text.h"

namespace zelmor::platform {

namespace {

enum class Stage { kConnecting, kSending, kReading, kDone };

// One per target, indexed like `targets`; a default Probe is already kDone with no socket, so a
// target that Open rejects needs no further handling.
struct Probe {
  int fd = -1;
  Stage stage = Stage::kDone;
  std::string request;
  // Bytes of `request` already accepted by send(), so a short send resumes where it stopped.
  size_t sent = 0;
  std::string received;
  bool answered = false;
};

// Resetting fd to -1 makes any later Finish skip close().
void Finish(Probe& probe, bool answered) {
  if (probe.fd >= 0) close(probe.fd);
  probe.fd = -1;
  probe.stage = Stage::kDone;
  probe.answered = answered;
}

void Open(Probe& probe, const ProbeTarget& target) {
  const int port = target.port;
  // Ports outside 1..65535, such as 0 or 70000, never get a socket and stay kDone with answered
  // false.
  if (port < 1 || port > 65535) return;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (target.address.family == IpFamily::kV4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&v4->sin_addr, target.address.bytes.data(), sizeof v4->sin_addr);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&v6->sin6_addr, target.address.bytes.data(), sizeof v6->sin6_addr);
    // The zone goes only into the socket address, where it picks the interface for a link-local
    // target; ProbeRequest drops it from Host.
    v6->sin6_scope_id = target.address.scope_id;
    length = sizeof *v6;
  }
  probe.fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe.fd < 0) return;
  probe.request = ProbeRequest(target);
  // A non-blocking connect to loopback may complete at once. EINPROGRESS means it completes later
  // and is checked in Advance through SO_ERROR. Any other error ends the probe as not answering.
  if (connect(probe.fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    probe.stage = Stage::kSending;
  } else if (errno == EINPROGRESS) {
    probe.stage = Stage::kConnecting;
  } else {
    Finish(probe, false);
  }
}

// Moves the probe on after poll() reported `events` for it.
void Advance(Probe& probe, short events) {
  if (probe.stage == Stage::kConnecting) {
    int error = 0;
    socklen_t length = sizeof error;
    // POLLOUT on a connecting socket only says the attempt ended; SO_ERROR tells a refusal apart
    // from success. On success the code falls through and sends in the same call.
    if (getsockopt(probe.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return Finish(probe, false);
    probe.stage = Stage::kSending;
  }
  if (probe.stage == Stage::kSending) {
    ssize_t n = send(probe.fd, probe.request.data() + probe.sent,
                     probe.request.size() - probe.sent, MSG_NOSIGNAL);
    if (n < 0) {
      // EAGAIN or EINTR leave the probe in its stage, to be retried on the next poll round.
      if (errno != EAGAIN && errno != EINTR) Finish(probe, false);
      return;
    }
    probe.sent += static_cast<size_t>(n);
    if (probe.sent == probe.request.size()) probe.stage = Stage::kReading;
    return;
  }
  // POLLHUP and POLLERR are reported even though only POLLIN is asked for; recv then returns 0 or
  // an error and settles the probe.
  if (probe.stage == Stage::kReading && (events & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char buffer[kMaxProbeStatusLine];
    // `room` stays positive: the probe finishes once kMaxProbeStatusLine bytes are held, so
    // `received` never grows past it.
    size_t room = kMaxProbeStatusLine - probe.received.size();
    ssize_t n = recv(probe.fd, buffer, room, 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) Finish(probe, false);
      return;
    }
    probe.received.append(buffer, static_cast<size_t>(n));
    // The whole buffer is checked again each time, so a status line split across reads ("HTTP/1.1
    // 2", then "00 OK\r\n") still passes. Once a line feed has arrived without passing, later
    // bytes cannot make it pass, so that also ends the probe.
    if (IsHttpStatusLine(probe.received)) return Finish(probe, true);
    // Closed, or a full buffer without a status line: no answer.
    if (n == 0 || probe.received.size() >= static_cast<size_t>(kMaxProbeStatusLine) ||
        probe.received.find('\n') != std::string::npos)
      Finish(probe, false);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ProbeRequest(const ProbeTarget& target) {
  IpAddress host = target.address;
  host.scope_id = 0;  // a Host header carries no zone
  const std::string_view token = target.token;
  std::string request = "HEAD / HTTP/1.1\r\nHost: " + EndpointText(IpAddressText(host), target.port) +
                        "\r\nConnection: close\r\n";
  // Only bytes 0x21 to 0x7e pass, so CR, LF, blanks, tabs and bytes above 0x7e drop the whole
  // token rather than splitting or ending the head.
  const bool printable = std::all_of(token.begin(), token.end(), [](char c) {
    return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x7f;
  });
  if (!token.empty() && printable)
    request.append(kProbeTokenHeader).append(": ").append(token).append("\r\n");
  // The final CRLF is the empty line that ends the head.
  return request + "\r\n";
}

bool IsHttpStatusLine(std::string_view received) {
  // 13 is the shortest input that can pass: the 12 bytes of "HTTP/1.1 200" plus a line feed,
  // searched for from index 12.
  if (received.size() < 13 || !received.starts_with("HTTP/")) return false;
  if (!IsDigit(received[5]) || received[6] != '.' || !IsDigit(received[7]) || received[8] != ' ')
    return false;
  if (!IsDigit(received[9]) || !IsDigit(received[10]) || !IsDigit(received[11])) return false;
  return received.find('\n', 12) != std::string_view::npos;
}

std::vector<bool> ProbeHttpServers(const std::vector<ProbeTarget>& targets, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // One deadline is shared by all probes, and each poll waits only for what is left of it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<Probe> probes(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) Open(probes[i], targets[i]);

  std::vector<pollfd> watched;
  // owners[k] is the index of the probe whose fd is watched[k], since finished probes are left out
  // of `watched`.
  std::vector<size_t> owners;
  for (;;) {
    watched.clear();
    owners.clear();
    for (size_t i = 0; i < probes.size(); ++i) {
      const Probe& probe = probes[i];
      if (probe.stage == Stage::kDone) continue;
      // Reading probes wait for input; connecting and sending ones wait for writability.
      short events = probe.stage == Stage::kReading ? POLLIN : POLLOUT;
      watched.push_back({probe.fd, events, 0});
      owners.push_back(i);
    }
    if (watched.empty()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than one millisecond left truncates to 0 and ends the loop.
    if (left.count() <= 0) break;
    int ready = poll(watched.data(), watched.size(), static_cast<int>(left.count()));
    // EINTR starts another round with the time left recomputed. Any other poll failure gives up,
    // and every open probe is finished as not answering.
    if (ready < 0 && errno != EINTR) break;
    for (size_t k = 0; ready > 0 && k < watched.size(); ++k)
      if (watched[k].revents != 0) Advance(probes[owners[k]], watched[k].revents);
  }

  std::vector<bool> answered(probes.size());
  for (size_t i = 0; i < probes.size(); ++i) {
    if (probes[i].stage != Stage::kDone) Finish(probes[i], false);
    answered[i] = probes[i].answered;
  }
  return answered;
}

}  // namespace zelmor::platform
