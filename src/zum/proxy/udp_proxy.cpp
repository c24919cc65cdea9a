#include "zum/proxy/udp_proxy.h"

#include <algorithm>
#include <array>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "base/logger.h"
#include "zum/proxy/pair.h"
#include "zum/proxy/platform.h"
#include "zum/proxy/runtime.h"

namespace gavo::proxy {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// How long the read loop pauses when the system is short of buffers or
// memory before it reads again.
constexpr auto kReadRetryDelay = std::chrono::milliseconds(100);

// Datagrams a batched read takes from the listener, and from a flow socket.
constexpr std::size_t kReadBatch = 32;
constexpr std::size_t kAnswerBatch = 16;
// Full batches read in a row before the loop lets the other tasks of its
// thread run.
constexpr int kBatchesPerTurn = 8;

// The answers a thread reads, kAnswerBatch slots of kReadSize each: held by
// the thread, not by a flow, so that an idle flow holds no buffer. Only the
// pages that answers were read into become resident.
char* ThreadAnswerBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kAnswerBatch * UDPProxy::kReadSize]);
  return buffer.get();
}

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

// Sends one datagram through the completion port, from d.local to d.peer.
template <class Token>
auto AsyncSendFrom(udp::socket& socket, const Datagram& d, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&socket, &d](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        StartSendFrom(socket, d, [shared](std::error_code ec) {
          auto ex = asio::get_associated_executor(*shared);
          asio::dispatch(ex, [shared, ec]() mutable { (*shared)(ec); });
        });
      },
      token);
}

// Receives one datagram through the completion port, with its destination.
template <class Token>
auto AsyncReceiveWithDestination(udp::socket& socket, Datagram& d, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&socket, &d](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        StartReceiveWithDestination(socket, d, [shared](std::error_code ec) {
          auto ex = asio::get_associated_executor(*shared);
          asio::dispatch(ex, [shared, ec]() mutable { (*shared)(ec); });
        });
      },
      token);
}

}  // namespace

// One client source address: its socket towards the next hop and the state of
// its reply task. Everything here is used on the flow's context only (one
// thread), except the fields set before the reply task starts (source, local, key),
// and but for the non-blocking sends of the listener's thread on the socket's
// descriptor (see connTrackLock).
struct UDPProxy::Flow {
  explicit Flow(const asio::any_io_executor& ex) : executor(ex), socket(ex), timer(ex) {}
  ~Flow() {
    if (counted) GiveFlowPlaceBack();  // a flow that never opened
  }
  const asio::any_io_executor executor;
  udp::socket socket;    // connected to the next hop
  udp::endpoint source;  // answers go back here
  LocalAddress local;    // and leave from here, when known
  connTrackKey key;
  bool counted = false;  // holds a place in the process's budget
  asio::steady_timer timer;    // wakes the deadline watch
  Clock::time_point deadline;  // the read deadline: no answer by then ends the flow
  bool expired = false;
  bool ended = false;
  LiveUnit live;  // the memory of many flows goes back once most have ended
};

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
  processFlowBudget.store(FlowBound(), std::memory_order_relaxed);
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

asio::awaitable<void> UDPProxy::readLoop() {
  if constexpr (kDatagramBatches) {
    co_await readBatches();
  } else {
    co_await readEach();
  }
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
  log::Printf("Stopping proxy on udp/%s for udp/%s (%s)", frontendAddr.String().c_str(),
              backendAddr.String().c_str(), ErrorFromCode(ec).Message().c_str());
  co_return false;
}

void UDPProxy::logOversized(const udp::endpoint& source, std::size_t room) {
  // Any local sender can send these as fast as it likes: a line each would
  // soon push everything else out of the ring log.
  EndpointStats::Add(Stats().dropped);
  if (oversizedFromClients_) return;
  oversizedFromClients_ = true;
  log::Printf("Dropping a datagram from udp/%s to udp/%s: longer than %d bytes",
              NetAddr::From(source).String().c_str(), backendAddr.String().c_str(),
              static_cast<int>(room));
}

