#include "zum/proxy/udp_proxy.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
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

}  // namespace

// One client source address: its socket towards the next hop and the state of
// its reply task. Everything here is used on the flow's strand only, except
// the fields set before the reply task starts (source, key).
struct UDPProxy::Flow {
  explicit Flow(const asio::any_io_executor& ex) : strand(ex), socket(ex), timer(ex) {}
  const asio::any_io_executor strand;
  udp::socket socket;    // connected to the next hop
  udp::endpoint source;  // answers go back here
  connTrackKey key;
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
                   std::shared_ptr<const std::string> header, UDPOptions options)
    : strand_(std::move(strand)),
      listener(std::move(listener)),
      frontendAddr([this] {
        std::error_code ec;
        return NetAddr::From(this->listener.local_endpoint(ec));
      }()),
      backendAddr(std::move(backend)),
      backendEndpoint_(DialAddress(backendAddr.ip), backendAddr.port),
      options_(options),
      maxFlows_(options.maxFlows ? options.maxFlows : FlowBound()),
      header(std::move(header)) {}

std::size_t UDPProxy::FlowCount() const {
  std::lock_guard lock(connTrackLock);
  return connTrackTable.size();
}

void UDPProxy::Close() {
  auto self = shared_from_this();
  std::lock_guard lock(connTrackLock);
  closed_ = true;
  asio::post(strand_, [self] {
    std::error_code ignored;
    self->listener.close(ignored);
  });
  // Entries stay: each reply task removes its own once its read fails.
  for (auto& [key, flow] : connTrackTable) {
    asio::post(flow->strand, [flow] {
      std::error_code ignored;
      flow->socket.close(ignored);
    });
  }
}

asio::awaitable<void> UDPProxy::Run() {
  auto self = shared_from_this();  // the relay lives at least until Run ends
  co_await asio::co_spawn(strand_, self->readLoop(), asio::use_awaitable);
}

asio::awaitable<void> UDPProxy::readLoop() {
  auto self = shared_from_this();
  const std::size_t header_size = header->size();
  const std::size_t room = kDatagramBufferSize - header_size;
  // The header sits in front once; every datagram is read in behind it and
  // goes out from the same buffer.
  std::unique_ptr<char[]> buf(new char[header_size + kReadSize]);
  std::memcpy(buf.get(), header->data(), header_size);
  udp::endpoint source;
  for (;;) {
    auto [ec, n] = co_await listener.async_receive_from(
        asio::buffer(buf.get() + header_size, kReadSize), source, kAsTuple);
    if (ec) {
      {
        std::lock_guard lock(connTrackLock);
        if (closed_) co_return;
      }
      // Reports about earlier datagrams (ICMP) say nothing about the listener.
      if (IsRefusal(ec) || IsDatagramReport(ec)) continue;
      if (IsResourceShortage(ec)) {
        asio::steady_timer pause(strand_, kReadRetryDelay);
        co_await pause.async_wait(kAsTuple);
        continue;
      }
      log::Printf("Stopping proxy on udp/%s for udp/%s (%s)", frontendAddr.String().c_str(),
                  backendAddr.String().c_str(), ErrorFromCode(ec).Message().c_str());
      co_return;
    }
    if (n > room) {
      // Too long to go out with the header in front.
      log::Printf("Dropping a datagram from udp/%s to udp/%s: longer than %d bytes",
                  NetAddr::From(source).String().c_str(), backendAddr.String().c_str(),
                  static_cast<int>(room));
      continue;
    }

    const connTrackKey key = newUDPConnTrackKey(source);
    // Two rounds at most: a flow can end between the lookup and the send, and
    // then the second lookup opens a fresh one.
    for (int round = 0; round < 2; ++round) {
      std::shared_ptr<Flow> flow;
      {
        std::lock_guard lock(connTrackLock);
        if (closed_) co_return;
        auto it = connTrackTable.find(key);
        if (it != connTrackTable.end()) {
          flow = it->second;
        } else {
          // Each flow holds a socket: beyond the bound, new sources are
          // dropped rather than let them use up the process's descriptors.
          // One line per episode, which ends when a flow opens again.
          if (connTrackTable.size() >= maxFlows_) {
            if (!droppingNew_) {
              log::Printf(
                  "Dropping datagrams from new sources on udp/%s: %d flows open, the most "
                  "this relay keeps",
                  frontendAddr.String().c_str(), static_cast<int>(maxFlows_));
            }
            droppingNew_ = true;
            break;
          }
          // Flows take the contexts in turn; each flow's context has one
          // thread, and its strand keeps the flow's own steps in order.
          auto fresh = std::make_shared<Flow>(asio::make_strand(NextIoContext()));
          std::error_code open_ec;
          fresh->socket.open(backendEndpoint_.protocol(), open_ec);
          if (!open_ec) fresh->socket.connect(backendEndpoint_, open_ec);
          // A next-hop port without a socket can be handed to the flow as its
          // own local port: the flow would then talk to itself.
          if (!open_ec && IsSelfConnection(fresh->socket))
            open_ec = asio::error::connection_refused;
          if (open_ec) {
            // Once per episode: a failure that lasts (out of descriptors)
            // would otherwise log every datagram.
            if (!openFailing_) {
              log::Printf("Can't proxy a datagram to udp/%s: %s\n", backendAddr.String().c_str(),
                          ErrorFromCode(open_ec).Message().c_str());
            }
            openFailing_ = true;
            break;
          }
          openFailing_ = false;
          droppingNew_ = false;
          fresh->source = source;
          fresh->key = key;
          connTrackTable.emplace(key, fresh);
          asio::co_spawn(fresh->strand, replyLoop(self, fresh), ReportTaskFailure);
          flow = std::move(fresh);
        }
      }
      if (header_size + n == 0) break;

      // The flow's socket is used on its strand only; the send completes back
      // on this coroutine's own strand, the listener's.
      co_await SwitchTo(flow->strand);
      if (flow->ended) {  // its entry is gone too: look again
        co_await SwitchTo(strand_);
        continue;
      }
      auto [send_ec, sent] =
          co_await flow->socket.async_send(asio::buffer(buf.get(), header_size + n), kAsTuple);
      if (IsRefusal(send_ec)) {
        // The system reported an ICMP refusal of an earlier datagram on this
        // send, and this datagram did not go out: it deserves its own try.
        co_await SwitchTo(flow->strand);
        std::tie(send_ec, sent) =
            co_await flow->socket.async_send(asio::buffer(buf.get(), header_size + n), kAsTuple);
      }
      if (send_ec) {
        log::Printf("Can't Write a datagram to udp/%s: %s\n", backendAddr.String().c_str(),
                    ErrorFromCode(send_ec).Message().c_str());
      }
      break;
    }
  }
}

