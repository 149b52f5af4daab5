// The listening sockets of the TCP server for the addresses a site listens
// on: bound here, all of them or none, or inherited from a predecessor and
// checked against those addresses, all of them or none. Every address (no
// address named) is one IPv6 socket that takes IPv4 too (IPV6_V6ONLY off);
// on a host without IPv6 (or with ZELMOR_NO_IPV6=1 in the environment) it
// is every IPv4 address instead. Also the conversions between our address
// values and asio's. Called on the control thread of the server's loop;
// never included outside platform/.
#pragma once

#include <string>
#include <vector>

#include "platform/net/asio_loop_internal.h"
#include "platform/system/ip_address.h"

namespace zelmor::platform {

struct BoundListener {
  asio::ip::tcp::acceptor acceptor;
  ListeningAddress where;
};

struct BindOutcome {
  // One per socket, in the order of the addresses; none when one of them
  // could not be bound (those bound before it are closed again).
  std::vector<BoundListener> bound;
  // Why every address is every IPv4 address here ("IPv6: Address family
  // not supported by protocol"); "" when it is not.
  std::string fallback;
};

// Binds and listens on `port` at each address of `where` (port 0: the
// system picks one for the first address, the others take the same).
// Fails for a port that is no port (below 0, above 65535).
BindOutcome BindListeners(asio::io_context& context, const ListenAddresses& where, int port);

// Takes `natives` (inherited listening sockets, given up by the caller) as
// the sockets of `where` on `port`: each must be a TCP socket listening on
// `port` at one of the addresses, and together they must be every one of
// them. Otherwise every one is closed, none is returned, and `refusal` says
// what the first wrong one is ("listening on port 81", "not listening",
// "listening on 127.0.0.1:80, which Address does not name", "1 socket for
// 2 addresses"); "" when they are taken.
std::vector<BoundListener> TakeListeners(asio::io_context& context, const std::vector<int>& natives,
                                         const ListenAddresses& where, int port,
                                         std::string& refusal);

asio::ip::address ToAsio(const IpAddress& address);
IpAddress FromAsio(const asio::ip::address& address);
// An IPv4 client on an IPv6 socket (::ffff:a.b.c.d) as the IPv4 address it
// is; any other address as it is.
asio::ip::address Unmapped(const asio::ip::address& address);

}  // namespace zelmor::platform