void UDPProxy::logOversizedAnswer(const udp::endpoint& source) {
  EndpointStats::Add(Stats().dropped);
  if (oversizedAnswers_.exchange(true, std::memory_order_relaxed)) return;
  log::Printf("Dropping a datagram from udp/%s to udp/%s: longer than %d bytes",
              backendAddr.String().c_str(), NetAddr::From(source).String().c_str(),
              static_cast<int>(kDatagramBufferSize));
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
  if (!open_ec) fresh->socket.connect(backendEndpoint_, open_ec);
  // A next-hop port without a socket can be handed to the flow as its own
  // local port: the flow would then talk to itself.
  if (!open_ec && IsSelfConnection(fresh->socket)) open_ec = asio::error::connection_refused;
  if (open_ec) {
    Stats().DialFailed();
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
  if constexpr (kDatagramBatches) {
    SetReceiveBuffer(fresh->socket, kFlowReceiveBuffer);
    startAnswers(shared_from_this(), fresh);
  } else {
    asio::co_spawn(fresh->executor, replyLoop(shared_from_this(), fresh), ReportTaskFailure);
  }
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

// ---- Batches: wait for readability, then non-blocking calls ----
//
// A wait completes on the next edge of readability only, so a loop starts a
// wait only right after a read found its socket empty, with no suspension
// since: the socket's context has one thread, which meanwhile consumes no
// event. After a suspension a loop reads first.

asio::awaitable<void> UDPProxy::readBatches() {
  auto self = shared_from_this();
  const std::size_t header_size = header->size();
  const std::size_t room = kDatagramBufferSize - header_size;
  // Each slot holds the header in front once; a datagram is read in behind
  // it and goes out from there. Only the pages datagrams reach are touched.
  const std::size_t stride = (header_size + kReadSize + 63) / 64 * 64;
  std::unique_ptr<char[]> slots(new char[stride * kReadBatch]);
  std::array<Datagram, kReadBatch> in;
  std::array<Datagram, kReadBatch> out;
  for (std::size_t i = 0; i < kReadBatch; ++i) {
    std::memcpy(slots.get() + i * stride, header->data(), header_size);
  }
  bool wait = false;  // the last read found the listener empty
  int full_batches = 0;
  for (;;) {
    std::error_code ec;
    std::size_t n = 0;
    if (wait) {
      auto [wait_ec] = co_await listener.async_wait(udp::socket::wait_read, kAsTuple);
      ec = wait_ec;
      wait = false;
    }
    if (!ec) {
      for (std::size_t i = 0; i < kReadBatch; ++i) {
        in[i].data = slots.get() + i * stride + header_size;
        in[i].size = kReadSize;
      }
      n = ReceiveDatagrams(listener, in.data(), kReadBatch, ec);
      if (ec == asio::error::would_block) {
        wait = true;
        continue;
      }
    }
    if (ec) {
      if (co_await readFailed(ec)) continue;
      co_return;
    }

    bool suspended = false;
    std::size_t i = 0;
    while (i < n) {
      // Set when a flow's socket would block: that datagram goes out through
      // the flow's own context, and the loop waits for it, keeping the order.
      std::shared_ptr<Flow> slow;
      {
        std::lock_guard lock(connTrackLock);
        if (closed_) co_return;
        while (i < n && !slow) {
          if (in[i].size > room) {
            logOversized(in[i].peer, room);
            ++i;
            continue;
          }
          oversizedFromClients_ = false;
          std::shared_ptr<Flow> flow =
              flowFor(newUDPConnTrackKey(in[i].peer), in[i].peer, in[i].local);
          if (!flow || header_size + in[i].size == 0) {
            ++i;
            continue;
          }
          // The datagrams of one source that follow go out in one call.
          std::size_t m = 0, j = i;
          uint64_t payload = 0;  // of the datagrams that went out
          while (j < n && in[j].peer == in[i].peer && in[j].size <= room &&
                 header_size + in[j].size > 0) {
            out[m++] = {in[j].data - header_size, header_size + in[j].size, {}, {}};
            payload += in[j].size;
            ++j;
          }
          std::size_t sent = 0, refused_at = m;
          while (sent < m) {
            std::error_code send_ec;
            sent += SendDatagrams(flow->socket, out.data() + sent, m - sent, false, send_ec);
            if (!send_ec) continue;
            if (IsRefusal(send_ec) && refused_at != sent) {
              // The system reported an ICMP refusal of an earlier datagram on
              // this send, and this datagram did not go out: it deserves its
              // own try.
              refused_at = sent;
              continue;
            }
            if (send_ec == asio::error::would_block) {
              slow = flow;
              for (std::size_t k = sent; k < m; ++k) payload -= out[k].size - header_size;
              break;
            }
            log::Printf("Can't Write a datagram to udp/%s: %s\n", backendAddr.String().c_str(),
                        ErrorFromCode(send_ec).Message().c_str());
            payload -= out[sent].size - header_size;
            ++sent;  // dropped
          }
          EndpointStats::Add(Stats().bytesToNextHop, payload);
          i += sent;
          if (!slow) i = j;
        }
      }
      if (!slow) break;

      // As in the completion path: the flow's socket, on its own context.
      suspended = true;
      char* data = in[i].data - header_size;
      const std::size_t size = header_size + in[i].size;
      co_await SwitchTo(slow->executor);
      if (slow->ended) {
        co_await SwitchTo(strand_);
      } else {
        auto [send_ec, sent] = co_await slow->socket.async_send(asio::buffer(data, size), kAsTuple);
        if (!send_ec) EndpointStats::Add(Stats().bytesToNextHop, size - header_size);
        if (send_ec && !IsRefusal(send_ec)) {
          log::Printf("Can't Write a datagram to udp/%s: %s\n", backendAddr.String().c_str(),
                      ErrorFromCode(send_ec).Message().c_str());
        }
        ++i;
      }
      // A flow that ended meanwhile has left the table: the datagram is
      // looked up again and opens a fresh one.
    }
    if (suspended || n == kReadBatch) {
      // Read on; after a run of full batches, let the thread's other tasks in.
      if (!suspended && ++full_batches >= kBatchesPerTurn) {
        full_batches = 0;
        co_await asio::post(strand_, asio::use_awaitable);
      }
    } else {
      full_batches = 0;
      wait = true;
    }
  }
}

void UDPProxy::startAnswers(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow) {
  auto executor = flow->executor;  // before flow moves into the handler
  asio::post(executor, [self = std::move(self), flow = std::move(flow)]() mutable {
    flow->deadline = Clock::now() + self->options_.idleTimeout;
    watchIdle(self, flow);
    readAnswers(std::move(self), std::move(flow));
  });
}

// The flow's reply task: reads the next hop's answers in batches into the
// thread's buffer and sends them from the listening socket, so that they come
// from the frontend address; waits for readability in between.
void UDPProxy::readAnswers(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow) {
  char* buffer = ThreadAnswerBuffer();
  std::array<Datagram, kAnswerBatch> in;
  std::array<Datagram, kAnswerBatch> out;
  for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
    if (flow->ended) return;
    if (flow->expired) {  // the deadline passed while no wait was pending
      endFlow(*self, *flow);
      return;
    }
    for (std::size_t i = 0; i < kAnswerBatch; ++i) {
      in[i].data = buffer + i * kReadSize;
      in[i].size = kReadSize;
    }
    std::error_code ec;
    const std::size_t n = ReceiveDatagrams(flow->socket, in.data(), kAnswerBatch, ec);
    if (ec == asio::error::would_block) {
      waitForAnswers(std::move(self), std::move(flow));
      return;
    }
    if (ec) {
      // The next hop's host refused an earlier datagram: read on.
      if (IsRefusal(ec) && !flow->expired && flow->socket.is_open()) continue;
      endFlow(*self, *flow);
      return;
    }
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (in[i].size > kDatagramBufferSize) {
        self->logOversizedAnswer(flow->source);
      } else if (in[i].size > 0) {
        out[m++] = {in[i].data, in[i].size, flow->source, flow->local};
      }
    }
    if (m > 0 && self->oversizedAnswers_.load(std::memory_order_relaxed)) {
      self->oversizedAnswers_.store(false, std::memory_order_relaxed);
    }
    // Every answer read, an empty one too, sets a new deadline.
    flow->deadline = Clock::now() + self->options_.idleTimeout;
    std::size_t sent = 0;
    ec.clear();
    {
      std::shared_lock guard(self->listenerGuard_);
      if (self->listenerClosed_) {
        ec = asio::error::operation_aborted;
      } else {
        sent = SendDatagrams(self->listener, out.data(), m, true, ec);
      }
      std::size_t answered = 0;  // one addition per batch: the counter is shared by all threads
      for (std::size_t k = 0; k < sent; ++k) answered += out[k].size;
      EndpointStats::Add(self->Stats().bytesToClients, answered);
    }
    if (ec == asio::error::would_block) {
      // The listener's send buffer is full: the rest goes out through its own
      // context, in order, and the flow reads on once it has.
      auto rest = std::make_shared<std::vector<std::string>>();
      for (std::size_t k = sent; k < m; ++k) rest->emplace_back(out[k].data, out[k].size);
      if (flow->local.Known()) {
        auto* relay = self.get();
        asio::post(relay->strand_, [self = std::move(self), flow = std::move(flow),
                                    rest = std::move(rest)]() mutable {
          sendAnswersFrom(std::move(self), std::move(flow), std::move(rest), 0);
        });
      } else {
        sendAnswersSlowly(std::move(self), std::move(flow), std::move(rest), 0);
      }
      return;
    }
    if (ec) {
      endFlow(*self, *flow);
      return;
    }
    if (n < kAnswerBatch) {
      waitForAnswers(std::move(self), std::move(flow));  // empty for now
      return;
    }
  }
  // A turn's worth read: read on after the thread's other tasks.
  auto executor = flow->executor;  // before flow moves into the handler
  asio::post(executor, [self = std::move(self), flow = std::move(flow)]() mutable {
    readAnswers(std::move(self), std::move(flow));
  });
}

