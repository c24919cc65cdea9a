#include <cstring>
#include <iterator>
#include <sstream>

#include "asio/async_result.hpp"
#include "asio/co_spawn.hpp"
#include "asio/detached.hpp"
#include "asio/experimental/as_tuple.hpp"
#include "asio/post.hpp"
#include "asio/use_awaitable.hpp"
#include "asio/write.hpp"
#include "base/file.h"
#include "base/text.h"
#include "net/addr.h"
#include "net/platform.h"
#include "tls/tls_internal.h"

namespace gavo::proxy::tls {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes base64, skipping white space; false on any other character.
bool DecodeBase64(std::string_view text, std::string* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = Base64Value(c);
    if (v < 0 || pad > 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return pad <= 2;
}

}  // namespace

Result<std::vector<std::string>> LoadRootCertificates(const std::string& path) {
  // A folder, a FIFO or a device is refused as unreadable, and a huge file
  // is not read in: like any file that cannot be read, it stops the relay.
  Result<std::string> read = ReadWholeFile(path);
  if (!read) return Fail(read.error());
  const std::string& text = *read;

  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> certs;
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    size_t body = pos + kBegin.size();
    size_t end = text.find(kEnd, body);
    if (end == std::string::npos) {
      return Fail(Error::Msg(path + ": unterminated PEM certificate block"));
    }
    std::string der;
    if (!DecodeBase64(std::string_view(text).substr(body, end - body), &der) || der.empty()) {
      return Fail(Error::Msg(path + ": PEM certificate block is not valid base64"));
    }
    certs.push_back(std::move(der));
    pos = end + kEnd.size();
  }
  if (certs.empty()) return Fail(Error::Msg(path + ": no PEM certificate found"));
  return certs;
}

Error DialError(const asio::ip::tcp::endpoint&, const std::error_code& ec) {
  // As the TCP relay reports it: the system's error, the address is in the line.
  return ErrorFromCode(ec);
}

Error HandshakeError(const std::string& reason) {
  return Error::Msg("tls: handshake failed: " + reason);
}

Error UnknownAuthorityError(const std::string& detail) {
  return Error::Msg("tls: failed to verify certificate: certificate signed by unknown authority (" +
                    detail + ")");
}

Error NameMismatchError(const std::string& name) {
  return Error::Msg("tls: failed to verify certificate: certificate is not valid for name " + name);
}

Error IpMismatchError(const std::string& ip) {
  return Error::Msg("tls: failed to verify certificate: certificate is not valid for IP address " +
                    ip);
}

Error ExpiredError(const std::string& detail) {
  return Error::Msg(
      "tls: failed to verify certificate: certificate has expired or is not yet valid (" + detail +
      ")");
}

Error VerifyError(const std::string& detail) {
  return Error::Msg("tls: failed to verify certificate: " + detail);
}

bool IsHandshakeError(const Error& error) { return error.Message().starts_with("tls: "); }

Error SocketError(const char* op, const std::error_code& ec) {
  return Error::Wrap(std::string(op) + " tcp", ErrorFromCode(ec));
}

std::string IpBytes(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes();
    return std::string(b.begin(), b.end());
  }
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = ip.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

std::string IpText(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_string();
  }
  return ip.to_string();
}

std::string IpEntryText(const std::string& bytes) {
  if (bytes.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 4);
    return asio::ip::address_v4(b).to_string();
  }
  if (bytes.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 16);
    return asio::ip::address_v6(b).to_string();
  }
  std::string hex;
  for (unsigned char c : bytes) hex += Sprintf("%02x", c);
  return "(" + std::to_string(bytes.size()) + " bytes: " + hex + ")";
}

NameCheck ClassifyServerName(const std::string& name) {
  NameCheck check;
  check.text = name;
  if (name.empty()) return check;
  if (name.find('\0') != std::string::npos) {
    check.kind = NameCheck::kUnusable;
    return check;
  }
  std::error_code ec;
  check.ip = asio::ip::make_address(name, ec);
  check.kind = ec ? NameCheck::kDns : NameCheck::kIp;
  return check;
}

Error UncheckableNameError() { return Error::Msg("tls: the server name cannot be checked"); }

