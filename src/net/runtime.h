// The runtime every relay shares: a pool of threads (one per CPU the process
// may run on, fewer where the descriptor limit leaves few, at least one), each
// running an asio::io_context of its own, that
// starts on first use, or when the service host releases it, and lives for
// the rest of the process. Every task of a relay is a coroutine on one of the
// contexts; nothing blocks a pool thread. A pair lives on one context, so its
// whole life runs on one thread: no hops between threads and no locks.
#pragma once

#include <asio/io_context.hpp>
#include <cstddef>

#include "base/error.h"

namespace gavo::proxy {

// Makes the pool on first use: raises, on POSIX systems, the soft limit of
// open descriptors to the hard limit, makes the contexts and starts their
// threads unless the pool is held. Gives the error that kept it from making
// even one context (the system's: no descriptor left for an event loop,
// say), at every call; no error once it has one. Start-up calls it before
// it opens a relay, so that such a failure is the relay's start error.
// Thread-safe.
Error OpenRelayThreads();

// How many relay threads the pool runs on cpus CPUs when the descriptor
// limit leaves `left` descriptors free and each thread holds per_thread of
// them: one per CPU, but together they hold at most a quarter of those
// left, and at least one.
int RelayThreadsFor(int cpus, std::size_t left, int per_thread);

// The descriptors the pool's threads hold, which the descriptor limit no
// longer leaves to relays. Makes the pool as OpenRelayThreads does.
std::size_t RelayThreadDescriptors();

// The first context: relays' listeners and other tasks that are not a pair's.
// Makes the pool as OpenRelayThreads does; where that failed, logs the fatal
// start-up line and ends the process with status 1 (callers on the start
// path ask OpenRelayThreads first). The same holds for the two below.
// Thread-safe.
asio::io_context& IoContext();

// The context for the next pair or flow: the contexts in turn. Thread-safe.
asio::io_context& NextIoContext();

class PairLoop;
// The pair loop (pair_loop.h) for the next plain TCP pair: the contexts' loops
// in turn; null where there is none (Windows). Thread-safe.
PairLoop* NextPairLoop();

// Keeps the pool from starting: relays can then be opened and their tasks
// queued while the process has no relay thread yet. The service host holds
// the pool until it has dropped its privileges, because on Linux each thread
// keeps its own capabilities and a new thread copies its creator's: threads
// started after the drop can never hold one, and no thread is caught half
// created while the drop runs. Call before the pool is made (the first
// OpenRelayThreads or IoContext()).
void HoldRelayThreads();

// Starts the pool if it is not running yet (the tasks queued meanwhile then
// run). Returns at once; idempotent; thread-safe.
void StartRelayThreads();

// Counts a pair or a flow for as long as it lives. Freed memory of pairs and
// flows that were open at once stays in the allocator's heaps, scattered
// between the blocks still in use where no threshold returns it: whenever
// the count has fallen to half its peak since the last release (with at
// least kReleaseAfter live before), the process gives it back to the system.
class LiveUnit {
 public:
  static constexpr long kReleaseAfter = 64;
  LiveUnit();
  ~LiveUnit();
  LiveUnit(const LiveUnit&) = delete;
  LiveUnit& operator=(const LiveUnit&) = delete;
};

}  // namespace gavo::proxy
