// Pieces shared by the OpenSSL and SChannel streams: loading the trusted
// roots, the texts of certificate errors, how the server name is checked, the
// ordered sender that lets the reading and the writing side both put TLS
// records on one socket, and the stream's socket with the ways it ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "asio/awaitable.hpp"
#include "asio/ip/tcp.hpp"
#include "base/error.h"
#include "tls/tls_stream.h"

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
// True for an error of Connect that came after the TCP connection: in the
// handshake or a certificate check (their texts begin with "tls: "), not in
// the dial itself.
bool IsHandshakeError(const Error& error);

// The raw form of an address as a certificate's IP entry holds it: 4 bytes
// for IPv4 (also when given IPv4-mapped), 16 for IPv6.
std::string IpBytes(const asio::ip::address& ip);
std::string IpText(const asio::ip::address& ip);
// The text of a certificate's IP entry (4 or 16 bytes; other lengths in hex).
std::string IpEntryText(const std::string& bytes);

// How a stream checks the next hop's certificate, from the configured server
// name: for the next hop's own address (no name), for an address given as
// the name (an IPv4 or IPv6 literal: IP entries only, no server name sent),
// for a DNS name (also sent as server name), or not at all because the name
// cannot be checked (the dial then fails).
struct NameCheck {
  enum Kind { kPeerIp, kIp, kDns, kUnusable };
  Kind kind = kPeerIp;
  std::string text;      // the configured name
  asio::ip::address ip;  // kIp
};
NameCheck ClassifyServerName(const std::string& name);
Error UncheckableNameError();

// Suspends the calling coroutine while busy holds (read under mu). Whoever
// clears busy takes the list of waiters under mu and calls each of them
// outside it; a waiter resumes on its coroutine's own executor.
// REQUIRES: mu not held by the caller.
asio::awaitable<void> WaitWhile(std::mutex& mu, const bool& busy,
                                std::vector<std::function<void()>>& waiters);

// TLS records leave through one queue, so that records made by the reading
// side (close-notify, key update answers, alerts) never interleave with the
// writer's, and in the order the TLS library made them.
//
// At most one sender at a time. A writer waits while anyone is sending, then
// makes its records and sends them itself, so the queue never holds more than
// one write's records plus the few the reading side adds. The reading side
// never waits for the socket: it hands its records to a send of their own in
// the background (or to the running send), and returns to reading; it waits
// only when a next hop that reads nothing keeps asking for answers.
//
// All members but the waits take the connection's lock, given at
// construction, or require it held (the ...Locked ones).
class CipherSender {
 public:
  // The most reading-side bytes queued before the reading side waits.
  static constexpr size_t kReaderBacklog = 256 * 1024;

  CipherSender(asio::ip::tcp::socket& socket, std::mutex& mu) : socket_(socket), mu_(mu) {}

  // REQUIRES: the lock is held.
  std::string& QueueLocked() { return queue_; }
  // REQUIRES: the lock is held. The first send error, if any.
  const Error& ErrorLocked() const { return error_; }

  // The writer's way: waits until nobody sends, then calls produce with the
  // lock held (it appends records to QueueLocked() and returns an error to
  // stop), then sends the queue until it is empty. Returns produce's error,
  // or the send error.
  asio::awaitable<Error> Send(const std::function<Error()>& produce);

  // The reading side's way, after appending records with the lock held:
  // starts a background send when nobody sends. keep_alive holds the
  // connection until that send ends. True when the reading side has queued
  // more than kReaderBacklog and should WaitIdle (without the lock) before
  // reading on.
  bool SendInBackgroundLocked(std::shared_ptr<void> keep_alive);

  // Waits until nobody sends. REQUIRES: the lock is not held.
  asio::awaitable<void> WaitIdle();

  // Test seam: the most bytes any sender's queue has held in this process.
  static size_t HighWater();
  static void ResetHighWater();

 private:
  asio::awaitable<Error> flush();
  static asio::awaitable<void> backgroundFlush(CipherSender* self,
                                               std::shared_ptr<void> keep_alive);
  void noteSizeLocked();

  asio::ip::tcp::socket& socket_;
  std::mutex& mu_;
  std::string queue_;
  std::string sending_;
  bool flushing_ = false;
  Error error_;
  // Resumes a coroutine waiting in WaitIdle.
  std::vector<std::function<void()>> waiters_;
};

// What both streams share: the TCP socket, the connection lock, the sender,
// and the ways a connection ends. Always owned by a shared_ptr (the reading
// side's background sends hold it).
class StreamBase : public TlsStream, public std::enable_shared_from_this<StreamBase> {
 public:
  asio::awaitable<void> Shutdown() final;
  void Close() final;
  void Abort() final;
  bool EndedWithoutCloseNotify() const final { return ended_without_close_notify_; }

 protected:
  explicit StreamBase(asio::any_io_executor executor)
      : socket_(std::move(executor)), sender_(socket_, mu_) {}

  // The TCP connect of a dial, with the socket options of a relay leg. A
  // connection that met itself (a port without a listener handed out as the
  // local port) is refused.
  asio::awaitable<Error> ConnectTcp(const asio::ip::tcp::endpoint& peer);

  asio::ip::tcp::socket socket_;
  // Guards the TLS library's state, write_closed_ and the sender's queue.
  std::mutex mu_;
  bool write_closed_ = false;
  CipherSender sender_;
  // Set by the reading side when the peer's TCP end (between records) ended
  // the stream.
  bool ended_without_close_notify_ = false;
};

}  // namespace gavo::proxy::tls
