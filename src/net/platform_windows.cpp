// winsock2.h must come first.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <asio/windows/overlapped_ptr.hpp>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "net/platform.h"

// Older MinGW headers lack these; the values are the documented ones.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif
#ifndef SO_REUSE_UNICASTPORT
#define SO_REUSE_UNICASTPORT 0x3007
#endif

namespace gavo::proxy {

void PrepareTCPListener(asio::ip::tcp::acceptor&, std::error_code&) {}

void PrepareAcceptedTCP(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  SetKeepAlive(socket);
}

namespace {

std::atomic<DialOptionHook> dial_option_hook{nullptr};

void SetDialOption(SOCKET s, int level, int name, int value) {
  if (DialOptionHook hook = dial_option_hook.load()) hook(s, level, name, value);
  const DWORD v = static_cast<DWORD>(value);
  setsockopt(s, level, name, reinterpret_cast<const char*>(&v), sizeof v);  // may be unknown here
}

}  // namespace

void PrepareDialSocket(asio::ip::tcp::socket& socket) {
  SetDialOption(socket.native_handle(), SOL_SOCKET, SO_REUSE_UNICASTPORT, 1);
}

void PrepareDialSocket(asio::ip::udp::socket& socket) {
  SetDialOption(socket.native_handle(), SOL_SOCKET, SO_REUSE_UNICASTPORT, 1);
}

void SetDialOptionHookForTesting(DialOptionHook hook) { dial_option_hook.store(hook); }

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

std::size_t FlowBound(std::size_t /*taken*/) {
  // Each flow also takes a port from the dynamic range (16384 ports by
  // default), which all relays share.
  return 8192;
}

void RaiseDescriptorLimit() {}

std::size_t DescriptorLimit() { return 0; }

std::size_t DescriptorsLeft() { return SIZE_MAX; }

int DescriptorsPerRelayThread() { return 0; }

int UsableCPUsFrom(const ProcessorQueries& queries) {
  uint64_t process = 0, system = 0;
  if (queries.affinityMasks(process, system) && process != 0) {
    int n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  // No mask: the process's threads span processor groups and may run on
  // every active processor (or the call failed, where that count is still
  // the best guess).
  const unsigned active = queries.activeProcessors();
  return active > 0 ? static_cast<int>(active) : 1;
}

int UsableCPUs() {
  return UsableCPUsFrom({
      [](uint64_t& process, uint64_t& system) {
        DWORD_PTR p = 0, s = 0;
        const bool ok = GetProcessAffinityMask(GetCurrentProcess(), &p, &s) != 0;
        process = p;
        system = s;
        return ok;
      },
      [] { return static_cast<unsigned>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); },
  });
}

void TuneAllocator() {}

void ReleaseFreeMemory() {}

// ---- Destinations of datagrams (wildcard listeners) ----

namespace {

// Room for the one control message a datagram carries: its destination.
constexpr std::size_t kControlSpace = WSA_CMSG_SPACE(sizeof(IN6_PKTINFO));

LPFN_WSARECVMSG RecvMsgFunction(SOCKET s) {
  static const LPFN_WSARECVMSG function = [s] {
    GUID guid = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG f = nullptr;
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &f, sizeof f,
                 &returned, nullptr, nullptr) != 0) {
      return LPFN_WSARECVMSG(nullptr);
    }
    return f;
  }();
  return function;
}

std::error_code LastSocketError() { return {WSAGetLastError(), asio::system_category()}; }

// The destination that a received datagram's control messages report, or an
// unknown one (also for a multicast or broadcast destination, which cannot
// be a source). The buffer was zeroed before the receive, so a length the
// system did not update still ends the walk at the first empty header.
LocalAddress DestinationOf(WSAMSG& msg) {
  LocalAddress local;
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c && c->cmsg_len > 0;
       c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      const asio::ip::address_v4 ip(ntohl(info.ipi_addr.s_addr));
      if (!ip.is_multicast() && ip != asio::ip::address_v4::broadcast()) {
        local.ip = ip;
        local.interfaceIndex = info.ipi_ifindex;
      }
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      const asio::ip::address_v6 ip(bytes);
      if (!ip.is_multicast()) {
        local.ip = ip;
        local.interfaceIndex = info.ipi6_ifindex;
      }
    }
  }
  return local;
}

// What an overlapped WSARecvMsg or WSASendMsg needs until it completes.
struct MessageState {
  WSAMSG msg{};
  WSABUF buf{};
  sockaddr_storage peer{};
  alignas(WSACMSGHDR) char control[kControlSpace]{};
};

// Starts an overlapped operation through op; completes op at once when the
// call failed without going pending. The calls get no byte count: with an
// OVERLAPPED the system may report it there wrongly, and the completion
// carries the right one.
template <class Call>
void Issue(asio::windows::overlapped_ptr& op, Call call) {
  if (call(op.get()) != 0) {
    const int e = WSAGetLastError();
    if (e != WSA_IO_PENDING) {
      op.complete(std::error_code(e, asio::system_category()), 0);
      return;
    }
  }
  op.release();  // the completion port reports the outcome
}

}  // namespace

std::error_code ReportDestinations(asio::ip::udp::socket& listener) {
  std::error_code ec;
  const auto local = listener.local_endpoint(ec);
  if (ec) return ec;
  const DWORD on = 1;
  const int r =
      local.address().is_v4()
          ? setsockopt(listener.native_handle(), IPPROTO_IP, IP_PKTINFO,
                       reinterpret_cast<const char*>(&on), sizeof on)
          : setsockopt(listener.native_handle(), IPPROTO_IPV6, IPV6_PKTINFO,
                       reinterpret_cast<const char*>(&on), sizeof on);
  if (r != 0) return LastSocketError();
  return {};
}

