#include "zum/proxy/tcp_proxy.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/logger.h"
#include "net/log_limit.h"
#include "net/pair_loop.h"
#include "net/platform.h"
#include "net/runtime.h"

namespace gavo::proxy {

using asio::ip::tcp;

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
    self->closing_ = true;
    // The loops' listener closes once every loop has let go of it.
    StopAccepting(self->accepting_);
    self->accepting_.reset();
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

std::shared_ptr<PlainRelay> TCPProxy::plainRelay() {
  auto relay = std::make_shared<PlainRelay>();
  relay->owner = shared_from_this();
  relay->stats = &Stats();
  relay->hop = backendEndpoint();
  relay->hopName = backendAddr.String();
  relay->header = header;
  return relay;
}

asio::awaitable<void> TCPProxy::plainAcceptLoop() {
  auto self = shared_from_this();
  auto relay = plainRelay();
  // What ends the loops' accepting, handed to the strand.
  struct Outcome {
    explicit Outcome(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    std::error_code why;
    bool done = false;
  };
  auto outcome = std::make_shared<Outcome>(strand_);
  // The loops take the socket: asio's reactor lets go of it here, so that
  // its arrivals wake only the loops.
  std::error_code ec;
  NativeSocket fd = kNoSocket;
  if (closing_ || !listener.is_open()) ec = asio::error::operation_aborted;
  if (!ec) listener.non_blocking(true, ec);
  if (!ec) fd = listener.release(ec);
  if (ec) {
    outcome->why = ec;
  } else {
    outcome->wake.expires_at(asio::steady_timer::time_point::max());
    accepting_ = AcceptOnEveryLoop(fd, relay, frontendAddr.String(),
                                   [outcome, strand = strand_](std::error_code why) {
                                     asio::post(strand, [outcome, why] {
                                       outcome->why = why;
                                       outcome->done = true;
                                       outcome->wake.cancel();
                                     });
                                   });
    while (!outcome->done) co_await outcome->wake.async_wait(kAsTuple);
  }
  const std::string why = ErrorFromCode(outcome->why).Message();
  log::Printf("Stopping proxy on tcp/%s for tcp/%s (%s)", frontendAddr.String().c_str(),
              backendAddr.String().c_str(), why.c_str());
  Stats().StoppedAccepting(why);
  EndPlainPairs(relay);
}

asio::awaitable<void> TCPProxy::acceptLoop() {
  auto self = shared_from_this();
  auto stop = StopSignal::Make();
  // The plain TCP relay's pairs (where it has no pair loop): one object each,
  // driven by completion handlers (pair_loop.h), which the relay's stop
  // reaches through EndPlainPairs. The TLS relay's pairs are coroutines.
  std::shared_ptr<PlainRelay> plain;
  if (completionPairs_) plain = plainRelay();
  LineLimit shortage(kShortageQuiet, LineLimit::kNever);
  int skipped_in_a_row = 0;
  for (;;) {
    // Each pair lives on one context, in turn, run by one thread: its sockets
    // and tasks need no strand.
    auto [ec, client] = co_await listener.async_accept(NextIoContext(), kAsTuple);
    if (ec && IsResourceShortage(ec) && listener.is_open()) {
      // Out of descriptors is a passing state under load; stopping for it
      // would end the relay for good. Pending clients wait in the backlog.
      if (shortage.Allow()) {
        log::Printf("Can't accept on tcp/%s, retrying: %s", frontendAddr.String().c_str(),
                    ErrorFromCode(ec).Message().c_str());
      }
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
      const std::string why = ErrorFromCode(ec).Message();
      log::Printf("Stopping proxy on tcp/%s for tcp/%s (%s)", frontendAddr.String().c_str(),
                  backendAddr.String().c_str(), why.c_str());
      Stats().StoppedAccepting(why);
      stop->Fire();
      if (plain) EndPlainPairs(plain);
      co_return;
    }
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

// The plain relay's pairs are objects of the pair loop (pair_loop.h), never
// coroutines: only a relay that overrides this comes here.
asio::awaitable<void> TCPProxy::clientLoop(tcp::socket client, std::shared_ptr<StopSignal>) {
  AbortiveClose(client);
  co_return;
}

Result<std::shared_ptr<Proxy>> NewTCPProxy(const NetAddr& frontend, const NetAddr& backend,
                                           std::shared_ptr<const std::string> header) {
  // The listeners take the contexts in turn, as the pairs do, so that no one
  // thread accepts for every endpoint.
  asio::any_io_executor strand = asio::make_strand(NextIoContext());
  auto listener = ListenTCP(frontend, strand);
  if (!listener) return Fail(listener.error());
  auto relay = std::shared_ptr<TCPProxy>(
      new TCPProxy(std::move(*listener), strand, backend, std::move(header)));
  relay->ownPairLoop_ = kOwnPairLoop;
  relay->completionPairs_ = !kOwnPairLoop;
  return std::shared_ptr<Proxy>(std::move(relay));
}

}  // namespace gavo::proxy
