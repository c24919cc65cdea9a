#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "asio/experimental/as_tuple.hpp"
#include "asio/use_awaitable.hpp"
#include "asio/write.hpp"
#include "base/text.h"
#include "zum/proxy/addr.h"
#include "zum/proxy/tls_internal.h"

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
  std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(Error::Msg("open " + path + ": cannot read the file"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error::Msg("open " + path + ": read error"));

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

namespace {
std::atomic<size_t> high_water{0};
}  // namespace

size_t CipherSender::HighWater() { return high_water.load(); }
void CipherSender::ResetHighWater() { high_water.store(0); }

bool CipherSender::ClaimLocked() {
  size_t seen = high_water.load(std::memory_order_relaxed);
  while (queue_.size() > seen && !high_water.compare_exchange_weak(seen, queue_.size())) {
  }
  if (flushing_ || queue_.empty() || error_) return false;
  flushing_ = true;
  return true;
}

asio::awaitable<Error> CipherSender::Flush(std::mutex& mu) {
  for (;;) {
    {
      std::lock_guard lock(mu);
      sending_.clear();
      if (queue_.empty()) {
        flushing_ = false;
        co_return error_;
      }
      std::swap(sending_, queue_);
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lock(mu);
      error_ = SocketError("write", ec);
      queue_.clear();
      flushing_ = false;
      co_return error_;
    }
  }
}

}  // namespace gavo::proxy::tls
