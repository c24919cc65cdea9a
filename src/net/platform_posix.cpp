#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "net/platform.h"

namespace gavo::proxy {

// SO_KEEPALIVE with the timing of platform.h on fd; failures are ignored.
// Also used by the pair loop, on sockets that asio does not know.
void SetKeepAliveOn(int fd) {
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

void PrepareTCPListener(asio::ip::tcp::acceptor& listener, std::error_code& ec) {
  listener.set_option(asio::socket_base::reuse_address(true), ec);
#if defined(__linux__)
  // Accepted sockets inherit these on Linux: none is set per connection.
  if (!ec) {
    std::error_code ignored;
    listener.set_option(asio::ip::tcp::no_delay(true), ignored);
    SetKeepAliveOn(listener.native_handle());
  }
#endif
}

void PrepareAcceptedTCP(asio::ip::tcp::socket& socket) {
#if !defined(__linux__)
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  SetKeepAlive(socket);
#else
  (void)socket;
#endif
}

void PrepareUDPListener(asio::ip::udp::socket&) {}

void PrepareDialSocket(asio::ip::tcp::socket&) {}
void PrepareDialSocket(asio::ip::udp::socket&) {}
void SetDialOptionHookForTesting(DialOptionHook) {}

bool IsRefusal(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset;
}

namespace {

bool IsErrno(const std::error_code& ec, std::initializer_list<int> values) {
  if (ec.category() != asio::system_category() && ec.category() != std::system_category()) {
    return false;
  }
  for (int v : values) {
    if (ec.value() == v) return true;
  }
  return false;
}

}  // namespace

bool IsPendingConnectionError(const std::error_code& ec) {
  // accept(2): pending network errors of the new socket, passed on by accept;
  // EPERM when a firewall rule refuses the connection.
  return IsErrno(ec, {ECONNABORTED, ECONNRESET, EPROTO, EPERM, ENETDOWN, ENOPROTOOPT, EHOSTDOWN,
#ifdef ENONET
                      ENONET,
#endif
                      EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ETIMEDOUT});
}

bool IsDatagramReport(const std::error_code& ec) {
  return IsErrno(ec, {ECONNREFUSED, ECONNRESET, ENETRESET, EHOSTUNREACH, ENETUNREACH, EHOSTDOWN,
#ifdef ENONET
                      ENONET,
#endif
                      EPROTO});
}

void SetKeepAlive(asio::ip::tcp::socket& socket) { SetKeepAliveOn(socket.native_handle()); }

std::size_t FlowBound(std::size_t taken) {
  std::size_t descriptors = 1u << 20;
  if (const std::size_t limit = DescriptorLimit(); limit != 0 && limit < descriptors) {
    descriptors = limit;
  }
  descriptors = descriptors > taken ? descriptors - taken : 0;
  const std::size_t reserve = std::max<std::size_t>(32, descriptors / 8);
  if (descriptors <= reserve + 2) return 1;
  return (descriptors - reserve) / 2;
}

std::size_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t DescriptorsLeft() {
  const std::size_t limit = DescriptorLimit();
  if (limit == 0) return SIZE_MAX;
#if defined(__linux__)
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return errno == EMFILE || errno == ENFILE ? 0 : limit;
  std::size_t open = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  open = open > 0 ? open - 1 : 0;  // the listing's own descriptor
  return open < limit ? limit - open : 0;
#else
  return limit;
#endif
}

namespace {

void ResetIfConnectedStream(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return;
  len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 0) return;
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

void ResetOpenStreams() {
#if defined(__linux__)
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != own) ResetIfConnectedStream(fd);
    }
    ::closedir(dir);
    return;
  }
#endif
  // No list (no descriptor left to read one): every possible descriptor.
  const std::size_t limit = std::min<std::size_t>(DescriptorLimit(), std::size_t{1} << 20);
  for (std::size_t fd = 0; fd < limit; ++fd) ResetIfConnectedStream(static_cast<int>(fd));
}

