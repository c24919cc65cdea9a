// The TLS relay: accepts plain TCP clients like the TCP relay, but its leg to
// the next hop is a TLS client connection that carries the route header as its
// first application data. Listening, accepting, stopping and closing are the
// TCP relay's; only the handling of one client differs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tls/tls_stream.h"
#include "zum/proxy/tcp_proxy.h"

namespace gavo::proxy {

class TCPSProxy : public TCPProxy {
 public:
  // How long a handshake may still run once the client's end has been seen
  // during it: a client that half-closes early still gets its answer, and a
  // next hop that stalls in the handshake cannot hold a departed client's pair.
  static constexpr std::chrono::seconds kHandshakeGraceAfterClientEnd{5};

 protected:
  asio::awaitable<void> clientLoop(asio::ip::tcp::socket client,
                                   std::shared_ptr<StopSignal> stop) override;

 private:
  friend Result<std::shared_ptr<Proxy>> NewTCPSProxy(const NetAddr&, const NetAddr&,
                                                     std::shared_ptr<const std::string>,
                                                     const TlsSettings&);
  TCPSProxy(asio::ip::tcp::acceptor listener, asio::any_io_executor strand, NetAddr backend,
            std::shared_ptr<const std::string> header, std::shared_ptr<const TlsClientConfig> tls);

  const std::shared_ptr<const TlsClientConfig> tls_;
};

// Loads the TLS settings, then listens on frontend at once and returns the
// relay. Fails with the error of the root file (it names the file) or of the
// listen operation. header may be empty (or null: no header).
Result<std::shared_ptr<Proxy>> NewTCPSProxy(const NetAddr& frontend, const NetAddr& backend,
                                            std::shared_ptr<const std::string> header,
                                            const TlsSettings& tls);

}  // namespace gavo::proxy
