#include "zum/proxy/tcp_proxy.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/logger.h"
#include "zum/proxy/pair_loop.h"
#include "zum/proxy/platform.h"
#include "zum/proxy/runtime.h"

namespace gavo::proxy {

namespace {

using asio::ip::tcp;

// How long the accept loop pauses when the system is out of descriptors or
// buffers before it tries again.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Accept errors about single pending connections are skipped at once; after
// this many in a row the loop pauses as for a shortage, so that a listener
// that keeps failing that way cannot spin.
constexpr int kSkipsBeforePause = 256;

// One direction of a pair: copy, then pass the end on. An orderly end of
// stream goes on as a half-close; a reset or any other failure resets both
// connections, so that neither peer takes a cut-off stream for a complete one.
asio::awaitable<void> copyDirection(tcp::socket& src, tcp::socket& dst, PairLife& life,
                                    bool first_read, std::atomic<uint64_t>* counted) {
  struct End {  // runs however the copy ends, exceptions included
    tcp::socket& src;
    tcp::socket& dst;
    PairLife& life;
    bool broken = false;
    ~End() {
      if (broken) {
        AbortiveClose(dst);
        AbortiveClose(src);
      } else if (!life.LastDirection()) {
        // Only the sending side is shut down: shutting down src's receiving
        // side would put nothing on the wire (src has ended already), and the
        // pair closes it when both directions are done. The last direction
        // leaves it to that close: both sockets have been read to their end,
        // so the close sends the FIN (a reset only for unread data).
        std::error_code ignored;
        dst.shutdown(tcp::socket::shutdown_send, ignored);
      }
      life.DirectionEnded();
    }
  } end{src, dst, life};
  std::error_code ec = co_await CopyStream(src, dst, first_read, counted);
  end.broken = ec != asio::error::eof;
}

struct HeaderOutcome {
  bool failed = false;                // a leg failed: the pair ends with resets
  bool client_may_hold_more = false;  // the client's direction reads before it waits
  std::size_t payload = 0;            // client bytes sent behind the header
};

// Sends the header as the next hop's first bytes, in one write together with
// what the client has written already (one write less for the usual client
// that speaks first); a client that has written nothing yet does not hold the
// header back.
asio::awaitable<HeaderOutcome> sendHeader(const std::string& header, tcp::socket& client,
                                          tcp::socket& backend) {
  HeaderOutcome outcome;
  if (header.size() >= kCopyBufferLarge) {
    // Too long to share a buffer (no route header is): it goes alone.
    auto [ec, written] = co_await asio::async_write(backend, asio::buffer(header), kAsTuple);
    outcome.failed = static_cast<bool>(ec);
    outcome.client_may_hold_more = true;
    co_return outcome;
  }
  char* buf = ThreadCopyBuffer();
  const std::size_t room = kCopyBufferLarge - header.size();
  std::error_code ec;
  std::size_t n = ReceiveNow(client, buf + header.size(), room, ec);
  if (ec == asio::error::would_block) {
    outcome.client_may_hold_more = false;
  } else if (ec == asio::error::eof) {
    // The client's direction reads the end again and passes it on.
    outcome.client_may_hold_more = true;
  } else if (ec) {
    // A failure is reported only once (read again, a reset would pass for an
    // orderly end): the pair ends here, as it would in the copy.
    outcome.failed = true;
    co_return outcome;
  } else {
    outcome.client_may_hold_more = n == room;
  }
  std::memcpy(buf, header.data(), header.size());
  std::unique_ptr<char[]> held;  // only while the write waits
  std::error_code write_ec = co_await detail::PassOn(backend, buf, header.size() + n, held);
  outcome.failed = static_cast<bool>(write_ec);
  outcome.payload = n;
  co_return outcome;
}

}  // namespace

TCPProxy::TCPProxy(tcp::acceptor listener, asio::any_io_executor strand, NetAddr backend,
                   std::shared_ptr<const std::string> header)
    : strand_(std::move(strand)),
      listener(std::move(listener)),
      frontendAddr([this] {
        std::error_code ec;
        return NetAddr::From(this->listener.local_endpoint(ec));
      }()),
      backendAddr(std::move(backend)),
      header(header ? std::move(header) : std::make_shared<const std::string>()) {}

tcp::endpoint TCPProxy::backendEndpoint() const {
  return {DialAddress(backendAddr.ip), backendAddr.port};
}

void TCPProxy::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    std::error_code ignored;
    self->listener.close(ignored);
  });
}

