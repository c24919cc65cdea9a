// The UDP relay's rules, which both platforms' read and answer paths
// (udp_proxy_posix.cpp, udp_proxy_windows.cpp) use: the flow table and its
// bound, opening and ending flows, the idle deadline, the read loop's
// failures, oversized datagrams, and the stop.
#include "zum/proxy/udp_proxy.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/logger.h"
#include "net/pair.h"
#include "net/platform.h"
#include "net/runtime.h"
#include "zum/proxy/udp_proxy_internal.h"

namespace gavo::proxy {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// How long the read loop pauses when the system is short of buffers or
// memory before it reads again.
constexpr auto kReadRetryDelay = std::chrono::milliseconds(100);

// One budget of flows for every UDP relay of the process: a relay's own
// bound would let each further UDP endpoint take as many descriptors again,
// until none is left for the stream relays. Each relay that starts takes the
// budget from the descriptor limit of that moment.
std::atomic<std::size_t> processFlows{0};
std::atomic<std::size_t> processFlowBudget{0};

// Takes a place in the budget; false when it is spent.
bool TakeFlowPlace() {
  const std::size_t budget = processFlowBudget.load(std::memory_order_relaxed);
  std::size_t open = processFlows.load(std::memory_order_relaxed);
  do {
    if (open >= budget) return false;
  } while (!processFlows.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  return true;
}

void GiveFlowPlaceBack() { processFlows.fetch_sub(1, std::memory_order_relaxed); }

// What a limited line adds about the occurrences that went unlogged before it.
std::string SkippedSuffix(uint64_t skipped) {
  if (skipped == 0) return {};
  return " (" + std::to_string(skipped) + " more dropped since the last line)";
}

}  // namespace

UDPProxy::Flow::~Flow() {
  if (counted) GiveFlowPlaceBack();  // a flow that never opened
}

connTrackKey newUDPConnTrackKey(const udp::endpoint& source) {
  connTrackKey key;
  key.Port = source.port();
  const asio::ip::address ip = source.address();
  if (ip.is_v4()) {
    key.IPLow = ip.to_v4().to_uint();
  } else {
    const auto bytes = ip.to_v6().to_bytes();
    for (int i = 0; i < 8; ++i) key.IPHigh = (key.IPHigh << 8) | bytes[i];
    for (int i = 8; i < 16; ++i) key.IPLow = (key.IPLow << 8) | bytes[i];
  }
  return key;
}

std::size_t UDPProxy::KeyHash::operator()(const connTrackKey& k) const {
  uint64_t h = k.IPHigh * 0x9E3779B97F4A7C15ull;
  h ^= k.IPLow + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(k.Port) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h);
}

UDPProxy::UDPProxy(udp::socket listener, asio::any_io_executor strand, NetAddr backend,
                   std::shared_ptr<const std::string> header, UDPOptions options,
                   std::size_t receiveBuffer, bool reportsDestinations)
    : strand_(std::move(strand)),
      listener(std::move(listener)),
      frontendAddr([this] {
        std::error_code ec;
        return NetAddr::From(this->listener.local_endpoint(ec));
      }()),
      backendAddr(std::move(backend)),
      backendEndpoint_(DialAddress(backendAddr.ip), backendAddr.port),
      options_(options),
      maxFlows_(options.maxFlows ? options.maxFlows : SIZE_MAX),
      receiveBuffer_(receiveBuffer),
      reportsDestinations_(reportsDestinations),
      header(std::move(header)) {
  processFlowBudget.store(FlowBound(RelayThreadDescriptors()), std::memory_order_relaxed);
}

std::size_t UDPProxy::FlowCount() const {
  std::lock_guard lock(connTrackLock);
  return connTrackTable.size();
}

std::size_t UDPProxy::MaxFlows() const {
  return std::min(maxFlows_, processFlowBudget.load(std::memory_order_relaxed));
}

std::size_t UDPProxy::ProcessFlowCount() { return processFlows.load(std::memory_order_relaxed); }

