#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>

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

void RaiseDescriptorLimit() {}

}  // namespace gavo::proxy