asio::awaitable<void> TCPProxy::Run() {
  auto self = shared_from_this();  // the relay lives at least until Run ends
  if (ownPairLoop_) {
    co_await asio::co_spawn(strand_, self->plainAcceptLoop(), asio::use_awaitable);
  } else {
    co_await asio::co_spawn(strand_, self->acceptLoop(), asio::use_awaitable);
  }
}

asio::awaitable<void> TCPProxy::plainAcceptLoop() {
  auto self = shared_from_this();
  auto relay = std::make_shared<PlainRelay>();
  relay->owner = self;
  relay->stats = &Stats();
  relay->hop = backendEndpoint();
  relay->hopName = backendAddr.String();
  relay->header = header;
  // Accepts without waiting until the backlog is empty, then waits for
  // readiness: a wait completes on the next arrival only.
  std::error_code ec;
  listener.non_blocking(true, ec);
  bool short_of_resources = false;
  int skipped_in_a_row = 0;
  // The next pair's dial socket, opened before its client is accepted.
  struct Spare {
    NativeSocket fd = kNoSocket;
    ~Spare() { CloseHopSocket(fd); }
  } spare;
  for (;;) {
    NativeSocket client = -1;
    if (!ec && spare.fd == kNoSocket) {
      // Any failure but a shortage is the dial's to report, as the pair's.
      spare.fd = OpenHopSocket(*relay, ec);
      if (ec && !IsResourceShortage(ec)) ec.clear();
    }
    if (!ec) client = AcceptNow(listener, ec);
    if (ec == asio::error::would_block) {
      std::tie(ec) = co_await listener.async_wait(tcp::acceptor::wait_read, kAsTuple);
      continue;
    }
    if (!listener.is_open()) ec = asio::error::operation_aborted;
    if (ec && IsResourceShortage(ec)) {
      // Out of descriptors is a passing state under load; stopping for it
      // would end the relay for good. Pending clients wait in the backlog.
      if (!short_of_resources) {
        log::Printf("Can't accept on tcp/%s, retrying: %s", frontendAddr.String().c_str(),
                    ErrorFromCode(ec).Message().c_str());
      }
      short_of_resources = true;
      asio::steady_timer pause(strand_, kAcceptRetryDelay);
      co_await pause.async_wait(kAsTuple);
      ec.clear();
      continue;
    }
    if (ec && IsPendingConnectionError(ec)) {
      // One client went away (or was refused) before its accept; the others
      // and the listener are fine. Nothing to log: that is ordinary traffic.
      if (++skipped_in_a_row >= kSkipsBeforePause) {
        skipped_in_a_row = 0;
        asio::steady_timer pause(strand_, kAcceptRetryDelay);
        co_await pause.async_wait(kAsTuple);
      }
      ec.clear();
      continue;
    }
    if (ec) {
      log::Printf("Stopping proxy on tcp/%s for tcp/%s (%s)", frontendAddr.String().c_str(),
                  backendAddr.String().c_str(), ErrorFromCode(ec).Message().c_str());
      EndPlainPairs(relay);
      co_return;
    }
    short_of_resources = false;
    skipped_in_a_row = 0;
    EndpointStats::Add(Stats().accepted);
    EndpointStats::Add(Stats().open);
    StartPlainPair(NextPairLoop(), client, std::exchange(spare.fd, kNoSocket), relay);
  }
}

