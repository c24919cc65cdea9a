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
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "zum/proxy/addr.h"
#include "zum/proxy/proxy.h"

namespace gavo::proxy {

struct UDPOptions {
  // How long a flow lives without an answer from the next hop. Only tests
  // shorten it.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
  // The most flows the relay keeps open at once; 0 derives it from the
  // process's descriptor limit (FlowBound in platform.h). Only tests set it.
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

  NetAddr BackendAddr() const override { return backendAddr; }
  // Closes the listener and every flow's socket; waits for nothing.
  void Close() override;
  NetAddr FrontendAddr() const override { return frontendAddr; }
  asio::awaitable<void> Run() override;

  // The number of live flows (for tests and diagnostics).
  std::size_t FlowCount() const;
  // The most flows this relay keeps open at once; datagrams from further
  // sources are dropped.
  std::size_t MaxFlows() const { return maxFlows_; }

 private:
  friend Result<std::shared_ptr<Proxy>> NewUDPProxy(const NetAddr&, const NetAddr&,
                                                    std::shared_ptr<const std::string>, UDPOptions);
  struct Flow;
  struct KeyHash {
    std::size_t operator()(const connTrackKey& k) const;
  };
  using udpConnTrackMap = std::unordered_map<connTrackKey, std::shared_ptr<Flow>, KeyHash>;

  UDPProxy(asio::ip::udp::socket listener, asio::any_io_executor strand, NetAddr backend,
           std::shared_ptr<const std::string> header, UDPOptions options);
  asio::awaitable<void> readLoop();
  static asio::awaitable<void> replyLoop(std::shared_ptr<UDPProxy> self,
                                         std::shared_ptr<Flow> flow);
  static asio::awaitable<void> watchDeadline(std::shared_ptr<Flow> flow);

  // The listener's operations run on strand_ only: the read loop lives there
  // and the reply tasks move there to send their answers.
  const asio::any_io_executor strand_;
  asio::ip::udp::socket listener;
  const NetAddr frontendAddr;
  const NetAddr backendAddr;
  const asio::ip::udp::endpoint backendEndpoint_;
  const UDPOptions options_;
  const std::size_t maxFlows_;

  mutable std::mutex connTrackLock;  // guards connTrackTable and closed_
  udpConnTrackMap connTrackTable;
  bool closed_ = false;  // set by Close: no flow opens after it
  // Episodes of datagrams dropped because a new flow could not be opened, or
  // because the bound was reached; each is logged once. Used by Run only.
  bool openFailing_ = false;
  bool droppingNew_ = false;

  const std::shared_ptr<const std::string> header;  // at most kDatagramBufferSize bytes
};

// Binds the frontend at once and returns the relay, or the bind error.
// A header longer than the datagram buffer is refused.
Result<std::shared_ptr<Proxy>> NewUDPProxy(const NetAddr& frontend, const NetAddr& backend,
                                           std::shared_ptr<const std::string> header,
                                           UDPOptions options = {});

}  // namespace gavo::proxy
