#include "net/addr.h"

#include <asio/error.hpp>
#include <asio/ip/v6_only.hpp>

#include "net/platform.h"

namespace gavo::proxy {

std::string NetAddr::String() const {
  std::string host;
  if (ip) {
    host = ip->to_string();
    if (ip->is_v6()) host = "[" + host + "]";
  }
  return host + ":" + std::to_string(port);
}

NetAddr NetAddr::Parse(const std::string& ip_text, uint16_t port) {
  NetAddr addr;
  addr.port = port;
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(ip_text, ec);
  if (!ec) addr.ip = ip;
  return addr;
}

bool IsIPv4(const std::optional<asio::ip::address>& ip) {
  return ip && (ip->is_v4() || ip->to_v6().is_v4_mapped());
}

asio::ip::address ListenAddress(const std::optional<asio::ip::address>& ip) {
  if (!ip) return asio::ip::address_v6::any();
  if (ip->is_v6() && ip->to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
  }
  return *ip;
}

asio::ip::address DialAddress(const std::optional<asio::ip::address>& ip) {
  if (!ip) return asio::ip::address_v4::loopback();
  return ListenAddress(ip);
}

Error ErrorFromCode(const std::error_code& ec) {
  if (!ec) return Error();
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
#ifdef _WIN32
    return Error::Windows(static_cast<uint32_t>(ec.value()));
#else
    return Error::Posix(ec.value());
#endif
  }
  return Error::Msg(ec.message());
}

namespace {

// Opens sock for the frontend's family, IPv6 sockets with IPV6_V6ONLY set
// explicitly (the system default differs between platforms).
template <class Socket, class Protocol>
std::error_code OpenFor(Socket& sock, const asio::ip::address& addr) {
  std::error_code ec;
  sock.open(addr.is_v4() ? Protocol::v4() : Protocol::v6(), ec);
  if (!ec && addr.is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
  return ec;
}

}  // namespace

Result<asio::ip::tcp::acceptor> ListenTCP(const NetAddr& frontend,
                                          const asio::any_io_executor& ex) {
  asio::ip::address addr = ListenAddress(frontend.ip);
  asio::ip::tcp::acceptor listener(ex);
  std::error_code ec = OpenFor<asio::ip::tcp::acceptor, asio::ip::tcp>(listener, addr);
  if (!ec) PrepareTCPListener(listener, ec);
  if (!ec) listener.bind({addr, frontend.port}, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(ErrorFromCode(ec));
  return listener;
}

Result<asio::ip::udp::socket> ListenUDP(const NetAddr& frontend, const asio::any_io_executor& ex) {
  asio::ip::address addr = ListenAddress(frontend.ip);
  asio::ip::udp::socket listener(ex);
  std::error_code ec = OpenFor<asio::ip::udp::socket, asio::ip::udp>(listener, addr);
  if (!ec) listener.bind({addr, frontend.port}, ec);
  if (ec) return Fail(ErrorFromCode(ec));
  PrepareUDPListener(listener);
  return listener;
}

namespace {

template <class Socket>
bool SelfConnected(const Socket& socket) {
  std::error_code local_ec, remote_ec;
  auto local = socket.local_endpoint(local_ec);
  auto remote = socket.remote_endpoint(remote_ec);
  return !local_ec && !remote_ec && local == remote;
}

}  // namespace

bool IsResourceShortage(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

bool IsSelfConnection(const asio::ip::tcp::socket& socket) { return SelfConnected(socket); }
bool IsSelfConnection(const asio::ip::udp::socket& socket) { return SelfConnected(socket); }

void AbortiveClose(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  if (socket.is_open()) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace gavo::proxy