asio::awaitable<void> TCPProxy::acceptLoop() {
  auto self = shared_from_this();
  auto stop = StopSignal::Make();
  // The plain TCP relay's pairs (where it has no pair loop): one object each,
  // driven by completion handlers (pair_loop.h), which the relay's stop
  // reaches through EndPlainPairs. The TLS relay's pairs are coroutines.
  std::shared_ptr<PlainRelay> plain;
  if (completionPairs_) {
    plain = std::make_shared<PlainRelay>();
    plain->owner = self;
    plain->stats = &Stats();
    plain->hop = backendEndpoint();
    plain->hopName = backendAddr.String();
    plain->header = header;
  }
  bool short_of_resources = false;
  int skipped_in_a_row = 0;
  for (;;) {
    // Each pair lives on one context, in turn, run by one thread: its sockets
    // and tasks need no strand.
    auto [ec, client] = co_await listener.async_accept(NextIoContext(), kAsTuple);
    if (ec && IsResourceShortage(ec) && listener.is_open()) {
      // Out of descriptors is a passing state under load; stopping for it
      // would end the relay for good. Pending clients wait in the backlog.
      if (!short_of_resources) {
        log::Printf("Can't accept on tcp/%s, retrying: %s", frontendAddr.String().c_str(),
                    ErrorFromCode(ec).Message().c_str());
      }
      short_of_resources = true;
      asio::steady_timer pause(strand_, kAcceptRetryDelay);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    if (ec && IsPendingConnectionError(ec) && listener.is_open()) {
      // One client went away (or was refused) before its accept; the others
      // and the listener are fine. Nothing to log: that is ordinary traffic.
      if (++skipped_in_a_row >= kSkipsBeforePause) {
        skipped_in_a_row = 0;
        asio::steady_timer pause(strand_, kAcceptRetryDelay);
        co_await pause.async_wait(kAsTuple);
      }
      continue;
    }
    if (ec) {
      log::Printf("Stopping proxy on tcp/%s for tcp/%s (%s)", frontendAddr.String().c_str(),
                  backendAddr.String().c_str(), ErrorFromCode(ec).Message().c_str());
      stop->Fire();
      if (plain) EndPlainPairs(plain);
      co_return;
    }
    short_of_resources = false;
    skipped_in_a_row = 0;
    if constexpr (!kOwnPairLoop) {
      if (plain) {
        StartAcceptedPair(std::move(client), plain);
        continue;
      }
    }
    auto pair_executor = client.get_executor();
    asio::co_spawn(pair_executor, serveClient(self, std::move(client), stop), ReportTaskFailure);
  }
}

asio::awaitable<void> TCPProxy::serveClient(std::shared_ptr<TCPProxy> self, tcp::socket client,
                                            std::shared_ptr<StopSignal> stop) {
  LiveUnit live;
  EndpointStats::Counted counted(self->Stats());
  co_await self->clientLoop(std::move(client), std::move(stop));
}

asio::awaitable<void> TCPProxy::clientLoop(tcp::socket client, std::shared_ptr<StopSignal> stop) {
  auto strand = client.get_executor();
  PairLife life(strand, stop);
  tcp::socket backend(strand);

  // The dial has no time-out of its own, but a relay that stops does not
  // wait for it.
  life.SetOnStop([&backend] {
    std::error_code ignored;
    backend.close(ignored);
  });
  // Non-blocking from the start: the dial and the copies then need no further
  // mode switch.
  const tcp::endpoint hop = backendEndpoint();
  std::error_code ec;
  backend.open(hop.protocol(), ec);
  if (!ec) backend.non_blocking(true, ec);
  if constexpr (kStreamIOByReadiness) {
    // Waits for writability and asks for the outcome once, where asio would
    // poll the socket first.
    if (!ec) StartConnect(backend, hop, ec);
    if (ec == asio::error::in_progress) {
      std::tie(ec) = co_await backend.async_wait(tcp::socket::wait_write, kAsTuple);
      if (!ec) ec = ConnectOutcome(backend);
    }
  } else {
    if (!ec) std::tie(ec) = co_await backend.async_connect(hop, kAsTuple);
  }
  life.SetOnStop(nullptr);
  // A next-hop port without a listener can be handed to the dial as its own
  // local port: the connect then "succeeds" with itself. Nobody answers there.
  // The socket's own two ends tell, not the hop as configured: a hop of
  // 0.0.0.0 or :: is reached as loopback.
  if (!ec && IsSelfConnection(backend)) ec = asio::error::connection_refused;
  if (ec || life.Stopped()) {
    if (life.Stopped()) {
      // The client may have sent already: a stop must not look like an
      // answer that ended.
      AbortiveClose(client);
      AbortiveClose(backend);
      co_return;
    }
    Stats().DialFailed();
    log::Printf("Can't forward traffic to backend tcp/%s: %s\n", backendAddr.String().c_str(),
                ErrorFromCode(ec).Message().c_str());
    std::error_code ignored;
    client.close(ignored);
    backend.close(ignored);
    co_return;
  }

  std::error_code ignored;
  // No delay and keepalive (a peer that vanishes without a packet would hold
  // the pair for good) on both legs; the client's may come from the listener.
  PrepareAcceptedTCP(client);
  backend.set_option(tcp::no_delay(true), ignored);
  SetKeepAlive(backend);

  // The client has usually written already; the next hop has not answered.
  bool client_first_read = true;
  if constexpr (kStreamIOByReadiness) {
    if (!header->empty()) {
      // A write that waits for a next hop that does not read must not hold
      // up the relay's stop, which resets both legs as in any other step.
      life.SetOnStop([&client, &backend] {
        AbortiveClose(client);
        AbortiveClose(backend);
      });
      HeaderOutcome sent = co_await sendHeader(*header, client, backend);
      life.SetOnStop(nullptr);
      if (sent.failed || life.Stopped()) {
        AbortiveClose(backend);
        AbortiveClose(client);
        co_return;
      }
      client_first_read = sent.client_may_hold_more;
      EndpointStats::Add(Stats().bytesToNextHop, sent.payload);
    }
  } else {
    // The header goes first, in one write; its outcome shows in the copies.
    if (!header->empty()) co_await asio::async_write(backend, asio::buffer(*header), kAsTuple);
  }

  life.DirectionStarted();
  life.DirectionStarted();
  asio::co_spawn(strand, copyDirection(backend, client, life, false, &Stats().bytesToClients),
                 ReportTaskFailure);
  asio::co_spawn(strand,
                 copyDirection(client, backend, life, client_first_read, &Stats().bytesToNextHop),
                 ReportTaskFailure);

  co_await life.WaitStopOrDone();
  if (life.Done()) {
    // Both ends passed on: what is still in the send buffers drains.
    client.close(ignored);
    backend.close(ignored);
  } else {
    // The relay (or the process) stops while a direction still runs: both
    // peers see a reset, so that neither takes the cut-off stream for a
    // complete one.
    AbortiveClose(client);
    AbortiveClose(backend);
  }
  // The copies hold references into this frame: end only after both.
  co_await life.WaitDone();
}

Result<std::shared_ptr<Proxy>> NewTCPProxy(const NetAddr& frontend, const NetAddr& backend,
                                           std::shared_ptr<const std::string> header) {
  asio::any_io_executor strand = asio::make_strand(IoContext());
  auto listener = ListenTCP(frontend, strand);
  if (!listener) return Fail(listener.error());
  auto relay = std::shared_ptr<TCPProxy>(
      new TCPProxy(std::move(*listener), strand, backend, std::move(header)));
  relay->ownPairLoop_ = kOwnPairLoop;
  relay->completionPairs_ = !kOwnPairLoop;
  return std::shared_ptr<Proxy>(std::move(relay));
}

}  // namespace gavo::proxy