namespace {
std::atomic<size_t> high_water{0};
}  // namespace

size_t CipherSender::HighWater() { return high_water.load(); }
void CipherSender::ResetHighWater() { high_water.store(0); }

void CipherSender::noteSizeLocked() {
  size_t seen = high_water.load(std::memory_order_relaxed);
  while (queue_.size() > seen && !high_water.compare_exchange_weak(seen, queue_.size())) {
  }
}

asio::awaitable<void> WaitWhile(std::mutex& mu, const bool& busy,
                                std::vector<std::function<void()>>& waiters) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&mu, &busy, &waiters](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> resume = [h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        };
        {
          std::lock_guard lock(mu);
          if (busy) {
            waiters.push_back(std::move(resume));
            return;
          }
        }
        resume();
      },
      asio::use_awaitable);
}

asio::awaitable<void> CipherSender::WaitIdle() { return WaitWhile(mu_, flushing_, waiters_); }

asio::awaitable<Error> CipherSender::Send(const std::function<Error()>& produce) {
  for (;;) {
    std::unique_lock lock(mu_);
    if (flushing_) {
      // Someone sends: wait for the end of it, then look again (another
      // sender may come first). When nobody sends, go on at once: a wait
      // would cost a trip through the scheduler for every write.
      lock.unlock();
      co_await WaitIdle();
      continue;
    }
    if (error_) co_return error_;
    Error produced = produce();
    noteSizeLocked();
    if (queue_.empty()) co_return produced;
    flushing_ = true;
    lock.unlock();
    Error sent = co_await flush();
    co_return produced ? produced : sent;
  }
}

bool CipherSender::SendInBackgroundLocked(std::shared_ptr<void> keep_alive) {
  noteSizeLocked();
  if (queue_.empty() || error_) return false;
  if (flushing_) return queue_.size() > kReaderBacklog;
  flushing_ = true;
  // Posted, not spawned here: a spawn can start the send at once, on this
  // thread, while the caller still holds the lock.
  auto ex = socket_.get_executor();
  asio::post(ex, [this, ex, keep_alive = std::move(keep_alive)]() mutable {
    asio::co_spawn(ex, backgroundFlush(this, std::move(keep_alive)), asio::detached);
  });
  return false;
}

// keep_alive is never read: the coroutine frame holds it, so that the stream
// lives while the background send runs.
asio::awaitable<void> CipherSender::backgroundFlush(
    CipherSender* self, [[maybe_unused]] std::shared_ptr<void> keep_alive) {
  co_await self->flush();
}

asio::awaitable<Error> CipherSender::flush() {
  for (;;) {
    std::vector<std::function<void()>> wake;
    Error result;
    {
      std::lock_guard lock(mu_);
      sending_.clear();
      if (!queue_.empty() && !error_) {
        std::swap(sending_, queue_);
      } else {
        queue_.clear();
        flushing_ = false;
        wake.swap(waiters_);
        result = error_;
      }
    }
    if (sending_.empty()) {
      for (auto& w : wake) w();
      co_return result;
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lock(mu_);
      error_ = SocketError("write", ec);
    }
  }
}

asio::awaitable<void> StreamBase::Shutdown() {
  co_await CloseWrite();
  Close();
}

void StreamBase::Close() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void StreamBase::Abort() { AbortiveClose(socket_); }

asio::awaitable<Error> StreamBase::ConnectTcp(const asio::ip::tcp::endpoint& peer) {
  if (!socket_.is_open()) {
    std::error_code open_ec;
    socket_.open(peer.protocol(), open_ec);
    if (open_ec) co_return DialError(peer, open_ec);
  }
  PrepareDialSocket(socket_);
  auto [ec] =
      co_await socket_.async_connect(peer, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return DialError(peer, ec);
  // A connection that met itself has its remote end as its local one. The
  // socket's actual remote end is compared, not peer: a peer of 0.0.0.0 or
  // :: is reached as loopback, where the two ends meet.
  if (IsSelfConnection(socket_)) {
    Close();
    co_return Error::Wrap("connected to itself (nothing listens on the port)",
                          DialError(peer, asio::error::connection_refused));
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  SetKeepAlive(socket_);
  co_return Error();
}

}  // namespace gavo::proxy::tls