void UDPProxy::Close() {
  auto self = shared_from_this();
  {
    // No answer is sent on the listener's descriptor from here on, so it may
    // close (and its number be reused) on the listener's thread.
    std::unique_lock guard(listenerGuard_);
    listenerClosed_ = true;
  }
  std::lock_guard lock(connTrackLock);
  closed_ = true;
  asio::post(strand_, [self] {
    std::error_code ignored;
    self->listener.close(ignored);
  });
  // Entries stay: each reply task removes its own once its read fails.
  for (auto& [key, flow] : connTrackTable) {
    asio::post(flow->executor, [flow] {
      std::error_code ignored;
      flow->socket.close(ignored);
    });
  }
}

asio::awaitable<void> UDPProxy::Run() {
  auto self = shared_from_this();  // the relay lives at least until Run ends
  if (receiveBuffer_ < kListenerReceiveBuffer) {
    log::Printf("Receive buffer of udp/%s: %d bytes granted of %d asked",
                frontendAddr.String().c_str(), static_cast<int>(receiveBuffer_),
                static_cast<int>(kListenerReceiveBuffer));
  }
  co_await asio::co_spawn(strand_, self->readLoop(), asio::use_awaitable);
}

asio::awaitable<bool> UDPProxy::readFailed(std::error_code ec) {
  {
    std::lock_guard lock(connTrackLock);
    if (closed_) co_return false;
  }
  // Reports about earlier datagrams (ICMP) say nothing about the listener.
  if (IsRefusal(ec) || IsDatagramReport(ec)) co_return true;
  if (IsResourceShortage(ec)) {
    asio::steady_timer pause(strand_, kReadRetryDelay);
    co_await pause.async_wait(kAsTuple);
    co_return true;
  }
  const std::string why = ErrorFromCode(ec).Message();
  log::Printf("Stopping proxy on udp/%s for udp/%s (%s)", frontendAddr.String().c_str(),
              backendAddr.String().c_str(), why.c_str());
  Stats().StoppedAccepting(why);
  co_return false;
}

void UDPProxy::logOversized(const udp::endpoint& source, std::size_t room) {
  // Any local sender can send these as fast as it likes: a line each would
  // soon push everything else out of the ring log.
  EndpointStats::Add(Stats().dropped);
  uint64_t skipped = 0;
  if (!oversizedFromClients_.Allow(&skipped)) return;
  log::Printf("Dropping a datagram from udp/%s to udp/%s: longer than %d bytes%s",
              NetAddr::From(source).String().c_str(), backendAddr.String().c_str(),
              static_cast<int>(room), SkippedSuffix(skipped).c_str());
}

void UDPProxy::logOversizedAnswer(const udp::endpoint& source) {
  EndpointStats::Add(Stats().dropped);
  uint64_t skipped = 0;
  if (!oversizedAnswers_.Allow(&skipped)) return;
  log::Printf("Dropping a datagram from udp/%s to udp/%s: longer than %d bytes%s",
              backendAddr.String().c_str(), NetAddr::From(source).String().c_str(),
              static_cast<int>(kDatagramBufferSize), SkippedSuffix(skipped).c_str());
}

