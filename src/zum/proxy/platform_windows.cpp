// winsock2.h must come first.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <initializer_list>

#include "zum/proxy/platform.h"

// Older MinGW headers lack these; the values are the documented ones.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace gavo::proxy {

void PrepareTCPListener(asio::ip::tcp::acceptor&, std::error_code&) {}

void PrepareAcceptedTCP(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  SetKeepAlive(socket);
}

void PrepareUDPListener(asio::ip::udp::socket& listener) {
  // Without these, an ICMP "port unreachable" or "TTL expired" caused by an
  // answer sent to a client that has gone makes the next receive on the
  // listening socket fail, which would look like a broken socket.
  for (DWORD code : {DWORD(SIO_UDP_CONNRESET), DWORD(SIO_UDP_NETRESET)}) {
    BOOL enable = FALSE;
    DWORD returned = 0;
    WSAIoctl(listener.native_handle(), code, &enable, sizeof(enable), nullptr, 0, &returned,
             nullptr, nullptr);
  }
}

bool IsRefusal(const std::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) return true;
  return ec.category() == asio::system_category() &&
         (ec.value() == ERROR_CONNECTION_REFUSED || ec.value() == ERROR_PORT_UNREACHABLE);
}

namespace {

bool IsCode(const std::error_code& ec, std::initializer_list<DWORD> values) {
  if (ec.category() != asio::system_category()) return false;
  for (DWORD v : values) {
    if (static_cast<DWORD>(ec.value()) == v) return true;
  }
  return false;
}

}  // namespace

bool IsPendingConnectionError(const std::error_code& ec) {
  // Winsock's codes, and the system codes that an overlapped accept can
  // complete with when the client went away before it was accepted.
  return IsCode(ec, {WSAECONNRESET,
                     WSAECONNABORTED,
                     WSAENETDOWN,
                     WSAENETRESET,
                     WSAENETUNREACH,
                     WSAEHOSTUNREACH,
                     WSAEHOSTDOWN,
                     WSAETIMEDOUT,
                     WSAENOTCONN,
                     WSAECONNREFUSED,
                     ERROR_NETNAME_DELETED,
                     ERROR_UNEXP_NET_ERR,
                     ERROR_BAD_NET_RESP,
                     ERROR_NETWORK_BUSY,
                     ERROR_DEV_NOT_EXIST,
                     ERROR_SEM_TIMEOUT,
                     ERROR_CONNECTION_ABORTED,
                     ERROR_CONNECTION_REFUSED,
                     ERROR_REQUEST_ABORTED,
                     ERROR_NETWORK_UNREACHABLE,
                     ERROR_HOST_UNREACHABLE,
                     ERROR_PORT_UNREACHABLE});
}

bool IsDatagramReport(const std::error_code& ec) {
  return IsCode(
      ec, {WSAECONNRESET, WSAECONNREFUSED, WSAENETRESET, WSAENETUNREACH, WSAEHOSTUNREACH,
           WSAEHOSTDOWN, ERROR_CONNECTION_REFUSED, ERROR_PORT_UNREACHABLE, ERROR_HOST_UNREACHABLE,
           ERROR_NETWORK_UNREACHABLE, ERROR_NETNAME_DELETED, ERROR_UNEXP_NET_ERR});
}

void SetKeepAlive(asio::ip::tcp::socket& socket) {
  // One call turns keepalive on and sets both times (in milliseconds).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(kKeepAliveIdle.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(kKeepAliveInterval.count() * 1000);
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
           &returned, nullptr, nullptr);
}

std::size_t FlowBound() {
  // Each flow also takes a port from the dynamic range (16384 ports by
  // default), which all relays share.
  return 8192;
}

void RaiseDescriptorLimit() {}

int UsableCPUs() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  return 1;
}

void TuneAllocator() {}

void ReleaseFreeMemory() {}

// ---- Datagram batches (the UDP relay) ----

// Not used here (kDatagramBatches is false): the relay reads and writes
// through the completion port.
std::size_t ReceiveDatagrams(asio::ip::udp::socket&, Datagram*, std::size_t, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

std::size_t SendDatagrams(asio::ip::udp::socket&, const Datagram*, std::size_t, bool,
                          std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

std::size_t SetReceiveBuffer(asio::ip::udp::socket& socket, std::size_t bytes) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(bytes)), ignored);
  asio::socket_base::receive_buffer_size granted;
  socket.get_option(granted, ignored);
  return static_cast<std::size_t>(granted.value() > 0 ? granted.value() : 0);
}

}  // namespace gavo::proxy

// ---- Stream I/O by readiness: Linux only; the relay uses asio's
// completion-port operations here.

namespace gavo::proxy {

std::size_t ReceiveNow(asio::ip::tcp::socket&, void*, std::size_t, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

std::size_t SendNow(asio::ip::tcp::socket&, const void*, std::size_t, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

void StartConnect(asio::ip::tcp::socket&, const asio::ip::tcp::endpoint&, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
}

std::error_code ConnectOutcome(asio::ip::tcp::socket&) {
  return asio::error::operation_not_supported;
}

}  // namespace gavo::proxy

namespace gavo::proxy {

PeerState LookAtPeer(asio::ip::tcp::socket& socket) {
  WSAPOLLFD look{};
  look.fd = socket.native_handle();
  look.events = POLLRDNORM;
  if (WSAPoll(&look, 1, 0) == SOCKET_ERROR) return PeerState::kOpen;  // look again later
  int err = 0;
  int len = sizeof err;
  if (getsockopt(look.fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
      err != 0) {
    return PeerState::kFailed;
  }
  if ((look.revents & (POLLERR | POLLNVAL)) != 0) return PeerState::kFailed;
  if ((look.revents & POLLHUP) != 0) return PeerState::kEnded;
  return PeerState::kOpen;
}

}  // namespace gavo::proxy
