// The TLS client stream that a "tcps" relay uses for its leg to the next hop:
// connect and handshake in one step, read, write, close-notify while reading
// goes on, full close. OpenSSL serves it on Linux, SChannel on Windows; both
// run on asio coroutines and never block an io thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "asio/any_io_executor.hpp"
#include "asio/awaitable.hpp"
#include "asio/buffer.hpp"
#include "asio/ip/tcp.hpp"
#include "base/error.h"
#include "tls/tls_peer.h"

namespace gavo::proxy {

// How a relay checks its next hop. Both fields are optional.
struct TlsSettings {
  // The name the certificate must be valid for; also sent as server name
  // indication. An IPv4 or IPv6 literal is an address: only the certificate's
  // IP entries are matched and no server name is sent. Empty: the certificate
  // must be valid for the next hop's IP address and no server name is sent.
  std::string server_name;
  // A PEM file of trusted root certificates that replaces the system trust
  // store. Empty: the system trust store.
  std::string root_ca_file;
};

// Settings with the trusted roots already loaded; immutable, so the pairs of
// a relay share one.
class TlsClientConfig {
 public:
  virtual ~TlsClientConfig() = default;
};

// Loads the settings once per relay. Fails with an error that names the root
// file when it cannot be read or holds no certificate.
Result<std::shared_ptr<const TlsClientConfig>> NewTlsClientConfig(const TlsSettings& settings);

// One TLS client connection.
//
// Thread safety: one Read and one Write (or CloseWrite) may run at the same
// time, also on two threads: the stream serialises its TLS library calls with
// one lock, keeps socket waits outside it and gives each direction its own
// buffers. Shutdown and Close may be called while the others wait; when a
// connection's tasks run on several threads, call Close on the executor the
// stream was made with (the relay runs each pair on one strand).
class TlsStream {
 public:
  virtual ~TlsStream() = default;

  // Connects over TCP to peer, completes the handshake and checks the
  // certificate (for peer's IP address, or for the configured server name).
  // The error says what failed: the dial (a connection that met itself is
  // refused), the handshake, or which certificate check (unknown authority,
  // name or IP mismatch, expiry, a name that cannot be checked).
  // The handshake's last message may wait for the first Read, Write or
  // CloseWrite, which sends it together with its own records: follow a
  // successful Connect with one of them (or close the stream).
  virtual asio::awaitable<Error> Connect(asio::ip::tcp::endpoint peer) = 0;

  // After a successful Connect: the next hop's leaf certificate and the
  // session. Call it from the stream's executor, not beside a Read or Write.
  virtual TlsPeerCertificate PeerCertificate() = 0;

  // Reads decrypted bytes into buf. Returns the count, 0 at end of stream, or
  // the error. The end of stream is the peer's close-notify, or the orderly
  // end of its TCP connection between two records, as many servers end their
  // answers (EndedWithoutCloseNotify then says so). A TCP end inside a record
  // cuts a record short and is an error, as is a reset.
  virtual asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) = 0;

  // After Read returned 0: true when the stream ended with the peer's TCP
  // end rather than its close-notify. For the reading side.
  virtual bool EndedWithoutCloseNotify() const = 0;

  // Writes all of data as application data. Fails after CloseWrite/Shutdown.
  virtual asio::awaitable<Error> Write(asio::const_buffer data) = 0;

  // Sends close-notify and refuses further writes; the TCP connection stays
  // open so that Read goes on receiving the peer's data.
  virtual asio::awaitable<Error> CloseWrite() = 0;

  // Full close: close-notify (unless already sent), then the TCP connection.
  virtual asio::awaitable<void> Shutdown() = 0;

  // Closes the TCP connection at once; pending reads and writes fail.
  virtual void Close() = 0;

  // Closes the TCP connection so that the peer sees a reset, not an orderly
  // end: for passing on a failure of the other side of a relay.
  virtual void Abort() = 0;
};

// A new, unconnected stream whose socket and waits use executor. Close (or
// Shutdown, or Abort) it before letting it go: a send the reading side
// started in the background holds it until the socket is closed.
std::shared_ptr<TlsStream> NewTlsStream(asio::any_io_executor executor,
                                        std::shared_ptr<const TlsClientConfig> config);

}  // namespace gavo::proxy