void UDPProxy::waitForAnswers(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow) {
  auto& socket = flow->socket;
  socket.async_wait(udp::socket::wait_read,
                    [self = std::move(self), flow = std::move(flow)](std::error_code ec) mutable {
                      if (ec) {
                        endFlow(*self, *flow);
                      } else {
                        readAnswers(std::move(self), std::move(flow));
                      }
                    });
}

void UDPProxy::sendAnswersSlowly(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow,
                                 std::shared_ptr<std::vector<std::string>> answers,
                                 std::size_t next) {
  if (next == answers->size()) {
    // Back on the flow's context; a suspension came between: read first.
    auto executor = flow->executor;  // before flow moves into the handler
    asio::post(executor, [self = std::move(self), flow = std::move(flow)]() mutable {
      readAnswers(std::move(self), std::move(flow));
    });
    return;
  }
  auto* relay = self.get();
  asio::post(relay->strand_, [self = std::move(self), flow = std::move(flow),
                              answers = std::move(answers), next]() mutable {
    auto* relay = self.get();
    const std::string& answer = (*answers)[next];
    auto executor = flow->executor;
    const udp::endpoint destination = flow->source;
    relay->listener.async_send_to(
        asio::buffer(answer), destination,
        asio::bind_executor(
            executor, [self = std::move(self), flow = std::move(flow), answers = std::move(answers),
                       next](std::error_code ec, std::size_t) mutable {
              if (ec || flow->ended) {
                endFlow(*self, *flow);
                return;
              }
              EndpointStats::Add(self->Stats().bytesToClients, (*answers)[next].size());
              sendAnswersSlowly(std::move(self), std::move(flow), std::move(answers), next + 1);
            }));
  });
}