int DescriptorsPerRelayThread() {
#if defined(__linux__)
  return 4;  // the pair loop's epoll besides the context's three
#else
  return 3;
#endif
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int UsableCPUs() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void TuneAllocator() {
#if defined(__GLIBC__)
  // Fixed rather than dynamic: blocks of this size and above (the bulk copy
  // buffers, a datagram buffer) are mapped on their own and unmapped when
  // freed. Setting it also fixes the trim threshold, so the top of the heap
  // goes back too.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// ---- Datagram batches (the UDP relay) ----

namespace {

// The most datagrams one call passes; larger batches are split.
constexpr std::size_t kMaxBatch = 64;

// The calling thread's last error; "would block" in asio's one form, so that
// callers compare with asio::error::would_block alone.
std::error_code LastError() {
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return asio::error::would_block;
  return {e, asio::error::get_system_category()};
}

// Room for the one control message a datagram carries: its destination.
constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(in6_pktinfo));
struct alignas(cmsghdr) Control {
  char bytes[kControlSpace];
};

// The destination that a received datagram's control messages report, or
// an unknown one. The local address of the interface stands in for a
// broadcast or multicast destination, which cannot be a source.
LocalAddress DestinationOf(msghdr& msg) {
  LocalAddress local;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      local.ip = asio::ip::address_v4(ntohl(info.ipi_spec_dst.s_addr));
      local.interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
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

// Puts the control message that sends a datagram from local into msg.
void SetSource(msghdr& msg, Control& control, const LocalAddress& local) {
  std::memset(control.bytes, 0, sizeof control.bytes);
  msg.msg_control = control.bytes;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control.bytes);
  if (local.ip.is_v4()) {
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(local.ip.to_v4().to_uint());
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  } else {
    in6_pktinfo info{};
    const auto bytes = local.ip.to_v6().to_bytes();
    std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
    // The interface matters only where the address alone does not name one.
    if (local.ip.to_v6().is_link_local()) info.ipi6_ifindex = local.interfaceIndex;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  }
}

}  // namespace

std::error_code ReportDestinations(asio::ip::udp::socket& listener) {
  std::error_code ec;
  const auto local = listener.local_endpoint(ec);
  if (ec) return ec;
  const int on = 1;
  const int r = local.address().is_v4()
                    ? setsockopt(listener.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on)
                    : setsockopt(listener.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on,
                                 sizeof on);
  if (r != 0) return LastError();
  return {};
}

std::size_t ReceiveDatagrams(asio::ip::udp::socket& socket, Datagram* batch, std::size_t count,
                             std::error_code& ec) {
  ec.clear();
  count = std::min(count, kMaxBatch);
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iov{};
  std::array<Control, kMaxBatch> control;
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = {batch[i].data, batch[i].size};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = batch[i].peer.data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(batch[i].peer.capacity());
    msgs[i].msg_hdr.msg_control = control[i].bytes;
    msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
  }
  int got;
  do {
    got = recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT,
                   nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ec = LastError();
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    batch[i].size = msgs[i].msg_len;
    batch[i].peer.resize(msgs[i].msg_hdr.msg_namelen);
    batch[i].local =
        msgs[i].msg_hdr.msg_controllen > 0 ? DestinationOf(msgs[i].msg_hdr) : LocalAddress{};
  }
  return static_cast<std::size_t>(got);
}

std::size_t SendDatagrams(asio::ip::udp::socket& socket, const Datagram* batch, std::size_t count,
                          bool addressed, std::error_code& ec) {
  ec.clear();
  std::size_t sent = 0;
  while (sent < count) {
    const std::size_t now = std::min(count - sent, kMaxBatch);
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iov{};
    std::array<Control, kMaxBatch> control;
    for (std::size_t i = 0; i < now; ++i) {
      const Datagram& d = batch[sent + i];
      iov[i] = {d.data, d.size};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (addressed) {
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(d.peer.data());
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.peer.size());
        if (d.local.Known()) SetSource(msgs[i].msg_hdr, control[i], d.local);
      }
    }
    const int n = sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(now),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = LastError();
      return sent;
    }
    // A short count means the next one failed; the next call reports why.
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

std::size_t SetReceiveBuffer(asio::ip::udp::socket& socket, std::size_t bytes) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(bytes)), ignored);
  asio::socket_base::receive_buffer_size granted;
  socket.get_option(granted, ignored);
#if defined(SO_RCVBUFFORCE)
  if (static_cast<std::size_t>(granted.value()) < bytes) {
    // Beyond the system's limit where the process has the right to (the
    // service starts its relays before it drops its privileges).
    const int want = static_cast<int>(bytes);
    if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0) {
      socket.get_option(granted, ignored);
    }
  }
#endif
  return static_cast<std::size_t>(std::max(0, granted.value()));
}

}  // namespace gavo::proxy

// ---- Stream I/O by readiness.

namespace gavo::proxy {

std::size_t ReceiveNow(asio::ip::tcp::socket& socket, void* data, std::size_t size,
                       std::error_code& ec) {
  ec.clear();
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), data, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      if (size > 0) ec = asio::error::eof;
      return 0;
    }
    if (errno != EINTR) {
      ec = LastError();
      return 0;
    }
  }
}

std::size_t SendNow(asio::ip::tcp::socket& socket, const void* data, std::size_t size,
                    std::error_code& ec) {
  ec.clear();
  for (;;) {
    const ssize_t n = ::send(socket.native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) {
      ec = LastError();
      return 0;
    }
  }
}

}  // namespace gavo::proxy

namespace gavo::proxy {

PeerState LookAtPeer(asio::ip::tcp::socket& socket) {
  pollfd look{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&look, 1, 0) < 0) return PeerState::kOpen;  // interrupted: look again later
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(look.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
    return PeerState::kFailed;
  }
  if ((look.revents & (POLLERR | POLLNVAL)) != 0) return PeerState::kFailed;
  if ((look.revents & (POLLRDHUP | POLLHUP)) != 0) return PeerState::kEnded;
  return PeerState::kOpen;
}

}  // namespace gavo::proxy