void StartReceiveWithDestination(asio::ip::udp::socket& socket, Datagram& d,
                                 std::function<void(std::error_code)> done) {
  auto state = std::make_shared<MessageState>();
  state->buf = {static_cast<ULONG>(d.size), d.data};
  state->msg.name = reinterpret_cast<sockaddr*>(&state->peer);
  state->msg.namelen = sizeof state->peer;
  state->msg.lpBuffers = &state->buf;
  state->msg.dwBufferCount = 1;
  state->msg.Control = {sizeof state->control, state->control};
  const LPFN_WSARECVMSG recvmsg = RecvMsgFunction(socket.native_handle());
  asio::windows::overlapped_ptr op(
      socket.get_executor(),
      [state, &d, done = std::move(done)](std::error_code ec, std::size_t n) {
        if (!ec) {
          d.size = n;
          const std::size_t len = state->peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                    : sizeof(sockaddr_in);
          std::memcpy(d.peer.data(), &state->peer, len);
          d.peer.resize(len);
          d.local = DestinationOf(state->msg);
        }
        done(ec);
      });
  if (!recvmsg) {
    op.complete(asio::error::operation_not_supported, 0);
    return;
  }
  const SOCKET s = socket.native_handle();
  Issue(op, [&](OVERLAPPED* overlapped) {
    return recvmsg(s, &state->msg, nullptr, overlapped, nullptr);
  });
}

void StartSendFrom(asio::ip::udp::socket& socket, const Datagram& d,
                   std::function<void(std::error_code)> done) {
  auto state = std::make_shared<MessageState>();
  state->buf = {static_cast<ULONG>(d.size), d.data};
  std::memcpy(&state->peer, d.peer.data(), d.peer.size());
  state->msg.name = reinterpret_cast<sockaddr*>(&state->peer);
  state->msg.namelen = static_cast<int>(d.peer.size());
  state->msg.lpBuffers = &state->buf;
  state->msg.dwBufferCount = 1;
  if (d.local.Known()) {
    WSACMSGHDR* c = reinterpret_cast<WSACMSGHDR*>(state->control);
    if (d.local.ip.is_v4()) {
      IN_PKTINFO info{};
      info.ipi_addr.s_addr = htonl(d.local.ip.to_v4().to_uint());
      info.ipi_ifindex = d.local.interfaceIndex;
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = WSA_CMSG_LEN(sizeof info);
      std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
      state->msg.Control = {static_cast<ULONG>(WSA_CMSG_SPACE(sizeof info)), state->control};
    } else {
      IN6_PKTINFO info{};
      const auto bytes = d.local.ip.to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
      info.ipi6_ifindex = d.local.interfaceIndex;
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = WSA_CMSG_LEN(sizeof info);
      std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
      state->msg.Control = {static_cast<ULONG>(WSA_CMSG_SPACE(sizeof info)), state->control};
    }
  }
  asio::windows::overlapped_ptr op(
      socket.get_executor(),
      [state, done = std::move(done)](std::error_code ec, std::size_t) { done(ec); });
  const SOCKET s = socket.native_handle();
  Issue(op, [&](OVERLAPPED* overlapped) {
    return WSASendMsg(s, &state->msg, 0, nullptr, overlapped, nullptr);
  });
}

std::size_t SetReceiveBuffer(asio::ip::udp::socket& socket, std::size_t bytes) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(bytes)), ignored);
  asio::socket_base::receive_buffer_size granted;
  socket.get_option(granted, ignored);
  return static_cast<std::size_t>(granted.value() > 0 ? granted.value() : 0);
}

}  // namespace gavo::proxy

// ---- Stream I/O without waiting: the copy loop's reads and writes once a
// zero-byte receive has completed. Connects stay with asio's completion-port
// operations.

namespace gavo::proxy {

namespace {

// Winsock has no per-call "don't wait" flag: the socket's own mode decides.
// Overlapped operations on it are not affected by that mode.
bool MakeNonBlocking(asio::ip::tcp::socket& socket, std::error_code& ec) {
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  return !ec;
}

}  // namespace

std::size_t ReceiveNow(asio::ip::tcp::socket& socket, void* data, std::size_t size,
                       std::error_code& ec) {
  ec.clear();
  if (!MakeNonBlocking(socket, ec)) return 0;
  return socket.receive(asio::buffer(data, size), 0, ec);  // eof at the peer's end
}

std::size_t SendNow(asio::ip::tcp::socket& socket, const void* data, std::size_t size,
                    std::error_code& ec) {
  ec.clear();
  if (!MakeNonBlocking(socket, ec)) return 0;
  return socket.send(asio::buffer(data, size), 0, ec);
}

void StartZeroByteReceive(asio::ip::tcp::socket& socket, asio::windows::overlapped_ptr& op) {
  const SOCKET s = socket.native_handle();
  Issue(op, [s](OVERLAPPED* overlapped) {
    // Winsock takes the buffer list when called; an empty buffer leaves
    // nothing for the pending receive to hold.
    WSABUF none{0, nullptr};
    DWORD flags = 0;
    return WSARecv(s, &none, 1, nullptr, &flags, overlapped, nullptr);
  });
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

// Windows has no list of a process's sockets to walk; its pairs are ended
// abortively by their own threads, which a busy direction yields after each
// turn of its budget.
void ResetOpenStreams() {}

}  // namespace gavo::proxy
