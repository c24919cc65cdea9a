// The UDP relay's read and answer paths through the completion port: one
// datagram at a time, each operation completing when its datagram has been
// read or sent.
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/logger.h"
#include "net/pair.h"
#include "net/platform.h"
#include "zum/proxy/udp_proxy.h"
#include "zum/proxy/udp_proxy_internal.h"

namespace gavo::proxy {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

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

struct UDPProxy::Strategy {
  // The flow's reply task: reads each answer of the next hop into the flow's
  // own buffer and sends it from the listening socket, so that it comes from
  // the frontend address.
  static asio::awaitable<void> replyLoop(std::shared_ptr<UDPProxy> self,
                                         std::shared_ptr<Flow> flow);
};

void UDPProxy::startAnswers(std::shared_ptr<Flow> flow) {
  auto executor = flow->executor;
  asio::co_spawn(executor, Strategy::replyLoop(shared_from_this(), std::move(flow)),
                 ReportTaskFailure);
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

asio::awaitable<void> UDPProxy::Strategy::replyLoop(std::shared_ptr<UDPProxy> self,
                                                    std::shared_ptr<Flow> flow) {
  flow->deadline = Clock::now() + self->options_.idleTimeout;
  watchIdle(self, flow);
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
        std::tie(send_ec, sent) = co_await self->listener.async_send_to(asio::buffer(buf.get(), m),
                                                                        flow->source, kAsTuple);
      }
      if (send_ec) break;
      EndpointStats::Add(self->Stats().bytesToClients, m);
    }
    flow->deadline = Clock::now() + self->options_.idleTimeout;
  }
  endFlow(*self, *flow);
}

}  // namespace gavo::proxy
