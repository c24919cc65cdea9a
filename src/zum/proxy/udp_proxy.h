// The UDP relay: one flow per client source address, each with a socket
// connected to the next hop. Every datagram goes out as route header plus
// payload in one datagram on the flow's socket; the flow's reply task passes
// the next hop's answers back from the listening socket, until the flow has
// had no answer for the idle time-out.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "net/addr.h"
#include "net/platform.h"
#include "net/log_limit.h"
#include "zum/proxy/proxy.h"

namespace gavo::proxy {

struct UDPOptions {
  // How long a flow lives without an answer from the next hop. Only tests
  // shorten it.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
  // The most flows this relay keeps open at once, within the budget that all
  // relays of the process share (FlowBound in platform.h); 0 sets no bound
  // of its own. Only tests set it.
  std::size_t maxFlows = 0;
};

// The identity of a client source address.
struct connTrackKey {
  uint64_t IPHigh = 0;  // bytes 0-7 of a 16-byte IP, big-endian; 0 for a 4-byte IP
  uint64_t IPLow = 0;   // bytes 8-15 of a 16-byte IP, or the 4-byte IP, big-endian
  int Port = 0;
  bool operator==(const connTrackKey&) const = default;
};

// A 4-byte source IP keeps its form: it is not widened to its IPv4-mapped
// form (one listener only ever sees one of the two).
connTrackKey newUDPConnTrackKey(const asio::ip::udp::endpoint& source);

class UDPProxy : public Proxy, public std::enable_shared_from_this<UDPProxy> {
 public:
  // The most a datagram may carry: header plus payload towards the next hop,
  // or an answer back. Larger ones are dropped.
  static constexpr std::size_t kDatagramBufferSize = 65507;
  // What a read offers: room for the largest datagram any IP version can
  // carry, so that no read is ever cut short. A read into less fails on
  // Windows with WSAEMSGSIZE, which asio then completes twice when the
  // datagram was already waiting (seen under Wine): memory corruption.
  static constexpr std::size_t kReadSize = 65536;
  // The listener's receive buffer asked for: bursts from many sources wait
  // there while the relay is busy, rather than being dropped.
  static constexpr std::size_t kListenerReceiveBuffer = 4 << 20;
  // A flow socket's: a next hop's burst of answers waits there.
  static constexpr std::size_t kFlowReceiveBuffer = 1 << 20;

  NetAddr BackendAddr() const override { return backendAddr; }
  // Closes the listener and every flow's socket; waits for nothing.
  void Close() override;
  NetAddr FrontendAddr() const override { return frontendAddr; }
  asio::awaitable<void> Run() override;

  // The number of live flows (for tests and diagnostics).
  std::size_t FlowCount() const;
  // The most flows this relay keeps open at once (its own bound or the
  // process's budget, whichever is lower); datagrams from further sources
  // are dropped. The flows of other relays count against the same budget,
  // so fewer can open while they hold part of it.
  std::size_t MaxFlows() const;
  // The flows open in all UDP relays of the process, which share one budget.
  static std::size_t ProcessFlowCount();

 private:
  friend Result<std::shared_ptr<Proxy>> NewUDPProxy(const NetAddr&, const NetAddr&,
                                                    std::shared_ptr<const std::string>, UDPOptions);
  struct Flow;
  struct KeyHash {
    std::size_t operator()(const connTrackKey& k) const;
  };
  using udpConnTrackMap = std::unordered_map<connTrackKey, std::shared_ptr<Flow>, KeyHash>;

  UDPProxy(asio::ip::udp::socket listener, asio::any_io_executor strand, NetAddr backend,
           std::shared_ptr<const std::string> header, UDPOptions options, std::size_t receiveBuffer,
           bool reportsDestinations);
  // The platform's read and answer paths, nested so that they reach the
  // relay's members: batches by readiness (udp_proxy_posix.cpp), or one
  // datagram at a time through the completion port (udp_proxy_windows.cpp).
  struct Strategy;

  // The listener's read loop (the platform's). On strand_.
  asio::awaitable<void> readLoop();
  // Starts the answer path of a flow just entered in the table (the
  // platform's). REQUIRES: connTrackLock held.
  void startAnswers(std::shared_ptr<Flow> flow);
  // Ends the flow once its deadline has passed without an answer: the
  // pending read or wait is cancelled, which ends the flow. On the flow's
  // context.
  static void watchIdle(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow);
  // The flow of a source, opened when there is none; null when the datagram
  // is to be dropped (the bound reached, or the socket could not be opened).
  // REQUIRES: connTrackLock held, closed_ false.
  std::shared_ptr<Flow> flowFor(const connTrackKey& key, const asio::ip::udp::endpoint& source,
                                const LocalAddress& local);
  // Ends a flow: its entry goes, then its socket closes. On the flow's context.
  static void endFlow(UDPProxy& self, Flow& flow);
  // After a failed read of the listener: true when the loop reads again (at
  // once, or after a pause when the system is short of buffers), false when
  // the relay has ended (closed, or the stop line logged).
  asio::awaitable<bool> readFailed(std::error_code ec);
  // Logs that a datagram from a client was too long to go out with the
  // header, at most once a minute (Run only).
  void logOversized(const asio::ip::udp::endpoint& source, std::size_t room);
  // Logs that an answer was too long to pass back, at most once a minute.
  void logOversizedAnswer(const asio::ip::udp::endpoint& source);

  // The listener's operations run on strand_ only, but for the non-blocking
  // sends of answers (batches by readiness), which any flow makes under a shared
  // hold of listenerGuard_ while listenerClosed_ is false.
  const asio::any_io_executor strand_;
  asio::ip::udp::socket listener;
  const NetAddr frontendAddr;
  const NetAddr backendAddr;
  const asio::ip::udp::endpoint backendEndpoint_;
  const UDPOptions options_;
  const std::size_t maxFlows_;
  const std::size_t receiveBuffer_;  // what the system granted the listener
  // The listener is bound to a wildcard address and reports each datagram's
  // destination: each flow's answers leave from the one its client used.
  const bool reportsDestinations_;
  std::shared_mutex listenerGuard_;
  bool listenerClosed_ = false;  // guarded by listenerGuard_

  // Guards connTrackTable and closed_. The listener's thread also holds it
  // while it sends on flows' sockets, so that no flow socket closes meanwhile
  // (a flow closes its socket only after its entry is gone, Close only after
  // setting closed_).
  mutable std::mutex connTrackLock;
  udpConnTrackMap connTrackTable;
  bool closed_ = false;  // set by Close: no flow opens after it
  // Episodes of datagrams dropped because a new flow could not be opened, or
  // because the bound was reached; each is logged once. Used by Run only.
  bool openFailing_ = false;
  bool droppingNew_ = false;
  // Datagrams too long to relay, from clients (Run only) and from next hops
  // (any flow): a sender can mix them with datagrams that do go out, so each
  // direction's line comes at most once a minute, with the count since.
  LineLimit oversizedFromClients_{std::chrono::minutes(1), std::chrono::minutes(1)};
  LineLimit oversizedAnswers_{std::chrono::minutes(1), std::chrono::minutes(1)};

  const std::shared_ptr<const std::string> header;  // at most kDatagramBufferSize bytes
};

// Binds the frontend at once and returns the relay, or the bind error.
// A header longer than the datagram buffer is refused.
Result<std::shared_ptr<Proxy>> NewUDPProxy(const NetAddr& frontend, const NetAddr& backend,
                                           std::shared_ptr<const std::string> header,
                                           UDPOptions options = {});

}  // namespace gavo::proxy