void UDPProxy::sendAnswersFrom(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow,
                               std::shared_ptr<std::vector<std::string>> answers,
                               std::size_t next) {
  // asio's own sends cannot name the source address. The listener's send
  // buffer drains within moments, so the next try comes after a short pause
  // rather than after a wait for writability, whose edge the non-blocking
  // sends of other flows' threads could take first.
  std::error_code ec;
  while (next < answers->size()) {
    const std::string& answer = (*answers)[next];
    const Datagram d{const_cast<char*>(answer.data()), answer.size(), flow->source, flow->local};
    if (!self->listener.is_open()) {
      ec = asio::error::operation_aborted;
    } else {
      SendDatagrams(self->listener, &d, 1, true, ec);
    }
    if (ec) break;
    EndpointStats::Add(self->Stats().bytesToClients, answer.size());
    ++next;
  }
  if (ec == asio::error::would_block) {
    auto timer = std::make_shared<asio::steady_timer>(self->strand_, std::chrono::milliseconds(1));
    timer->async_wait([self = std::move(self), flow = std::move(flow),
                       answers = std::move(answers), next, timer](std::error_code) mutable {
      sendAnswersFrom(std::move(self), std::move(flow), std::move(answers), next);
    });
    return;
  }
  // Back on the flow's context: end it after a failed send, else read on.
  auto executor = flow->executor;  // before flow moves into the handler
  asio::post(executor, [self = std::move(self), flow = std::move(flow), ec]() mutable {
    if (ec || flow->ended) {
      endFlow(*self, *flow);
    } else {
      readAnswers(std::move(self), std::move(flow));
    }
  });
}

// Ends the flow once its deadline has passed without an answer: the pending
// wait is cancelled, which ends the flow.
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

// ---- Through the completion port ----

