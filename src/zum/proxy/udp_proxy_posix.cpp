// The UDP relay's read and answer paths where the system reads and sends
// several datagrams a call (Linux: recvmmsg, sendmmsg): wait for readability,
// then non-blocking calls.
#include <algorithm>
#include <array>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "net/pair.h"
#include "net/platform.h"
#include "zum/proxy/udp_proxy.h"
#include "zum/proxy/udp_proxy_internal.h"

namespace gavo::proxy {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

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

}  // namespace

struct UDPProxy::Strategy {
  // The flow's reply task: reads the next hop's answers in batches into the
  // thread's buffer and sends them from the listening socket, so that they
  // come from the frontend address; waits for readability in between.
  static void readAnswers(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow);
  static void waitForAnswers(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow);
  // Sends the answers of a flow that leave as the system picks their source,
  // when the listener's send buffer was full: one at a time on strand_.
  static void sendAnswersSlowly(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow,
                                std::shared_ptr<std::vector<std::string>> answers,
                                std::size_t next);
  // Sends the answers of a flow whose answers leave from the address its
  // client sent to, when the listener's send buffer was full. On strand_.
  static void sendAnswersFrom(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow,
                              std::shared_ptr<std::vector<std::string>> answers, std::size_t next);
};

// A wait completes on the next edge of readability only, so a loop starts a
// wait only right after a read found its socket empty, with no suspension
// since: the socket's context has one thread, which meanwhile consumes no
// event. After a suspension a loop reads first.

asio::awaitable<void> UDPProxy::readLoop() {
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

void UDPProxy::startAnswers(std::shared_ptr<Flow> flow) {
  SetReceiveBuffer(flow->socket, kFlowReceiveBuffer);
  auto executor = flow->executor;  // before flow moves into the handler
  asio::post(executor, [self = shared_from_this(), flow = std::move(flow)]() mutable {
    flow->deadline = Clock::now() + self->options_.idleTimeout;
    watchIdle(self, flow);
    Strategy::readAnswers(std::move(self), std::move(flow));
  });
}

void UDPProxy::Strategy::readAnswers(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow) {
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

void UDPProxy::Strategy::waitForAnswers(std::shared_ptr<UDPProxy> self,
                                        std::shared_ptr<Flow> flow) {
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

void UDPProxy::Strategy::sendAnswersSlowly(std::shared_ptr<UDPProxy> self,
                                           std::shared_ptr<Flow> flow,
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

void UDPProxy::Strategy::sendAnswersFrom(std::shared_ptr<UDPProxy> self, std::shared_ptr<Flow> flow,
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
    timer->async_wait([self = std::move(self), flow = std::move(flow), answers = std::move(answers),
                       next, timer](std::error_code) mutable {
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

}  // namespace gavo::proxy
