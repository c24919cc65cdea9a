// The runtime every relay shares: one asio::io_context, run by a pool of
// threads (one per core, at least two) that starts on first use, or when the
// service host releases it, and lives for the rest of the process. Every task
// of a relay is a coroutine on it; nothing blocks a pool thread.
#pragma once

#include <asio/io_context.hpp>

namespace gavo::proxy {

// The shared context. The first call raises, on POSIX systems, the soft limit
// of open descriptors to the hard limit, and starts the pool unless it is
// held. Thread-safe.
asio::io_context& IoContext();

// Keeps the pool from starting: relays can then be opened and their tasks
// queued while the process has no relay thread yet. The service host holds
// the pool until it has dropped its privileges, because on Linux each thread
// keeps its own capabilities and a new thread copies its creator's: threads
// started after the drop can never hold one, and no thread is caught half
// created while the drop runs. Call before the first IoContext().
void HoldRelayThreads();

// Starts the pool if it is not running yet (the tasks queued meanwhile then
// run). Returns at once; idempotent; thread-safe.
void StartRelayThreads();

}  // namespace gavo::proxy
