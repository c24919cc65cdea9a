// What the UDP relay's portable part (udp_proxy.cpp) shares with the read and
// answer paths of each platform (udp_proxy_posix.cpp: batches by readiness;
// udp_proxy_windows.cpp: one datagram at a time through the completion port).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

#include "net/platform.h"
#include "net/runtime.h"
#include "zum/proxy/udp_proxy.h"

namespace gavo::proxy {

// One client source address: its socket towards the next hop and the state of
// its reply task. Everything here is used on the flow's context only (one
// thread), except the fields set before the reply task starts (source, local, key),
// and but for the non-blocking sends of the listener's thread on the socket's
// descriptor (see connTrackLock).
struct UDPProxy::Flow {
  explicit Flow(const asio::any_io_executor& ex) : executor(ex), socket(ex), timer(ex) {}
  ~Flow();  // gives back the place of a flow that never opened
  const asio::any_io_executor executor;
  asio::ip::udp::socket socket;    // connected to the next hop
  asio::ip::udp::endpoint source;  // answers go back here
  LocalAddress local;              // and leave from here, when known
  connTrackKey key;
  bool counted = false;      // holds a place in the process's budget
  asio::steady_timer timer;  // wakes the idle watch
  std::chrono::steady_clock::time_point
      deadline;  // the read deadline: no answer by then ends the flow
  bool expired = false;
  bool ended = false;
  LiveUnit live;  // the memory of many flows goes back once most have ended
};

}  // namespace gavo::proxy