std::shared_ptr<UDPProxy::Flow> UDPProxy::flowFor(const connTrackKey& key,
                                                  const udp::endpoint& source,
                                                  const LocalAddress& local) {
  auto it = connTrackTable.find(key);
  if (it != connTrackTable.end()) return it->second;
  // Each flow holds a socket: beyond the bound, new sources are dropped
  // rather than let them use up the process's descriptors. One line per
  // episode, which ends when a flow opens again.
  if (connTrackTable.size() >= maxFlows_) {
    EndpointStats::Add(Stats().dropped);
    if (!droppingNew_) {
      log::Printf(
          "Dropping datagrams from new sources on udp/%s: %d flows open, the most "
          "this relay keeps",
          frontendAddr.String().c_str(), static_cast<int>(maxFlows_));
    }
    droppingNew_ = true;
    return nullptr;
  }
  if (!TakeFlowPlace()) {
    EndpointStats::Add(Stats().dropped);
    if (!droppingNew_) {
      log::Printf(
          "Dropping datagrams from new sources on udp/%s: %d flows open in all UDP relays, "
          "the most the process keeps",
          frontendAddr.String().c_str(),
          static_cast<int>(processFlowBudget.load(std::memory_order_relaxed)));
    }
    droppingNew_ = true;
    return nullptr;
  }
  // Flows take the contexts in turn; each context has one thread, which
  // keeps the flow's own steps in order.
  auto fresh = std::make_shared<Flow>(NextIoContext().get_executor());
  fresh->counted = true;  // given back when the flow has gone
  std::error_code open_ec;
  fresh->socket.open(backendEndpoint_.protocol(), open_ec);
  if (!open_ec) PrepareDialSocket(fresh->socket);
  if (!open_ec) fresh->socket.connect(backendEndpoint_, open_ec);
  // A next-hop port without a socket can be handed to the flow as its own
  // local port: the flow would then talk to itself.
  if (!open_ec && IsSelfConnection(fresh->socket)) open_ec = asio::error::connection_refused;
  if (open_ec) {
    Stats().DialFailed(ErrorFromCode(open_ec).Message());
    // Once per episode: a failure that lasts (out of descriptors) would
    // otherwise log every datagram.
    if (!openFailing_) {
      log::Printf("Can't proxy a datagram to udp/%s: %s\n", backendAddr.String().c_str(),
                  ErrorFromCode(open_ec).Message().c_str());
    }
    openFailing_ = true;
    return nullptr;
  }
  openFailing_ = false;
  droppingNew_ = false;
  Stats().Opened();
  fresh->source = source;
  fresh->local = local;
  fresh->key = key;
  connTrackTable.emplace(key, fresh);
  startAnswers(fresh);
  return fresh;
}

void UDPProxy::endFlow(UDPProxy& self, Flow& flow) {
  if (flow.ended) return;
  flow.ended = true;
  flow.timer.cancel();
  {
    std::lock_guard lock(self.connTrackLock);
    auto it = self.connTrackTable.find(flow.key);
    if (it != self.connTrackTable.end() && it->second.get() == &flow) {
      self.connTrackTable.erase(it);
    }
  }
  self.Stats().Closed();
  std::error_code ignored;
  flow.socket.close(ignored);
  if (flow.counted) {
    flow.counted = false;
    GiveFlowPlaceBack();
  }
}

void UDPProxy::watchIdle(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow) {
  auto& timer = flow->timer;
  timer.expires_at(flow->deadline);
  timer.async_wait([self = std::move(self), flow = std::move(flow)](std::error_code) mutable {
    if (flow->ended) return;
    if (Clock::now() >= flow->deadline) {
      flow->expired = true;
      std::error_code ignored;
      flow->socket.cancel(ignored);
      return;
    }
    watchIdle(std::move(self), std::move(flow));
  });
}

Result<std::shared_ptr<Proxy>> NewUDPProxy(const NetAddr& frontend, const NetAddr& backend,
                                           std::shared_ptr<const std::string> header,
                                           UDPOptions options) {
  if (!header) header = std::make_shared<const std::string>();
  if (header->size() > UDPProxy::kDatagramBufferSize) {
    return Fail(Error::Msg("route header too long for a datagram"));
  }
  asio::any_io_executor strand = asio::make_strand(IoContext());
  auto listener = ListenUDP(frontend, strand);
  if (!listener) return Fail(listener.error());
  // What the system grants may be less than asked; Run says so.
  const std::size_t granted = SetReceiveBuffer(*listener, UDPProxy::kListenerReceiveBuffer);
  // On a wildcard address the system would pick each answer's source from
  // the client's address; a client that sent to another of the host's
  // addresses, on a connected socket, would drop such answers. Where the
  // destinations cannot be learnt, answers leave as before.
  const bool reports =
      ListenAddress(frontend.ip).is_unspecified() && !ReportDestinations(*listener);
  return std::shared_ptr<Proxy>(new UDPProxy(std::move(*listener), strand, backend,
                                             std::move(header), options, granted, reports));
}

}  // namespace gavo::proxy
