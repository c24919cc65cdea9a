// Pieces shared by the OpenSSL and SChannel streams: loading the trusted
// roots, the texts of certificate errors, and the ordered sender that lets
// the reading and the writing side both put TLS records on one socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "asio/awaitable.hpp"
#include "asio/ip/tcp.hpp"
#include "base/error.h"

namespace gavo::proxy::tls {

// The DER form of every certificate in a PEM file. Fails with "open PATH: ..."
// when the file cannot be read, and with an error naming the file when it
// holds no certificate or a block that is not valid base64.
Result<std::vector<std::string>> LoadRootCertificates(const std::string& path);

// Texts of the failures a caller may want to tell apart.
Error DialError(const asio::ip::tcp::endpoint& peer, const std::error_code& ec);
Error HandshakeError(const std::string& reason);
Error UnknownAuthorityError(const std::string& detail);
Error NameMismatchError(const std::string& name);
Error IpMismatchError(const std::string& ip);
Error ExpiredError(const std::string& detail);
Error VerifyError(const std::string& detail);
Error SocketError(const char* op, const std::error_code& ec);

// The raw form of an address as a certificate's IP entry holds it: 4 bytes
// for IPv4 (also when given IPv4-mapped), 16 for IPv6.
std::string IpBytes(const asio::ip::address& ip);
std::string IpText(const asio::ip::address& ip);

// TLS records leave through one queue, so that records made by the reading
// side (close-notify, key update answers) never interleave with the writer's.
// Whoever finds the queue idle sends it until it is empty; the others only
// append. The queue is guarded by the connection's lock.
class CipherSender {
 public:
  explicit CipherSender(asio::ip::tcp::socket& socket) : socket_(socket) {}

  // REQUIRES: the connection lock is held.
  std::string& QueueLocked() { return queue_; }
  // REQUIRES: the connection lock is held. True when the caller must now call
  // Flush: there is something to send and nobody else is sending.
  bool ClaimLocked();
  // REQUIRES: the connection lock is held. The first send error, if any.
  const Error& ErrorLocked() const { return error_; }

  // Sends the queue until it is empty. REQUIRES: ClaimLocked returned true;
  // the lock is not held (it is taken briefly between sends).
  asio::awaitable<Error> Flush(std::mutex& mu);

  // Test seam: the most bytes any sender's queue has held in this process.
  static size_t HighWater();
  static void ResetHighWater();

 private:
  asio::ip::tcp::socket& socket_;
  std::string queue_;
  std::string sending_;
  bool flushing_ = false;
  Error error_;
};

}  // namespace gavo::proxy::tls
