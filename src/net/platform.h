// Socket settings that differ between Windows and POSIX systems; one
// implementation file per platform.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#if defined(_WIN32)
#include <asio/windows/overlapped_ptr.hpp>
#endif
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>

namespace gavo::proxy {

// Options every listening TCP socket gets before it binds (POSIX: address
// reuse, so a restarted service can bind while old connections linger; on
// Windows that option would let other programs take the port, so it stays off).
// On Linux also no delay and keepalive (see SetKeepAlive), which every
// accepted socket inherits.
void PrepareTCPListener(asio::ip::tcp::acceptor& listener, std::error_code& ec);

// Gives an accepted socket no delay and keepalive, unless it inherited them
// from its listener. Failures are ignored.
void PrepareAcceptedTCP(asio::ip::tcp::socket& socket);

// Readies an open socket that is about to dial a next hop, before its
// connect. Windows: SO_REUSE_UNICASTPORT, since asio binds the socket itself
// before an overlapped connect, and a port taken by an explicit bind comes
// from a pool that ignores the destination (some 16 000 ports, TIME_WAIT
// included; then every dial fails); with the option the port is chosen at
// the connect, per destination. Set on datagram flows too, where the
// connect's implicit bind has it anyway. Failures are ignored: systems
// before Windows 10 lack it. Nothing to do on Linux, whose connect picks
// the port per destination.
void PrepareDialSocket(asio::ip::tcp::socket& socket);
void PrepareDialSocket(asio::ip::udp::socket& socket);

// Test seam: called with the socket, level, name and value of every option
// PrepareDialSocket sets, just before it is set; null for none.
using DialOptionHook = void (*)(std::uintptr_t socket, int level, int name, int value);
void SetDialOptionHookForTesting(DialOptionHook hook);

// Makes a UDP listening socket ignore the ICMP reports that some systems turn
// into receive errors on an unconnected socket (Windows: SIO_UDP_CONNRESET and
// SIO_UDP_NETRESET off). Failures are ignored: the read loop treats such
// reports as harmless anyway.
void PrepareUDPListener(asio::ip::udp::socket& listener);

// True for the errors by which a system reports that a peer refused or reset
// (for datagrams: an ICMP "port unreachable" about an earlier one). Beyond
// asio's portable codes, Windows can hand out its own numbers for these.
bool IsRefusal(const std::error_code& ec);

// Errors that concern something other than the socket: short of a resource
// for the moment (descriptors, buffers, memory). Retrying later may succeed.
bool IsResourceShortage(const std::error_code& ec);

// Accept errors that concern one pending connection, not the listener: the
// client reset or vanished before it was accepted, or a firewall refused it
// (Linux: the errors accept(2) says to treat like EAGAIN; Windows: resets,
// aborts, "network name deleted", "unexpected network error"). The listener
// stays usable: accept the next one.
bool IsPendingConnectionError(const std::error_code& ec);

// Receive errors on an unconnected datagram socket that report on an earlier
// datagram (an ICMP "port unreachable", "host unreachable" or "TTL expired"),
// not on the socket itself: read the next datagram.
bool IsDatagramReport(const std::error_code& ec);

// Keepalive timing for both legs of every pair: a peer that vanishes without
// a packet (power loss, a NAT that forgets the connection) is noticed after
// about kKeepAliveIdle + kKeepAliveProbes * kKeepAliveInterval, minutes rather
// than the systems' default of two hours and more. (Windows fixes the probe
// count itself, at 10.) On Linux the next hop's leg gets keepalive from a
// sweep up to half a minute after its dial (pair_loop.h), which the probe
// count leaves room for: six minutes in all.
inline constexpr std::chrono::seconds kKeepAliveIdle{240};
inline constexpr std::chrono::seconds kKeepAliveInterval{30};
inline constexpr int kKeepAliveProbes = 3;

// Turns on TCP keepalive with the timing above. Failures are ignored: a
// socket without keepalive still relays.
void SetKeepAlive(asio::ip::tcp::socket& socket);

// Closes a connection so that its peer sees a reset rather than an orderly
// end (linger on with a time of 0, then close). Used when the other side of a
// pair ended with an error, so that a cut-off stream never looks complete.
void AbortiveClose(asio::ip::tcp::socket& socket);

// What a look at a connected stream socket shows of its peer, without
// reading anything: still open; ended its sending side (also while bytes it
// sent before are still unread); or failed (a reset, or another error that
// the socket holds). Linux: poll for POLLRDHUP; Windows: WSAPoll, which
// reports POLLHUP once the peer's end or reset has arrived.
enum class PeerState { kOpen, kEnded, kFailed };
PeerState LookAtPeer(asio::ip::tcp::socket& socket);

// True when a connected socket's local address equals its remote address: a
// connect to a port without a listener that the system answered as a
// simultaneous open with itself. Such a socket reaches no next hop.
bool IsSelfConnection(const asio::ip::tcp::socket& socket);
bool IsSelfConnection(const asio::ip::udp::socket& socket);

// The most flows all UDP relays of the process keep open together (each
// holds a socket): on POSIX systems half of what the descriptor limit leaves
// after the relay threads' own descriptors (taken) and a reserve of an
// eighth (at least 32) for the stream relays and the rest of the process, so
// that datagrams from many sources, however many UDP endpoints they reach,
// cannot starve them; on Windows, which has no such limit, a fixed generous
// number.
std::size_t FlowBound(std::size_t taken);

// Gives every connected stream socket of the process linger 0, so that the
// process's end resets it rather than ending it with an orderly FIN: for what
// is still open when the wait for the pairs at a stop runs out, whose peers
// would otherwise take a cut-off stream for a complete one. Any thread; the
// sockets' owners need not know. Linux: the descriptors listed in
// /proc/self/fd (every descriptor up to the limit when the list cannot be
// read); Windows has no list of a process's sockets: nothing.
void ResetOpenStreams();

// Raises the soft limit of open descriptors to the hard limit (POSIX only).
void RaiseDescriptorLimit();

// The soft limit of open descriptors (POSIX); 0 where the process has no
// such limit (Windows).
std::size_t DescriptorLimit();

// How many more descriptors the process may open now: the soft limit less
// those open (Linux: counted in /proc/self/fd; elsewhere the whole limit);
// SIZE_MAX where there is no limit.
std::size_t DescriptorsLeft();

// The descriptors each relay thread holds for its event loops (Linux: its
// context's epoll, eventfd and timerfd, and its pair loop's epoll); 0 where
// they count against no limit (Windows).
int DescriptorsPerRelayThread();

// Sets the allocator up for many short-lived pairs (glibc: large blocks are
// mapped and unmapped on their own at a fixed threshold, so that the memory of
// bulk buffers goes back to the system when a pair ends, instead of staying
// in the heap after glibc raised its threshold on the first free). Called
// once, before the relay threads start.
void TuneAllocator();

// The number of CPUs the process may run on (its affinity mask), at least 1.
// Windows: a process whose threads span processor groups (the default above
// 64 logical processors) has no affinity mask; it may run on every active
// processor of every group.
int UsableCPUs();

#if defined(_WIN32)
// What UsableCPUs asks Windows, so that a test can give each documented
// answer: the process's and the system's affinity masks
// (GetProcessAffinityMask: false when it fails, both zero when the process
// spans processor groups), and the active logical processors of every group
// (GetActiveProcessorCount(ALL_PROCESSOR_GROUPS): 0 when it fails).
struct ProcessorQueries {
  bool (*affinityMasks)(uint64_t& process, uint64_t& system);
  unsigned (*activeProcessors)();
};
int UsableCPUsFrom(const ProcessorQueries& queries);
#endif

// Hands the allocator's free memory back to the system, in the middle of its
// heaps too (glibc: malloc_trim). Takes time in proportion to the heaps.
void ReleaseFreeMemory();

// ---- Datagrams (the UDP relay) ----

// The address a datagram was sent to, and the interface it came in on, as a
// listener bound to a wildcard address learns it (ReportDestinations). An
// answer sent from it leaves from the address the client talked to.
// Unspecified when unknown: the system then picks the source address.
struct LocalAddress {
  asio::ip::address ip;
  unsigned interfaceIndex = 0;
  bool Known() const { return !ip.is_unspecified(); }
};

// One datagram of a batch. data and size: on receipt the room offered, then
// the bytes read; on sending the bytes to send. peer: on receipt the source;
// on an addressed send the destination. local: on receipt the destination,
// when the socket reports it; on an addressed send the source address to
// send from, when known.
struct Datagram {
  char* data = nullptr;
  std::size_t size = 0;
  asio::ip::udp::endpoint peer;
  LocalAddress local;
};

// Asks the system to report each datagram's destination address on a
// listener bound to a wildcard address (IP_PKTINFO; IPV6_RECVPKTINFO, on
// Windows IPV6_PKTINFO), so that answers can be sent from it.
std::error_code ReportDestinations(asio::ip::udp::socket& listener);

// Windows only (the UDP relay's completion-port path), for a listener that
// reports destinations: receives one datagram into d.data (room d.size), and
// fills d.size, d.peer and d.local (WSARecvMsg); sends d from d.local to
// d.peer (WSASendMsg). done runs once, through the socket's executor.
void StartReceiveWithDestination(asio::ip::udp::socket& socket, Datagram& d,
                                 std::function<void(std::error_code)> done);
void StartSendFrom(asio::ip::udp::socket& socket, const Datagram& d,
                   std::function<void(std::error_code)> done);

// POSIX only (the UDP relay's batches by readiness), as is SendDatagrams.
// Reads up to count waiting datagrams without waiting (Linux: one recvmmsg,
// with each datagram's destination when the socket reports it) and gives how
// many were read. When none was read, ec says why:
// would_block when none waits. Fewer than count, without an error, means the
// socket held no more at that moment.
std::size_t ReceiveDatagrams(asio::ip::udp::socket& socket, Datagram* batch, std::size_t count,
                             std::error_code& ec);

// Sends count datagrams without waiting (Linux: sendmmsg), each to its peer
// (and from its local address when known) when addressed, else on the
// connected socket, and gives how many went out.
// When fewer than count went out, ec says why the next one did not
// (would_block when the socket's send buffer is full); that one was not sent.
std::size_t SendDatagrams(asio::ip::udp::socket& socket, const Datagram* batch, std::size_t count,
                          bool addressed, std::error_code& ec);

// Asks for a receive buffer of bytes and gives the size granted, which may be
// less (Linux: at most net.core.rmem_max, unless the process may exceed it).
// Failures are ignored: the socket keeps the size it had.
std::size_t SetReceiveBuffer(asio::ip::udp::socket& socket, std::size_t bytes);

}  // namespace gavo::proxy

