// The TLS client stream on OpenSSL 3. The SSL object works on two memory
// BIOs; the stream moves ciphertext between them and a non-blocking asio
// socket, so no io thread ever blocks inside OpenSSL.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "asio/experimental/as_tuple.hpp"
#include "asio/use_awaitable.hpp"
#include "tls/tls_internal.h"
#include "tls/tls_stream.h"

namespace gavo::proxy {
namespace {

using asio::ip::tcp;

// The reason of the oldest queued OpenSSL error, or fallback; empties the
// thread's error queue.
std::string TakeSslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  std::string text = fallback;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : ERR_error_string(code, nullptr);
  }
  ERR_clear_error();
  return text;
}

// One per relay: configured completely before the relay starts, then only
// read, by the pairs of every io thread at once (SSL_new and the chain checks
// take it concurrently; with the session cache off nothing in it changes).
class OpenSslConfig : public TlsClientConfig {
 public:
  OpenSslConfig(SSL_CTX* ctx, const std::string& server_name)
      : ctx_(ctx), name_check_(tls::ClassifyServerName(server_name)) {}
  ~OpenSslConfig() override { SSL_CTX_free(ctx_); }

  SSL_CTX* ctx() const { return ctx_; }
  const tls::NameCheck& name_check() const { return name_check_; }

 private:
  SSL_CTX* ctx_;
  tls::NameCheck name_check_;
};

Error VerifyResultError(long result, const std::string& server_name, const asio::ip::address& ip) {
  std::string detail = X509_verify_cert_error_string(result);
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return tls::UnknownAuthorityError(detail);
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return tls::NameMismatchError(server_name);
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return tls::IpMismatchError(tls::IpText(ip));
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return tls::ExpiredError(detail);
    default:
      return tls::VerifyError(detail);
  }
}

// Where ciphertext from the socket lands before it goes into the SSL object.
// Small while reads are small (a handshake flight, short messages): a block
// of 64 KiB per connection would be mapped and unmapped for every handshake.
// Once a read fills it, it grows, so that a bulk transfer takes several full
// records per read.
class NetBuffer {
 public:
  static constexpr size_t kSmall = 16 * 1024;
  static constexpr size_t kLarge = 64 * 1024;

  asio::mutable_buffer Get() { return asio::buffer(buf_.get(), size_); }
  const char* data() const { return buf_.get(); }
  void Used(size_t n) {
    if (n == size_ && size_ < kLarge) {
      size_ = kLarge;
      buf_.reset(new char[size_]);
    }
  }

 private:
  size_t size_ = kSmall;
  std::unique_ptr<char[]> buf_{new char[kSmall]};
};

// A certificate name as text, most specific part first ("CN=a, O=b").
std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return text;
}