asio::awaitable<void> UDPProxy::readEach() {
  auto self = shared_from_this();
  const std::size_t header_size = header->size();
  const std::size_t room = kDatagramBufferSize - header_size;
  // The header sits in front once; every datagram is read in behind it and
  // goes out from the same buffer.
  std::unique_ptr<char[]> buf(new char[header_size + kReadSize]);
  std::memcpy(buf.get(), header->data(), header_size);
  udp::endpoint source;
  Datagram in;  // with its destination, where the listener reports it
  for (;;) {
    std::error_code ec;
    std::size_t n = 0;
    if (reportsDestinations_) {
      in = {buf.get() + header_size, kReadSize, {}, {}};
      std::tie(ec) = co_await AsyncReceiveWithDestination(listener, in, kAsTuple);
      n = in.size;
      source = in.peer;
    } else {
      std::tie(ec, n) = co_await listener.async_receive_from(
          asio::buffer(buf.get() + header_size, kReadSize), source, kAsTuple);
    }
    if (ec) {
      if (co_await readFailed(ec)) continue;
      co_return;
    }
    if (n > room) {
      logOversized(source, room);  // too long to go out with the header in front
      continue;
    }
    oversizedFromClients_ = false;

    const connTrackKey key = newUDPConnTrackKey(source);
    // Two rounds at most: a flow can end between the lookup and the send, and
    // then the second lookup opens a fresh one.
    for (int round = 0; round < 2; ++round) {
      std::shared_ptr<Flow> flow;
      {
        std::lock_guard lock(connTrackLock);
        if (closed_) co_return;
        flow = flowFor(key, source, in.local);
      }
      if (!flow || header_size + n == 0) break;

      // The flow's socket is used on its context only; the send completes
      // back on this coroutine's own strand, the listener's.
      co_await SwitchTo(flow->executor);
      if (flow->ended) {  // its entry is gone too: look again
        co_await SwitchTo(strand_);
        continue;
      }
      auto [send_ec, sent] =
          co_await flow->socket.async_send(asio::buffer(buf.get(), header_size + n), kAsTuple);
      if (IsRefusal(send_ec)) {
        // The system reported an ICMP refusal of an earlier datagram on this
        // send, and this datagram did not go out: it deserves its own try.
        co_await SwitchTo(flow->executor);
        std::tie(send_ec, sent) =
            co_await flow->socket.async_send(asio::buffer(buf.get(), header_size + n), kAsTuple);
      }
      if (send_ec) {
        log::Printf("Can't Write a datagram to udp/%s: %s\n", backendAddr.String().c_str(),
                    ErrorFromCode(send_ec).Message().c_str());
      }
      if (!send_ec) EndpointStats::Add(Stats().bytesToNextHop, n);
      break;
    }
  }
}

asio::awaitable<void> UDPProxy::replyLoop(std::shared_ptr<UDPProxy> self,
                                          std::shared_ptr<Flow> flow) {
  flow->deadline = Clock::now() + self->options_.idleTimeout;
  asio::co_spawn(flow->executor, watchDeadline(flow), ReportTaskFailure);
  // Reads through the completion port, where a wait for readability is not to
  // be relied on: the flow reads into its own buffer.
  std::unique_ptr<char[]> buf(new char[kReadSize]);
  while (!flow->expired) {
    auto [ec, m] =
        co_await flow->socket.async_receive(asio::buffer(buf.get(), kReadSize), kAsTuple);
    if (ec) {
      // The next hop's host refused an earlier datagram. Windows reports that
      // on a connected socket as a reset, Wine as refused: both mean the same.
      if (IsRefusal(ec) && !flow->expired && flow->socket.is_open()) {
        continue;
      }
      break;
    }
    if (m > kDatagramBufferSize) {
      self->logOversizedAnswer(flow->source);
    } else if (m > 0) {
      if (self->oversizedAnswers_.load(std::memory_order_relaxed)) {
        self->oversizedAnswers_.store(false, std::memory_order_relaxed);
      }
      // Answers leave from the listening socket, so they come from the
      // frontend address (on a wildcard listener: the one the client sent
      // to); its operations belong to the relay's strand.
      co_await SwitchTo(self->strand_);
      std::error_code send_ec;
      if (flow->local.Known()) {
        const Datagram out{buf.get(), m, flow->source, flow->local};
        std::tie(send_ec) = co_await AsyncSendFrom(self->listener, out, kAsTuple);
      } else {
        std::size_t sent = 0;
        std::tie(send_ec, sent) = co_await self->listener.async_send_to(
            asio::buffer(buf.get(), m), flow->source, kAsTuple);
      }
      if (send_ec) break;
      EndpointStats::Add(self->Stats().bytesToClients, m);
    }
    flow->deadline = Clock::now() + self->options_.idleTimeout;
  }
  endFlow(*self, *flow);
}

asio::awaitable<void> UDPProxy::watchDeadline(std::shared_ptr<Flow> flow) {
  while (!flow->ended) {
    if (Clock::now() >= flow->deadline) {
      flow->expired = true;
      std::error_code ignored;
      flow->socket.cancel(ignored);  // the pending read fails and the flow ends
      co_return;
    }
    flow->timer.expires_at(flow->deadline);
    co_await flow->timer.async_wait(kAsTuple);
  }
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