asio::awaitable<void> UDPProxy::replyLoop(std::shared_ptr<UDPProxy> self,
                                          std::shared_ptr<Flow> flow) {
  flow->deadline = Clock::now() + self->options_.idleTimeout;
  asio::co_spawn(flow->strand, watchDeadline(flow), ReportTaskFailure);
#if defined(_WIN32)
  // Windows completes reads through the completion port, where a wait for
  // readability is not to be relied on: the flow reads into its own buffer.
  std::unique_ptr<char[]> own(new char[kReadSize]);
#else
  // The flow holds no buffer while it waits: once the socket is readable the
  // answer is read into the thread's buffer and copied out at its own size.
  // A wait completes on the next edge of readability only, so it starts only
  // right after a read found the socket empty, with no suspension since (the
  // flow's context has one thread, which consumes no event meanwhile).
  std::error_code nb_ec;
  flow->socket.non_blocking(true, nb_ec);
  static_assert(kReadSize <= kCopyBufferLarge);
#endif
  while (!flow->expired) {
    std::error_code ec;
    std::size_t m = 0;
#if defined(_WIN32)
    char* buf = own.get();
    std::tie(ec, m) = co_await flow->socket.async_receive(asio::buffer(buf, kReadSize), kAsTuple);
#else
    char* buf = ThreadCopyBuffer();
    m = flow->socket.receive(asio::buffer(buf, kReadSize), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_ec] = co_await flow->socket.async_wait(udp::socket::wait_read, kAsTuple);
      if (!wait_ec) continue;
      ec = wait_ec;
    }
#endif
    if (ec) {
      // The next hop's host refused an earlier datagram. Windows reports that
      // on a connected socket as a reset, Wine as refused: both mean the same.
      if (IsRefusal(ec) && !flow->expired && flow->socket.is_open()) {
        continue;
      }
      break;
    }
    if (m > kDatagramBufferSize) {
      log::Printf("Dropping a datagram from udp/%s to udp/%s: longer than %d bytes",
                  self->backendAddr.String().c_str(), NetAddr::From(flow->source).String().c_str(),
                  static_cast<int>(kDatagramBufferSize));
    } else if (m > 0) {
#if !defined(_WIN32)
      // The thread's buffer stays with this thread: the answer leaves it
      // before the hop.
      std::unique_ptr<char[]> answer(new char[m]);
      std::memcpy(answer.get(), buf, m);
      buf = answer.get();
#endif
      // Answers leave from the listening socket, so they come from the
      // frontend address; its operations belong to the relay's strand.
      co_await SwitchTo(self->strand_);
      auto [send_ec, sent] =
          co_await self->listener.async_send_to(asio::buffer(buf, m), flow->source, kAsTuple);
      if (send_ec) break;
    }
    flow->deadline = Clock::now() + self->options_.idleTimeout;
  }

  flow->ended = true;
  flow->timer.cancel();
  {
    std::lock_guard lock(self->connTrackLock);
    auto it = self->connTrackTable.find(flow->key);
    if (it != self->connTrackTable.end() && it->second == flow) self->connTrackTable.erase(it);
  }
  std::error_code ignored;
  flow->socket.close(ignored);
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
  return std::shared_ptr<Proxy>(
      new UDPProxy(std::move(*listener), strand, backend, std::move(header), options));
}

}  // namespace gavo::proxy
