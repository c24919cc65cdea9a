// Socket settings that differ between Windows and POSIX systems; one
// implementation file per platform.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <system_error>

namespace gavo::proxy {

// Options every listening TCP socket gets before it binds (POSIX: address
// reuse, so a restarted service can bind while old connections linger; on
// Windows that option would let other programs take the port, so it stays off).
void PrepareTCPListener(asio::ip::tcp::acceptor& listener, std::error_code& ec);

// Makes a UDP listening socket ignore the ICMP reports that some systems turn
// into receive errors on an unconnected socket (Windows: SIO_UDP_CONNRESET and
// SIO_UDP_NETRESET off). Failures are ignored: the read loop treats such
// reports as harmless anyway.
void PrepareUDPListener(asio::ip::udp::socket& listener);

// True for the errors by which a system reports that a peer refused or reset
// (for datagrams: an ICMP "port unreachable" about an earlier one). Beyond
// asio's portable codes, Windows can hand out its own numbers for these.
bool IsRefusal(const std::error_code& ec);

// Raises the soft limit of open descriptors to the hard limit (POSIX only).
void RaiseDescriptorLimit();

}  // namespace gavo::proxy
