// The plain TCP pairs of the Linux build, served by an event loop of their
// own: each pair socket is registered once, edge-triggered, when it is opened,
// and its close drops the registration; the sockets are non-blocking from
// accept4/socket on, and a pair is one object with its two directions (no
// timer, no coroutine, no callback object per pair).
//
// One loop per context of the runtime, run by that context's thread: the
// loop's epoll wait is the thread's only wait, and the context's own epoll
// descriptor is registered in it, so that everything else the context runs
// (the other relays, timers, posted work) shares the thread and a relayed
// message costs the wait, the read and the write. A pair's whole life runs
// on its loop's thread; a relay's stop and the process's end reach the pairs
// through each loop's list of pairs.
//
// The rules of a pair are those of every stream relay (see tcp_proxy.h): the
// route header as the next hop's first bytes, each end of stream passed on as
// a half-close, a reset or any other failure as resets on both legs, a stop
// as resets on both legs.
//
// Elsewhere (kOwnPairLoop false: Windows) sockets complete through the
// completion port and a pair needs no loop: each is one object driven by
// completion handlers on its client's context, which the accept loop starts
// with StartAcceptedPair; the relay's stop reaches it as here, through
// EndPlainPairs. The loop's own calls are not used there.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "net/stats.h"

namespace gavo::proxy {

#if defined(__linux__)
inline constexpr bool kOwnPairLoop = true;
#else
inline constexpr bool kOwnPairLoop = false;
#endif

using NativeSocket = asio::ip::tcp::socket::native_handle_type;
// No socket: -1 on POSIX, INVALID_SOCKET (unsigned) on Windows.
inline const NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

// What the pairs of one plain TCP relay share; each pair holds it while it
// lives. Written before the first pair starts, except stopped.
struct PlainRelay {
  std::shared_ptr<const void> owner;  // the relay: keeps stats alive
  EndpointStats* stats = nullptr;
  asio::ip::tcp::endpoint hop;    // as dialled (a wildcard hop as loopback)
  std::string hopName;            // as configured, for the log
  std::shared_ptr<const std::string> header;  // never null; may be empty
  std::atomic<bool> stopped{false};
};

class PairLoop;

// Makes the loop of ctx (Linux; elsewhere null). Call before ctx runs; the
// loop lives as long as the process. Throws std::system_error when it cannot
// be made (no descriptor left).
PairLoop* NewPairLoop(asio::io_context& ctx);

// Linux (kOwnPairLoop; not defined elsewhere): runs loop and its context on
// this thread until the context stops, in place of the context's run().
void RunPairLoop(PairLoop* loop);

// Accepts one waiting connection from a non-blocking listener: the new
// socket, non-blocking and close-on-exec, or an invalid handle with ec
// (asio::error::would_block when none waits).
NativeSocket AcceptNow(asio::ip::tcp::acceptor& listener, std::error_code& ec);

// Opens the socket that will dial relay's next hop: non-blocking and
// close-on-exec, or an invalid handle with ec. The accept loop opens it
// before it accepts, so that a client is taken from the backlog only when
// its dial has a descriptor: short of descriptors, clients wait there
// rather than being accepted and then reset for want of the second one.
NativeSocket OpenHopSocket(const PlainRelay& relay, std::error_code& ec);

// Closes a socket that OpenHopSocket opened and no pair took.
void CloseHopSocket(NativeSocket hop);

// Dials hop once as a pair dials its next hop: the same socket and options,
// the same wait, and the same refusal of a connection that met itself. Sends
// nothing. On success socket holds the connection; on failure the error is
// the one the pair's dial-failure line gives. Closing socket meanwhile ends
// the dial (operation_aborted). For a check run apart from the relays.
asio::awaitable<std::error_code> DialLikePair(asio::ip::tcp::socket& socket,
                                              const asio::ip::tcp::endpoint& hop);

// Hands an accepted socket and the socket for its dial to loop, which owns
// both from here on; the pair starts on the loop's thread. Thread-safe.
void StartPlainPair(PairLoop* loop, NativeSocket client, NativeSocket hop,
                    std::shared_ptr<PlainRelay> relay);

// Windows (kOwnPairLoop false; not defined elsewhere): serves an accepted
// client as a pair of relay on the client socket's context, counted as
// accepted and open from here on. Thread-safe.
void StartAcceptedPair(asio::ip::tcp::socket client, std::shared_ptr<PlainRelay> relay);

// Windows, for tests: the most bytes one direction of any pair of the process
// has moved in one completion handler, before it went back to the port.
std::size_t MostBytesInOneTurnForTesting();

// The relay's stop: every pair of relay, on every loop, ends with resets on
// both legs, and a pair handed over later ends at once. Thread-safe.
void EndPlainPairs(const std::shared_ptr<PlainRelay>& relay);

// Pairs that outlive a sweep period get keepalive on their next-hop leg (the
// client's leg has it from the listener) from a sweep that each loop runs at
// this period while it has pairs: most connections end sooner and never pay
// the four calls it takes. Set between one and two periods after the dial, so
// a next hop that vanishes is noticed at most 2 * kKeepAliveSweep +
// kKeepAliveIdle + kKeepAliveProbes * kKeepAliveInterval after it went
// quiet: six minutes, with the timing of platform.h.
inline constexpr std::chrono::seconds kKeepAliveSweep{15};

// For tests: the sweep period from now on (zero: kKeepAliveSweep again).
// Thread-safe.
void SetKeepAliveSweepForTesting(std::chrono::milliseconds period);

// On Linux a direction that carries bulk goes through a pipe of its own. Pipes
// draw on a budget of pipe memory per user that the user's other processes
// share (the service keeps its user), so the process holds at most this many
// at once (16 MiB, a quarter of the usual budget); the other directions copy.
inline constexpr int kMaxPipedDirections = 64;
// Sets that bound for a test; 0 restores kMaxPipedDirections.
void SetPipedDirectionsForTesting(int most);

}  // namespace gavo::proxy
