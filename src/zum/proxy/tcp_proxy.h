// The TCP relay: accepts clients on the frontend address and, for each, opens
// a connection to the next hop, writes the route header as its first bytes and
// copies both directions, passing each end of stream on as a half-close.
//
// The TLS relay derives from TCPProxy and replaces only clientLoop: listening,
// accepting, stopping and closing are the same for both.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/addr.h"
#include "net/pair.h"
#include "zum/proxy/proxy.h"

namespace gavo::proxy {

struct PlainRelay;
class LoopListener;

class TCPProxy : public Proxy, public std::enable_shared_from_this<TCPProxy> {
 public:
  NetAddr BackendAddr() const override { return backendAddr; }
  // Closes the listener (on the relay's strand). Run then logs its stop line
  // and fires the stop signal, which closes every open pair.
  void Close() override;
  NetAddr FrontendAddr() const override { return frontendAddr; }
  asio::awaitable<void> Run() override;

 protected:
  // For NewTCPProxy and derived relays. listener must run on strand, e.g.
  //   asio::any_io_executor strand = asio::make_strand(IoContext());
  //   auto listener = ListenTCP(frontend, strand);  // the listen error, if any
  //   std::shared_ptr<Proxy>(new Derived(std::move(*listener), strand, ...));
  TCPProxy(asio::ip::tcp::acceptor listener, asio::any_io_executor strand, NetAddr backend,
           std::shared_ptr<const std::string> header);

  // Serves one accepted client of a relay whose pairs are coroutines (the
  // TLS relay) until the pair ends or the relay stops; runs on the client
  // socket's executor, a strand of its own. Must close client (and whatever
  // it opened) on every way out, and return only after every task it started
  // has ended. The relay stays alive while it runs. PairLife (pair.h)
  // carries the pair's life.
  virtual asio::awaitable<void> clientLoop(asio::ip::tcp::socket client,
                                           std::shared_ptr<StopSignal> stop);

  // The next hop as an endpoint to dial ("tcp": its family decides).
  asio::ip::tcp::endpoint backendEndpoint() const;

 private:
  friend Result<std::shared_ptr<Proxy>> NewTCPProxy(const NetAddr&, const NetAddr&,
                                                    std::shared_ptr<const std::string>);
  asio::awaitable<void> acceptLoop();
  // The plain TCP relay where pairs have a loop of their own (pair_loop.h):
  // every loop accepts for it, until Close or an accept error.
  asio::awaitable<void> plainAcceptLoop();
  // What the relay's plain pairs share (pair_loop.h).
  std::shared_ptr<PlainRelay> plainRelay();
  static asio::awaitable<void> serveClient(std::shared_ptr<TCPProxy> self,
                                           asio::ip::tcp::socket client,
                                           std::shared_ptr<StopSignal> stop);

  const asio::any_io_executor strand_;  // the listener's operations and Close run here
  asio::ip::tcp::acceptor listener;     // used on strand_ only
  bool ownPairLoop_ = false;            // plain TCP on a pair loop; set before Run
  // Where the pair loops accept for the plain relay (pair_loop.h); on
  // strand_ only, as closing_, which says Close has been called.
  std::shared_ptr<LoopListener> accepting_;
  bool closing_ = false;
  // Plain TCP pairs driven by completion handlers (Windows); set before Run.
  bool completionPairs_ = false;

 protected:
  // Written by the constructor only, so every pair reads them without locking.
  const NetAddr frontendAddr;  // as bound, so a port of 0 shows the chosen one
  const NetAddr backendAddr;
  const std::shared_ptr<const std::string> header;  // never null; may be empty
};

// Listens on frontend at once and returns the relay, or the listen error.
// Nothing is accepted before Run. header may be empty (or null: no header).
Result<std::shared_ptr<Proxy>> NewTCPProxy(const NetAddr& frontend, const NetAddr& backend,
                                           std::shared_ptr<const std::string> header);

}  // namespace gavo::proxy