int64_t TimeMs(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

class OpenSslStream : public tls::StreamBase {
 public:
  OpenSslStream(asio::any_io_executor executor, std::shared_ptr<const OpenSslConfig> config)
      : StreamBase(std::move(executor)), config_(std::move(config)) {
    ssl_ = SSL_new(config_->ctx());
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // An empty input BIO means "wait for more", never end of stream: the end
    // of the TCP connection is handled by the stream itself.
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl_, rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
    SSL_set_connect_state(ssl_);
  }

  ~OpenSslStream() override { SSL_free(ssl_); }

  asio::awaitable<Error> Connect(tcp::endpoint peer) override {
    if (Error e = co_await ConnectTcp(peer)) co_return e;

    // The certificate must be valid for the configured name or address, or
    // else for the next hop's address; a check that cannot be set fails the
    // dial rather than leaving the certificate's name unchecked.
    const tls::NameCheck& name = config_->name_check();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    asio::ip::address checked_ip = name.kind == tls::NameCheck::kIp ? name.ip : peer.address();
    bool set = false;
    if (name.kind == tls::NameCheck::kDns) {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      set = SSL_set_tlsext_host_name(ssl_, name.text.c_str()) == 1 &&
            X509_VERIFY_PARAM_set1_host(param, name.text.data(), name.text.size()) == 1;
    } else if (name.kind != tls::NameCheck::kUnusable) {
      std::string ip = tls::IpBytes(checked_ip);
      set = X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(ip.data()),
                                      ip.size()) == 1;
    }
    ERR_clear_error();
    if (!set) {
      Close();
      co_return tls::UncheckableNameError();
    }

    for (;;) {
      int err = SSL_ERROR_NONE;
      Error failure;
      Error sent = co_await sender_.Send([&] {
        ERR_clear_error();
        int result = SSL_do_handshake(ssl_);
        err = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
          long verify = SSL_get_verify_result(ssl_);
          failure = verify != X509_V_OK ? VerifyResultError(verify, name.text, checked_ip)
                                        : tls::HandshakeError(TakeSslError("protocol error"));
        }
        // Also the alert that tells the peer why we gave up, when we did.
        // The flight that completes the handshake (TLS 1.3's Finished) stays
        // in the output BIO: the first Write, Read or CloseWrite takes it
        // along, so that it and the first application data leave in one
        // segment and the next hop wakes once for both.
        if (err != SSL_ERROR_NONE) DrainLocked();
        return Error();
      });
      if (failure) co_return failure;
      if (sent) co_return tls::HandshakeError(sent.Message());
      if (err == SSL_ERROR_NONE) break;
      auto [rec, n] = co_await socket_.async_read_some(
          net_in_.Get(), asio::experimental::as_tuple(asio::use_awaitable));
      if (rec == asio::error::eof) {
        co_return tls::HandshakeError("the next hop closed the connection");
      }
      if (rec) co_return tls::HandshakeError(tls::SocketError("read", rec).Message());
      std::lock_guard lock(mu_);
      BIO_write(rbio_, net_in_.data(), static_cast<int>(n));
      net_in_.Used(n);
    }
    co_return Error();
  }

  TlsPeerCertificate PeerCertificate() override {
    TlsPeerCertificate out;
    std::lock_guard lock(mu_);
    X509* leaf = SSL_get0_peer_certificate(ssl_);
    if (!leaf) return out;
    out.subject = NameText(X509_get_subject_name(leaf));
    out.issuer = NameText(X509_get_issuer_name(leaf));
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_DNS) {
        out.dns_names.emplace_back(
            reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
            ASN1_STRING_length(n->d.dNSName));
      } else if (n->type == GEN_IPADD) {
        out.ip_addresses.push_back(tls::IpEntryText(
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.iPAddress)),
                        ASN1_STRING_length(n->d.iPAddress))));
      }
    }
    GENERAL_NAMES_free(names);
    out.not_before_ms = TimeMs(X509_get0_notBefore(leaf));
    out.not_after_ms = TimeMs(X509_get0_notAfter(leaf));
    out.tls_version = SSL_get_version(ssl_);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_))
      out.cipher = SSL_CIPHER_standard_name(c);
    ERR_clear_error();
    return out;
  }

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return size_t{0};
    for (;;) {
      int n, err;
      bool backlog;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_ZERO_RETURN) co_return size_t{0};
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
          co_return Fail(Error::Msg("tls: " + TakeSslError("read failed")));
        }
        // Takes whatever else is already received, so that one socket read
        // can give one large write onward instead of one per record.
        while (n > 0 && static_cast<size_t>(n) < buf.size()) {
          int more = SSL_read(ssl_, static_cast<char*>(buf.data()) + n,
                              static_cast<int>(std::min<size_t>(buf.size() - n, 1 << 30)));
          if (more <= 0) break;  // seen again by the next call
          n += more;
        }
        ERR_clear_error();
        // Reading may have made records of our own (a key update answer, an
        // alert); they go out without holding up the reading.
        DrainLocked();
        backlog = sender_.SendInBackgroundLocked(shared_from_this());
      }
      if (backlog) co_await sender_.WaitIdle();
      if (n > 0) co_return static_cast<size_t>(n);
      auto [ec, m] = co_await socket_.async_read_some(
          net_in_.Get(), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        // OpenSSL would call either end unexpected; only the stream knows
        // whether the last record came whole. SSL_read has just taken all
        // there was: what it holds now is part of a record.
        std::lock_guard lock(mu_);
        if (SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0) {
          co_return Fail(Error::Msg(
              "tls: the next hop ended the connection inside a record, without close-notify"));
        }
        ended_without_close_notify_ = true;
        co_return size_t{0};
      }
      if (ec) co_return Fail(tls::SocketError("read", ec));
      std::lock_guard lock(mu_);
      BIO_write(rbio_, net_in_.data(), static_cast<int>(m));
      net_in_.Used(m);
    }
  }

  asio::awaitable<Error> Write(asio::const_buffer data) override {
    const char* p = static_cast<const char*>(data.data());
    size_t left = data.size();
    while (left > 0) {
      // Up to four full records per socket write.
      Error e = co_await sender_.Send([&] {
        if (write_closed_) return Error::Msg("tls: write after close-notify");
        ERR_clear_error();
        int n = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(left, 64 * 1024)));
        if (n <= 0) return Error::Msg("tls: " + TakeSslError("write failed"));
        DrainLocked();
        p += n;
        left -= static_cast<size_t>(n);
        return Error();
      });
      if (e) co_return e;
    }
    co_return Error();
  }

  asio::awaitable<Error> CloseWrite() override {
    co_return co_await sender_.Send([&] {
      if (write_closed_) return Error();
      write_closed_ = true;
      ERR_clear_error();
      SSL_shutdown(ssl_);  // queues close-notify; reading goes on
      ERR_clear_error();
      DrainLocked();
      return Error();
    });
  }

 private:
  // Moves what OpenSSL wrote into the send queue. REQUIRES: mu_ held.
  void DrainLocked() {
    std::string& queue = sender_.QueueLocked();
    while (size_t pending = BIO_ctrl_pending(wbio_)) {
      size_t old = queue.size();
      queue.resize(old + pending);
      int got = BIO_read(wbio_, queue.data() + old, static_cast<int>(pending));
      queue.resize(old + static_cast<size_t>(std::max(got, 0)));
      if (got <= 0) break;
    }
  }

  std::shared_ptr<const OpenSslConfig> config_;
  // Guarded by mu_: ssl_ and both BIOs.
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  // Only the reading side (or the handshake, before any reader) uses it.
  NetBuffer net_in_;
};

