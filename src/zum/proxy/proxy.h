// The relay interface shared by the TCP, UDP and TLS relays. A relay listens on
// one local address (the frontend) and forwards everything it receives to one
// fixed next hop (the backend), each outbound stream or datagram prefixed with
// the endpoint's route header.
#pragma once

#include <asio/awaitable.hpp>

#include "net/addr.h"
#include "net/stats.h"

namespace gavo::proxy {

// Relays are shared (std::shared_ptr); each keeps itself alive while any of
// its tasks runs. All operations are thread-safe.
class Proxy {
 public:
  virtual ~Proxy() = default;

  // The next hop given to the constructor.
  virtual NetAddr BackendAddr() const = 0;
  // Stops the relay; returns at once without waiting for its tasks to end.
  virtual void Close() = 0;
  // The address the listening socket is bound to (the chosen port when 0 was asked).
  virtual NetAddr FrontendAddr() const = 0;
  // Serves until the relay stops. Start-up co_spawns it on IoContext().
  virtual asio::awaitable<void> Run() = 0;

  // The relay's counters, for as long as the relay lives. Thread-safe.
  EndpointStats& Stats() { return stats_; }
  const EndpointStats& Stats() const { return stats_; }

 private:
  EndpointStats stats_;
};

}  // namespace gavo::proxy
