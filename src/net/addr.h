// Network addresses as the relays hand them out, and the conversions between
// them, asio endpoints and the error values of the system.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.h"

namespace gavo::proxy {

// An IP address (absent for "every local address") and a port.
struct NetAddr {
  std::optional<asio::ip::address> ip;
  uint16_t port = 0;

  // "host:port"; an IPv6 host in brackets ("[::1]:80"); an absent IP gives ":port".
  std::string String() const;

  // The IP parsed from text with port; no IP when the text is not an IP
  // address (also when it is empty), as start-up reads an endpoint's fields.
  static NetAddr Parse(const std::string& ip_text, uint16_t port);

  static NetAddr From(const asio::ip::tcp::endpoint& ep) { return {ep.address(), ep.port()}; }
  static NetAddr From(const asio::ip::udp::endpoint& ep) { return {ep.address(), ep.port()}; }
};

// True when ip is an IPv4 address or an IPv4-mapped IPv6 address: such a
// frontend gets an IPv4-only socket, anything else an IPv6-only one.
bool IsIPv4(const std::optional<asio::ip::address>& ip);

// The address a listening socket binds to: IPv4 (mapped forms unwrapped), or
// IPv6 with an absent IP meaning every local IPv6 address.
asio::ip::address ListenAddress(const std::optional<asio::ip::address>& ip);

// The address to dial for a next hop: IPv4-mapped addresses go out as IPv4,
// and an absent IP means this machine.
asio::ip::address DialAddress(const std::optional<asio::ip::address>& ip);

// The error value for a system error code: a bare Windows error number on
// Windows, the errno text elsewhere, and the library's message for codes that
// do not come from the system.
Error ErrorFromCode(const std::error_code& ec);

// Opens a TCP listener on the frontend address, IPv4-only or IPv6-only as
// IsIPv4 says, listening at once, its operations running on ex. Returns the
// error of the failing step unchanged.
Result<asio::ip::tcp::acceptor> ListenTCP(const NetAddr& frontend, const asio::any_io_executor& ex);

// Opens a UDP socket bound to the frontend address, with the same choice of
// network as ListenTCP.
Result<asio::ip::udp::socket> ListenUDP(const NetAddr& frontend, const asio::any_io_executor& ex);

}  // namespace gavo::proxy