namespace gavo::proxy {

// ---- Reading and writing a stream socket without waiting (the Windows plain
// TCP pair reads and writes with these once a zero-byte receive has
// completed).

// Reads what socket holds, without waiting, whatever its blocking mode
// (Windows, which has no per-call flag for it: puts the socket in
// non-blocking mode on first use, which its overlapped operations ignore).
// Returns the count; at the orderly end of stream 0 with asio::error::eof;
// asio::error::would_block when nothing is there yet.
std::size_t ReceiveNow(asio::ip::tcp::socket& socket, void* data, std::size_t size,
                       std::error_code& ec);

// Writes what socket takes at once, without waiting, whatever its blocking
// mode (Windows: as ReceiveNow), and without a signal on a broken
// connection. Returns the count, or 0 with asio::error::would_block when
// nothing fits.
std::size_t SendNow(asio::ip::tcp::socket& socket, const void* data, std::size_t size,
                    std::error_code& ec);

#if defined(_WIN32)
// ---- Waiting for data without a buffer (Windows). A read through the
// completion port needs its buffer for as long as it waits; a zero-byte
// receive does not, and completes as soon as the socket has something to
// read: data, the peer's end or a failure. The pair then reads what is there
// with ReceiveNow, into a buffer that it holds only while it works.

// Starts an overlapped zero-byte WSARecv on socket through op, which it
// releases to the completion port, or completes at once with the call's
// error.
void StartZeroByteReceive(asio::ip::tcp::socket& socket, asio::windows::overlapped_ptr& op);
#endif

}  // namespace gavo::proxy
