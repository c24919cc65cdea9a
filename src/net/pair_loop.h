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
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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

// How long an accept loop pauses when the system is out of descriptors or
// buffers before it tries again.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// Accept errors about single pending connections are skipped at once; after
// this many in a row the loop pauses as for a shortage, so that a listener
// that keeps failing that way cannot spin.
inline constexpr int kSkipsBeforePause = 256;
// A shortage of descriptors comes and goes with every pair that opens or
// closes: it is one episode, logged once, until accepts have gone on this
// long without one.
inline constexpr std::chrono::seconds kShortageQuiet{10};

// Linux (kOwnPairLoop): a plain relay's listener served by every loop.
class LoopListener;

// Every loop accepts listener's clients itself, in its own wait: the one
// listener is registered in each loop's epoll, exclusively, so that an
// arrival wakes one waiting loop rather than all. A pair runs on the loop
// that accepted it, with no handover between threads, unless that loop holds
// well beyond its share of the process's pairs (an idle process would
// otherwise give every client to the same loop, and long connections that
// later carry bulk would share one thread): then the next loop in turn
// takes it. Each loop opens the next dial's socket before it accepts (one
// per address family, whichever listener takes it), so that a shortage of
// descriptors leaves clients in the backlog.
//
// Takes listener (non-blocking), which closes once StopAccepting has been
// called and every loop has let go of it. frontend names it in the log.
// done runs once, on a loop's thread, when every loop has let go: with the
// accept error that stopped them (logged by the caller), or
// operation_aborted after StopAccepting. Thread-safe.
std::shared_ptr<LoopListener> AcceptOnEveryLoop(NativeSocket listener,
                                                std::shared_ptr<PlainRelay> relay,
                                                std::string frontend,
                                                std::function<void(std::error_code)> done);

// Every loop lets go of listener (done then runs, if it has not yet), and
// the socket closes once the last one has. Thread-safe; idempotent.
void StopAccepting(const std::shared_ptr<LoopListener>& listener);

// For tests (Linux): the pairs each loop holds now, and how many accepted
// pairs went to another loop than the one that accepted them.
std::vector<long> PairsPerLoopForTesting();
long PairsHandedOverForTesting();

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
