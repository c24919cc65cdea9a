// The runtime every relay shares: one asio::io_context, run by a pool of
// threads (one per core, at least two) that starts on first use and lives for
// the rest of the process. Every task of a relay is a coroutine on it; nothing
// blocks a pool thread.
#pragma once

#include <asio/io_context.hpp>

namespace gavo::proxy {

// The shared context. The first call starts the pool and, on POSIX systems,
// raises the soft limit of open descriptors to the hard limit. Thread-safe.
asio::io_context& IoContext();

}  // namespace gavo::proxy
