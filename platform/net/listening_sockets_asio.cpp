/*
 * Gets the TCP listening sockets for a set of addresses, either by binding them or by adopting
 * inherited descriptors. BindListeners opens each socket through BindOne. When every address is
 * asked for, it first tries one IPv6 socket that also takes IPv4, and falls back to the IPv4 any
 * address only when IPv6 is forbidden or the error says IPv6 is missing. TakeListeners checks
 * every descriptor with Inspect and Wanted, then checks their count, and only then wraps them in
 * acceptors. Any refusal closes all the descriptors.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/net/listening_sockets_internal.h"
#include "platform/text/endpoint_text.h"

namespace zelmor::platform {

namespace {

// ZELMOR_NO_IPV6=1 in the environment: every address is every IPv4
// address, as on a host without IPv6 (for trying that out, and tests).
bool Ipv6Forbidden(std::string& why) {
  const char* forbid = std::getenv("ZELMOR_NO_IPV6");
  // Only the exact value "1" forbids IPv6; "true" or "0" leave it allowed.
  if (forbid == nullptr || std::string_view(forbid) != "1") return false;
  why = "ZELMOR_NO_IPV6=1";
  return true;
}

// Errors that say this host has no IPv6, rather than that the port is
// taken.
bool MeansNoIpv6(const asio::error_code& ec) {
  // Errors from a category other than the system one become 0, so they never count as missing
  // IPv6. EADDRINUSE is not in the list either, so a taken port stays a failure.
  const int code = ec.category() == asio::system_category() ? ec.value() : 0;
  return code == EAFNOSUPPORT || code == EADDRNOTAVAIL || code == EPROTONOSUPPORT;
}

// A socket listening on `address` at `port`; closed, with `ec` set, when
// it cannot be had. An IPv6 socket takes IPv4 too only when asked.
asio::ip::tcp::acceptor BindOne(asio::io_context& context, const IpAddress& address,
                                bool both_families, int port, asio::error_code& ec) {
  asio::ip::tcp::acceptor acceptor(context);
  const asio::ip::tcp::endpoint endpoint(ToAsio(address), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return acceptor;
  // IPV6_V6ONLY must be set before bind; both_families true switches it off.
  if (address.family == IpFamily::kV6) acceptor.set_option(asio::ip::v6_only(!both_families), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // On failure the acceptor comes back closed, and callers test only `ec`.
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
  }
  return acceptor;
}

int SocketOption(int native, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  // Returns -1 on failure, which matches none of the domain, type, protocol or listening values
  // compared against it.
  return ::getsockopt(native, level, name, &value, &size) == 0 ? value : -1;
}

// What an inherited socket listens on: "" and `found` when it is a TCP
// socket listening, otherwise what it is instead.
std::string Inspect(int native, ListeningAddress& found) {
  const int domain = SocketOption(native, SOL_SOCKET, SO_DOMAIN);
  if ((domain != AF_INET && domain != AF_INET6) ||
      SocketOption(native, SOL_SOCKET, SO_TYPE) != SOCK_STREAM ||
      SocketOption(native, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP)
    return "no TCP socket over IPv4 or IPv6";
  if (SocketOption(native, SOL_SOCKET, SO_ACCEPTCONN) != 1) return "not listening";
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(native, reinterpret_cast<sockaddr*>(&local), &size) != 0)
    return "without an address";
  if (local.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
    found.address.family = IpFamily::kV6;
    std::memcpy(found.address.bytes.data(), &v6->sin6_addr, 16);
    found.address.scope_id = v6->sin6_scope_id;
    found.port = ntohs(v6->sin6_port);
    // Only an any address with V6ONLY off counts as taking both families; a specific IPv6 address
    // never does.
    found.both_families = IsAnyAddress(found.address) &&
                          SocketOption(native, IPPROTO_IPV6, IPV6_V6ONLY) == 0;
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
    found.address.family = IpFamily::kV4;
    std::memcpy(found.address.bytes.data(), &v4->sin_addr, 4);
    found.port = ntohs(v4->sin_port);
  }
  return "";
}

// Whether a socket on `found` is one of those `where` asks for.
bool Wanted(const ListeningAddress& found, const ListenAddresses& where) {
  if (where.EveryAddress())
    return (found.both_families && found.address == Ipv6Any()) || found.address == Ipv4Any();
  // A named address must be held by a single-family socket that equals one of the named addresses.
  return !found.both_families && std::find(where.addresses.begin(), where.addresses.end(),
                                           found.address) != where.addresses.end();
}

std::string SocketText(const ListeningAddress& at) {
  return EndpointText(IpAddressText(at.address), at.port) +
         (at.both_families ? " (IPv4 and IPv6)" : "");
}

std::string Counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

asio::ip::address ToAsio(const IpAddress& address) {
  if (address.family == IpFamily::kV4) {
    asio::ip::address_v4::bytes_type bytes;
    // Only the first four stored bytes are used for IPv4.
    std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
    return asio::ip::address_v4(bytes);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
  return asio::ip::address_v6(bytes, address.scope_id);
}

IpAddress FromAsio(const asio::ip::address& address) {
  IpAddress value;
  // For IPv4 only the first four bytes are written, and family and scope are left as IpAddress
  // defaults them.
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), value.bytes.begin());
    return value;
  }
  value.family = IpFamily::kV6;
  const auto bytes = address.to_v6().to_bytes();
  std::copy(bytes.begin(), bytes.end(), value.bytes.begin());
  value.scope_id = static_cast<std::uint32_t>(address.to_v6().scope_id());
  return value;
}

asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

BindOutcome BindListeners(asio::io_context& context, const ListenAddresses& where, int port) {
  BindOutcome outcome;
  // An out-of-range port gives an outcome with nothing bound and an empty fallback.
  if (port < 0 || port > 65535) return outcome;
  if (where.EveryAddress()) {
    std::string why;
    if (!Ipv6Forbidden(why)) {
      asio::error_code ec;
      asio::ip::tcp::acceptor both = BindOne(context, Ipv6Any(), true, port, ec);
      if (!ec) {
        // Reading the local endpoint gives the port the system picked when `port` is 0.
        const int bound = both.local_endpoint(ec).port();
        outcome.bound.push_back({std::move(both), {Ipv6Any(), bound, true}});
        return outcome;
      }
      // For example EADDRINUSE: falling back to IPv4 would only hit the same port.
      if (!MeansNoIpv6(ec)) return outcome;  // the port is taken: no other way round
      why = "IPv6: " + ec.message();
    }
    asio::error_code ec;
    asio::ip::tcp::acceptor v4 = BindOne(context, Ipv4Any(), false, port, ec);
    if (ec) return outcome;
    const int bound = v4.local_endpoint(ec).port();
    outcome.bound.push_back({std::move(v4), {Ipv4Any(), bound, false}});
    // `why` is either "ZELMOR_NO_IPV6=1" or "IPv6: " followed by the system message.
    outcome.fallback = why;
    return outcome;
  }
  // With port 0, the first bind might get 40123, and every later address is then bound at 40123.
  int chosen = port;
  for (const IpAddress& address : where.addresses) {
    asio::error_code ec;
    asio::ip::tcp::acceptor acceptor = BindOne(context, address, false, chosen, ec);
    if (ec) {
      // Clearing the vector destroys the acceptors, which closes the sockets bound before this
      // one.
      outcome.bound.clear();  // all or none: those bound close again
      return outcome;
    }
    chosen = acceptor.local_endpoint(ec).port();
    outcome.bound.push_back({std::move(acceptor), {address, chosen, false}});
  }
  return outcome;
}

std::vector<BoundListener> TakeListeners(asio::io_context& context, const std::vector<int>& natives,
                                         const ListenAddresses& where, int port,
                                         std::string& refusal) {
  refusal.clear();
  // `found[i]` describes `natives[i]`; entries past a refusal stay default.
  std::vector<ListeningAddress> found(natives.size());
  for (std::size_t i = 0; i < natives.size() && refusal.empty(); ++i) {
    refusal = Inspect(natives[i], found[i]);
    if (!refusal.empty()) break;
    if (found[i].port != port)
      refusal = "listening on port " + std::to_string(found[i].port);
    else if (!Wanted(found[i], where))
      refusal = "listening on " + SocketText(found[i]) + ", which Address does not name";
    else if (std::find(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(i), found[i]) !=
             found.begin() + static_cast<std::ptrdiff_t>(i))
      refusal = "listening on " + SocketText(found[i]) + " twice";
  }
  // Every address expects exactly one socket. For example, two inherited sockets give "2 sockets
  // for 1 address".
  const std::size_t wanted = where.EveryAddress() ? 1 : where.addresses.size();
  if (refusal.empty() && natives.size() != wanted)
    refusal = Counted(natives.size(), "socket", "sockets") + " for " +
              Counted(wanted, "address", "addresses");

  std::vector<BoundListener> taken;
  for (std::size_t i = 0; i < natives.size() && refusal.empty(); ++i) {
    asio::ip::tcp::acceptor acceptor(context);
    asio::error_code ec;
    const auto protocol =
        found[i].address.family == IpFamily::kV6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    acceptor.assign(protocol, natives[i], ec);
    if (ec) {
      refusal = ec.message();
      // release detaches the descriptor without closing it, so the loop below closes each native
      // exactly once.
      for (BoundListener& listener : taken) listener.acceptor.release(ec);  // closed below
      taken.clear();
      break;
    }
    taken.push_back({std::move(acceptor), found[i]});
  }
  // This closes every native, including those never inspected or assigned.
  if (!refusal.empty())
    for (int native : natives) ::close(native);
  return taken;
}

}  // namespace zelmor::platform