// In order of their cost for the client; P-521 stays for the servers that
// offer nothing else.
constexpr const char* kGroups = "X25519:P-256:P-384:P-521";

// The system trust store, loaded by the first relay that uses it and kept
// for the life of the process; nothing changes it afterwards, so the relays
// share it across threads.
Result<X509_STORE*> SystemStore() {
  static const Result<X509_STORE*> store = []() -> Result<X509_STORE*> {
    X509_STORE* s = X509_STORE_new();
    if (!s || X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      return Fail(Error::Msg("tls: " + TakeSslError("cannot load the system trust store")));
    }
    ERR_clear_error();
    return s;
  }();
  return store;
}

}  // namespace

Result<std::shared_ptr<const TlsClientConfig>> NewTlsClientConfig(const TlsSettings& settings) {
  std::vector<std::string> roots;
  if (!settings.root_ca_file.empty()) {
    auto loaded = tls::LoadRootCertificates(settings.root_ca_file);
    if (!loaded) return Fail(loaded.error());
    roots = std::move(*loaded);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Fail(Error::Msg("tls: " + TakeSslError("cannot create a TLS context")));
  auto config = std::make_shared<OpenSslConfig>(ctx, settings.server_name);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Every connection is a full handshake: nothing is cached or resumed.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // One key share, for the group that costs least to compute and that most
  // servers accept; a server that wants another asks for it (TLS 1.3) or
  // picks it from the list (TLS 1.2). The system's configuration may put a
  // dearer group first: a P-384 key share costs several times an X25519 one.
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return Fail(Error::Msg("tls: " + TakeSslError("cannot set the key exchange groups")));
  }
  if (roots.empty()) {
    Result<X509_STORE*> store = SystemStore();
    if (!store) return Fail(store.error());
    // Shared by every relay that trusts the system store: read once.
    SSL_CTX_set1_cert_store(ctx, *store);
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const std::string& der : roots) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (!cert) {
        return Fail(Error::Msg(settings.root_ca_file +
                               ": invalid certificate: " + TakeSslError("cannot decode")));
      }
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();
  }
  return std::shared_ptr<const TlsClientConfig>(std::move(config));
}

std::shared_ptr<TlsStream> NewTlsStream(asio::any_io_executor executor,
                                        std::shared_ptr<const TlsClientConfig> config) {
  return std::make_shared<OpenSslStream>(
      std::move(executor), std::static_pointer_cast<const OpenSslConfig>(std::move(config)));
}

}  // namespace gavo::proxy
