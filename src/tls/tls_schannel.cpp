// The TLS client stream on SChannel. The security context turns ciphertext
// into plaintext and back; an asio socket carries the ciphertext, so no io
// thread ever waits inside SSPI. The certificate is checked by hand with
// CryptoAPI, which lets a relay trust its own roots instead of the store.
// Every SSPI call goes through the function table of sspi_windows.h.

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "asio/associated_executor.hpp"
#include "asio/async_result.hpp"
#include "asio/experimental/as_tuple.hpp"
#include "asio/post.hpp"
#include "asio/use_awaitable.hpp"
#include "base/text.h"
#include "tls/sspi_windows.h"
#include "tls/tls_internal.h"
#include "tls/tls_stream.h"

// Policy flags that MinGW only declares in wininet.h.
#ifndef SECURITY_FLAG_IGNORE_UNKNOWN_CA
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#endif
#ifndef SECURITY_FLAG_IGNORE_CERT_CN_INVALID
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#endif

namespace gavo::proxy {

namespace schannel {
namespace {

std::atomic<const SecurityFunctionTableW*> sspi_for_test{nullptr};
std::atomic<ChainBuilder> chain_builder_for_test{nullptr};
std::atomic<int> empty_alert_for_test{-1};

const SecurityFunctionTableW& SystemSspi() {
  static const SecurityFunctionTableW* const table = [] {
    const SecurityFunctionTableW* system = InitSecurityInterfaceW();
    if (system) return system;
    // Never seen, but the linked functions serve as well as the table.
    static SecurityFunctionTableW linked{};
    linked.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
    linked.AcquireCredentialsHandleW = ::AcquireCredentialsHandleW;
    linked.FreeCredentialsHandle = ::FreeCredentialsHandle;
    linked.InitializeSecurityContextW = ::InitializeSecurityContextW;
    linked.DeleteSecurityContext = ::DeleteSecurityContext;
    linked.ApplyControlToken = ::ApplyControlToken;
    linked.QueryContextAttributesW = ::QueryContextAttributesW;
    linked.FreeContextBuffer = ::FreeContextBuffer;
    linked.EncryptMessage = ::EncryptMessage;
    linked.DecryptMessage = ::DecryptMessage;
    return static_cast<const SecurityFunctionTableW*>(&linked);
  }();
  return *table;
}

}  // namespace

const SecurityFunctionTableW& Sspi() {
  const SecurityFunctionTableW* table = sspi_for_test.load(std::memory_order_acquire);
  return table ? *table : SystemSspi();
}

ChainBuilder GetChainBuilder() {
  ChainBuilder builder = chain_builder_for_test.load(std::memory_order_acquire);
  return builder ? builder : &::CertGetCertificateChain;
}

void SetSspiForTest(const SecurityFunctionTableW* table) {
  sspi_for_test.store(table, std::memory_order_release);
}

void SetChainBuilderForTest(ChainBuilder builder) {
  chain_builder_for_test.store(builder, std::memory_order_release);
}

bool EmptyAlertIsCloseNotify() {
  const int forced = empty_alert_for_test.load(std::memory_order_acquire);
  if (forced >= 0) return forced != 0;
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

void SetEmptyAlertIsCloseNotifyForTest(int value) {
  empty_alert_for_test.store(value, std::memory_order_release);
}

}  // namespace schannel

namespace {

using asio::ip::tcp;
using schannel::Sspi;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

std::string StatusText(SECURITY_STATUS status) {
  return Sprintf("%s (0x%08lx)", Error::Windows(static_cast<uint32_t>(status)).Message().c_str(),
                 static_cast<unsigned long>(status));
}

// The trust errors of a chain in words.
std::string ChainStatusText(DWORD status) {
  static constexpr struct {
    DWORD bit;
    const char* text;
  } kBits[] = {
      {CERT_TRUST_IS_NOT_TIME_VALID, "outside its validity period"},
      {CERT_TRUST_IS_REVOKED, "revoked"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "bad signature"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "not for this usage"},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "untrusted root"},
      {CERT_TRUST_IS_CYCLIC, "cyclic chain"},
      {CERT_TRUST_INVALID_EXTENSION, "invalid extension"},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "invalid basic constraints"},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "invalid name constraints"},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "no chain to a root"},
  };
  std::string text;
  for (const auto& b : kBits) {
    if (status & b.bit) {
      if (!text.empty()) text += ", ";
      text += b.text;
      status &= ~b.bit;
    }
  }
  if (status) text += Sprintf("%schain status 0x%lx", text.empty() ? "" : ", ", status);
  return text;
}

class SchannelConfig : public TlsClientConfig {
 public:
  SchannelConfig(const std::string& server_name, std::vector<std::string> roots, HCERTSTORE store)
      : name_check_(tls::ClassifyServerName(server_name)),
        wide_name_(Utf8ToWide(server_name)),
        roots_(std::move(roots)),
        store_(store) {}
  ~SchannelConfig() override {
    if (store_) CertCloseStore(store_, 0);
  }

  const tls::NameCheck& name_check() const { return name_check_; }
  // The DNS name to send and check; null when there is none.
  wchar_t* dns_name() const {
    return name_check_.kind == tls::NameCheck::kDns ? const_cast<wchar_t*>(wide_name_.c_str())
                                                    : nullptr;
  }
  // Null when the system trust store applies.
  HCERTSTORE store() const { return store_; }
  bool IsConfiguredRoot(PCCERT_CONTEXT cert) const {
    for (const std::string& der : roots_) {
      if (der.size() == cert->cbCertEncoded &&
          std::memcmp(der.data(), cert->pbCertEncoded, der.size()) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  tls::NameCheck name_check_;
  std::wstring wide_name_;
  std::vector<std::string> roots_;
  HCERTSTORE store_;
};

// Whether the certificate names ip (4 or 16 bytes) among its alternative
// names. Checked here because Wine's SSL policy never matches an address.
bool CertificateHasIp(PCCERT_CONTEXT cert, const std::string& ip) {
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_ALTERNATE_NAME,
                           ext->Value.pbData, ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                           &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == ip.size() &&
            std::memcmp(e.IPAddress.pbData, ip.data(), ip.size()) == 0;
  }
  LocalFree(names);
  return found;
}

// A certificate name as text, most specific part first ("CN=a, O=b").
std::string NameText(const CERT_NAME_BLOB& name) {
  const DWORD kind = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  DWORD n = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), kind, nullptr, 0);
  if (n <= 1) return {};
  std::wstring text(n, L'\0');
  n = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), kind, text.data(), n);
  text.resize(n > 0 ? n - 1 : 0);
  return WideToUtf8(text);
}

int64_t FileTimeMs(const FILETIME& t) {
  const int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (ticks - 116444736000000000LL) / 10000;  // 100 ns steps since 1601
}

class SchannelStream : public tls::StreamBase {
 public:
  SchannelStream(asio::any_io_executor executor, std::shared_ptr<const SchannelConfig> config)
      : StreamBase(std::move(executor)), config_(std::move(config)), in_(64 * 1024) {}

  ~SchannelStream() override {
    if (have_ctx_) Sspi().DeleteSecurityContext(&ctx_);
    if (have_cred_) Sspi().FreeCredentialsHandle(&cred_);
  }

  asio::awaitable<Error> Connect(tcp::endpoint peer) override {
    if (Error e = co_await ConnectTcp(peer)) co_return e;
    if (config_->name_check().kind == tls::NameCheck::kUnusable) {
      Close();
      co_return tls::UncheckableNameError();
    }
    if (Error e = AcquireCredentials()) co_return e;
    if (Error e = co_await Handshake(true)) co_return e;
    {
      std::lock_guard lock(mu_);
      SECURITY_STATUS st = Sspi().QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
      if (st != SEC_E_OK) co_return tls::HandshakeError(StatusText(st));
      SecPkgContext_ConnectionInfo info{};
      st = Sspi().QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info);
      if (st == SEC_E_OK &&
          (info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
        co_return tls::HandshakeError("the next hop offers no TLS 1.2 or later");
      }
    }
    co_return VerifyPeer(peer.address());
  }

  TlsPeerCertificate PeerCertificate() override {
    TlsPeerCertificate out;
    std::lock_guard lock(mu_);
    if (!have_ctx_) return out;
    PCCERT_CONTEXT leaf = nullptr;
    if (Sspi().QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) == SEC_E_OK &&
        leaf) {
      const CERT_INFO& info = *leaf->pCertInfo;
      out.subject = NameText(info.Subject);
      out.issuer = NameText(info.Issuer);
      out.not_before_ms = FileTimeMs(info.NotBefore);
      out.not_after_ms = FileTimeMs(info.NotAfter);
      PCERT_EXTENSION ext =
          CertFindExtension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension);
      CERT_ALT_NAME_INFO* names = nullptr;
      DWORD size = 0;
      if (ext && CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_ALTERNATE_NAME,
                                     ext->Value.pbData, ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG,
                                     nullptr, &names, &size)) {
        for (DWORD i = 0; i < names->cAltEntry; ++i) {
          const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
          if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
            out.dns_names.push_back(WideToUtf8(e.pwszDNSName));
          } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
            out.ip_addresses.push_back(tls::IpEntryText(std::string(
                reinterpret_cast<const char*>(e.IPAddress.pbData), e.IPAddress.cbData)));
          }
        }
        LocalFree(names);
      }
      CertFreeCertificateContext(leaf);
    }
    SecPkgContext_ConnectionInfo conn{};
    if (Sspi().QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &conn) == SEC_E_OK) {
      static constexpr struct {
        DWORD bits;
        const char* name;
      } kVersions[] = {{SP_PROT_TLS1_3_CLIENT, "TLSv1.3"},
                       {SP_PROT_TLS1_2_CLIENT, "TLSv1.2"},
                       {SP_PROT_TLS1_1_CLIENT, "TLSv1.1"},
                       {SP_PROT_TLS1_CLIENT, "TLSv1"}};
      for (const auto& v : kVersions) {
        if (conn.dwProtocol & v.bits) {
          out.tls_version = v.name;
          break;
        }
      }
      if (out.tls_version.empty()) out.tls_version = Sprintf("protocol 0x%lx", conn.dwProtocol);
    }
    SecPkgContext_CipherInfo cipher{};
    cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    if (Sspi().QueryContextAttributesW(&ctx_, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK &&
        cipher.szCipherSuite[0] != 0) {
      out.cipher = WideToUtf8(cipher.szCipherSuite);
    } else if (conn.aiCipher != 0) {
      // Systems without the suite's name give its parts.
      out.cipher = Sprintf("cipher 0x%x (%lu bits), hash 0x%x, exchange 0x%x", conn.aiCipher,
                           conn.dwCipherStrength, conn.aiHash, conn.aiExch);
    }
    return out;
  }

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return size_t{0};
    // Decrypts as many received records as fit, so that one socket read can
    // give one large write onward instead of one per record.
    char* out = static_cast<char*>(buf.data());
    size_t got = 0;
    bool need_more = in_len_ == 0;
    for (;;) {
      if (plain_pos_ < plain_.size()) {
        size_t n = std::min(buf.size() - got, plain_.size() - plain_pos_);
        std::memcpy(out + got, plain_.data() + plain_pos_, n);
        plain_pos_ += n;
        got += n;
        if (got == buf.size()) co_return got;
      }
      if (read_ended_) co_return got;
      // A failure met after plaintext came: the plaintext goes first.
      if (read_failed_) {
        if (got > 0) co_return got;
        co_return Fail(read_failed_);
      }
      if (!need_more) {
        SECURITY_STATUS st;
        {
          std::lock_guard lock(mu_);
          // The record's content type, before decryption overwrites it.
          const unsigned char type = static_cast<unsigned char>(in_[0]);
          SecBuffer b[4] = {{static_cast<ULONG>(in_len_), SECBUFFER_DATA, in_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
          SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
          st = Sspi().DecryptMessage(&ctx_, &desc, 0, nullptr);
          // From here until the handshake it starts has ended, no writer
          // may make a record (see Write).
          if (st == SEC_I_RENEGOTIATE) renegotiating_ = true;
          if (st == SEC_E_OK || st == SEC_I_CONTEXT_EXPIRED || st == SEC_I_RENEGOTIATE) {
            plain_.clear();
            plain_pos_ = 0;
            size_t extra = 0;
            for (const SecBuffer& x : b) {
              if (x.BufferType == SECBUFFER_DATA) {
                plain_.append(static_cast<const char*>(x.pvBuffer), x.cbBuffer);
              }
              if (x.BufferType == SECBUFFER_EXTRA) extra = x.cbBuffer;
            }
            std::memmove(in_.data(), in_.data() + in_len_ - extra, extra);
            in_len_ = extra;
            // Windows reports the peer's close-notify as an expired context,
            // and an alert record (type 21) that decrypts to nothing is a
            // warning it has dealt with: reading goes on. Wine gives the
            // close-notify as such a record.
            if (st == SEC_I_CONTEXT_EXPIRED || (st == SEC_E_OK && plain_.empty() && type == 21 &&
                                                schannel::EmptyAlertIsCloseNotify())) {
              read_ended_ = true;
            }
          }
        }
        if (st == SEC_I_RENEGOTIATE) {
          // New handshake messages (a TLS 1.3 ticket or key update, or a
          // renegotiation); what the record held beyond them is still in in_.
          Error e = co_await Handshake(false);
          EndRenegotiation(e);
          read_failed_ = e;
          need_more = in_len_ == 0;
          continue;
        }
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
          if (got > 0) co_return got;
          need_more = true;
        } else if (st != SEC_E_OK && st != SEC_I_CONTEXT_EXPIRED) {
          read_failed_ = Error::Msg("tls: cannot decrypt: " + StatusText(st));
          continue;
        } else {
          need_more = in_len_ == 0;
          continue;
        }
      }
      if (got > 0) co_return got;
      if (Error e = co_await ReadMore()) {
        if (e.Message() == "EOF") {
          // Between records the TCP end ends the stream; what waits in in_
          // then is part of a record that was cut.
          if (in_len_ > 0) {
            co_return Fail(Error::Msg(
                "tls: the next hop ended the connection inside a record, without close-notify"));
          }
          ended_without_close_notify_ = true;
          read_ended_ = true;
          co_return size_t{0};
        }
        co_return Fail(e);
      }
      need_more = false;
    }
  }

  asio::awaitable<Error> Write(asio::const_buffer data) override {
    const char* p = static_cast<const char*>(data.data());
    size_t left = data.size();
    while (left > 0) {
      bool held = false;
      Error e = co_await sender_.Send([&] {
        if (write_closed_) return Error::Msg("tls: write after close-notify");
        if (broken_) return broken_;
        // A record made while a renegotiation is half done would break it:
        // the writer waits for its end, without taking more of the data.
        if (renegotiating_) {
          held = true;
          return Error();
        }
        std::string& queue = sender_.QueueLocked();
        // Up to four records per socket write.
        for (int records = 0; records < 4 && left > 0; ++records) {
          size_t n = std::min<size_t>(left, sizes_.cbMaximumMessage);
          size_t at = queue.size();
          queue.resize(at + sizes_.cbHeader + n + sizes_.cbTrailer);
          char* rec = queue.data() + at;
          std::memcpy(rec + sizes_.cbHeader, p, n);
          SecBuffer b[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, rec},
                            {static_cast<ULONG>(n), SECBUFFER_DATA, rec + sizes_.cbHeader},
                            {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, rec + sizes_.cbHeader + n},
                            {0, SECBUFFER_EMPTY, nullptr}};
          SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
          SECURITY_STATUS st = Sspi().EncryptMessage(&ctx_, 0, &desc, 0);
          if (st != SEC_E_OK) {
            queue.resize(at);
            return Error::Msg("tls: cannot encrypt: " + StatusText(st));
          }
          queue.resize(at + b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
          p += n;
          left -= n;
        }
        return Error();
      });
      if (e) co_return e;
      if (held) co_await WaitRenegotiated();
    }
    co_return Error();
  }

  asio::awaitable<Error> CloseWrite() override {
    for (;;) {
      bool held = false;
      Error e = co_await sender_.Send([&] {
        if (write_closed_ || !have_ctx_) {
          write_closed_ = true;
          return Error();
        }
        if (broken_) {
          write_closed_ = true;
          return broken_;
        }
        // The close-notify, like any record, waits for a renegotiation to end.
        if (renegotiating_) {
          held = true;
          return Error();
        }
        write_closed_ = true;
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer in{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc in_desc{SECBUFFER_VERSION, 1, &in};
        SECURITY_STATUS st = Sspi().ApplyControlToken(&ctx_, &in_desc);
        if (st != SEC_E_OK) return Error::Msg("tls: cannot close: " + StatusText(st));
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
        ULONG attrs = 0;
        st = Sspi().InitializeSecurityContextW(&cred_, &ctx_, nullptr, kContextFlags, 0, 0, nullptr,
                                               0, nullptr, &out_desc, &attrs, nullptr);
        if (out.pvBuffer) {
          sender_.QueueLocked().append(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
          Sspi().FreeContextBuffer(out.pvBuffer);
        }
        if (FAILED(st)) return Error::Msg("tls: cannot close: " + StatusText(st));
        return Error();
      });
      if (!held) co_return e;
      co_await WaitRenegotiated();
    }
  }

 private:
  Error AcquireCredentials() {
    TimeStamp expiry;
    // Fresh credentials per connection: SChannel's client session cache is
    // kept per credentials handle and target name, so a handle shared by a
    // relay's pairs would offer the last session again. Nothing turns that
    // off for a client's handle: SCH_DISABLE_RECONNECTS is for servers, and
    // SSL_SESSION_DISABLE_RECONNECTS (ApplyControlToken) reaches session-ID
    // reconnects only, not tickets, and older systems still put the cached
    // ID into the hello it is applied to. So nothing is resumed, and the
    // relay shares only what was loaded once: the roots and the name.
    // Verification is ours (manual validation).
    constexpr DWORD kFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS params{};
    params.grbitDisabledProtocols =
        static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
    SCH_CREDENTIALS creds{};
    creds.dwVersion = SCH_CREDENTIALS_VERSION;
    creds.dwFlags = kFlags;
    creds.cTlsParameters = 1;
    creds.pTlsParameters = &params;
    SECURITY_STATUS st = Sspi().AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &creds, nullptr,
        nullptr, &cred_, &expiry);
    if (st != SEC_E_OK) {
      // Windows before 10 1809 knows only the older structure.
      SCHANNEL_CRED old{};
      old.dwVersion = SCHANNEL_CRED_VERSION;
      old.dwFlags = kFlags;
      old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      st = Sspi().AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                            SECPKG_CRED_OUTBOUND, nullptr, &old, nullptr, nullptr,
                                            &cred_, &expiry);
    }
    if (st != SEC_E_OK) return tls::HandshakeError("no TLS credentials: " + StatusText(st));
    have_cred_ = true;
    return Error();
  }

  // Receives more ciphertext into in_; "EOF" when the TCP connection ended.
  asio::awaitable<Error> ReadMore() {
    if (in_len_ == in_.size()) {
      if (in_.size() >= (1u << 20)) co_return Error::Msg("tls: record too large");
      std::lock_guard lock(mu_);
      in_.resize(in_.size() * 2);
    }
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(in_.data() + in_len_, in_.size() - in_len_), kTuple);
    if (ec == asio::error::eof) co_return Error::Msg("EOF");
    if (ec) co_return tls::SocketError("read", ec);
    in_len_ += n;
    co_return Error();
  }

  // The handshake loop. With initial false it goes on from what
  // DecryptMessage left in in_ when it met handshake messages (a
  // renegotiation or a post-handshake message): its first call takes that
  // input as it is, even when it is empty, and never waits for the socket
  // first, since the next hop may be waiting for our answer.
  asio::awaitable<Error> Handshake(bool initial) {
    // No server name indication for an address, only for a DNS name.
    wchar_t* target = config_->dns_name();
    bool need_more = false;
    bool first = initial;
    bool asked_for_certificate = false;
    for (;;) {
      if (need_more) {
        if (Error e = co_await ReadMore()) {
          co_return tls::HandshakeError(e.Message() == "EOF" ? "the next hop closed the connection"
                                                             : e.Message());
        }
      }
      SECURITY_STATUS st = SEC_E_INTERNAL_ERROR;
      // One step of the handshake; its records join the send queue.
      // REQUIRES: mu_ held.
      auto step = [&] {
        SecBuffer in[2] = {{static_cast<ULONG>(in_len_), SECBUFFER_TOKEN, in_.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out};
        ULONG attrs = 0;
        if (first) {
          st = Sspi().InitializeSecurityContextW(&cred_, nullptr, target, kContextFlags, 0, 0,
                                                 nullptr, 0, &ctx_, &out_desc, &attrs, nullptr);
          if (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_OK) have_ctx_ = true;
        } else {
          st = Sspi().InitializeSecurityContextW(&cred_, &ctx_, target, kContextFlags, 0, 0,
                                                 &in_desc, 0, nullptr, &out_desc, &attrs, nullptr);
        }
        for (SecBuffer& o : out) {
          if (o.pvBuffer) {
            if (o.BufferType == SECBUFFER_TOKEN && o.cbBuffer > 0) {
              sender_.QueueLocked().append(static_cast<const char*>(o.pvBuffer), o.cbBuffer);
            }
            Sspi().FreeContextBuffer(o.pvBuffer);
          }
        }
        // An incomplete message consumed nothing, and a request for a
        // client certificate wants the same input once more.
        if (!first && st != SEC_E_INCOMPLETE_MESSAGE && st != SEC_I_INCOMPLETE_CREDENTIALS) {
          size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
          std::memmove(in_.data(), in_.data() + in_len_ - extra, extra);
          in_len_ = extra;
        }
        return Error();
      };
      if (initial) {
        // The first handshake runs before any reader or writer: it sends
        // its records itself.
        Error e = co_await sender_.Send(step);
        if (e && !FAILED(st)) co_return tls::HandshakeError(e.Message());
      } else {
        // Handshake messages met while reading (a TLS 1.3 key update or
        // ticket, a renegotiation): the answer goes out in the background.
        bool backlog;
        {
          std::lock_guard lock(mu_);
          step();
          backlog = sender_.SendInBackgroundLocked(shared_from_this());
        }
        if (backlog) co_await sender_.WaitIdle();
      }
      first = false;
      switch (st) {
        case SEC_E_OK:
          co_return Error();
        case SEC_I_CONTINUE_NEEDED:
          need_more = in_len_ == 0;
          break;
        case SEC_I_INCOMPLETE_CREDENTIALS:
          // The next hop asks for a client certificate and waits for our
          // answer. The relay has none: the same call again, at once and
          // with the same input, answers with none. Asked once more, the
          // next hop will not do without one.
          if (asked_for_certificate) {
            co_return tls::HandshakeError(
                "the next hop insists on a client certificate, and the relay has none");
          }
          asked_for_certificate = true;
          need_more = false;
          break;
        case SEC_E_INCOMPLETE_MESSAGE:
          need_more = true;
          break;
        default:
          co_return tls::HandshakeError(StatusText(st));
      }
    }
  }

  // Ends the hold on writers that a renegotiation started; after a failed one
  // they fail too. The record sizes may have changed with the new keys.
  void EndRenegotiation(Error failure) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      if (!failure) {
        SECURITY_STATUS st =
            Sspi().QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        if (st != SEC_E_OK) failure = tls::HandshakeError(StatusText(st));
      }
      if (failure && !broken_) broken_ = failure;
      renegotiating_ = false;
      wake.swap(renegotiation_waiters_);
    }
    for (auto& w : wake) w();
  }

  // Waits until no renegotiation is half done. REQUIRES: mu_ not held.
  asio::awaitable<void> WaitRenegotiated() {
    return tls::WaitWhile(mu_, renegotiating_, renegotiation_waiters_);
  }

  Error VerifyPeer(const asio::ip::address& ip) {
    PCCERT_CONTEXT leaf = nullptr;
    {
      std::lock_guard lock(mu_);
      SECURITY_STATUS st =
          Sspi().QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf);
      if (st != SEC_E_OK || !leaf) return tls::VerifyError("the next hop sent no certificate");
    }
    // The next hop's intermediates, and our own roots when configured, as
    // extra certificates for building the chain.
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (leaf->hCertStore) CertAddStoreToCollection(extra, leaf->hCertStore, 0, 0);
    if (config_->store()) CertAddStoreToCollection(extra, config_->store(), 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // The leaf must be granted for server authentication: one whose key
    // usage list names only other uses (client authentication, say) is no
    // next hop's, whatever names it holds. The chain then says "not valid
    // for usage", which fails the dial below.
    static char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // This runs on an io thread, so it must never wait on the network: the
    // chain is made of what is at hand (the next hop's certificates, our
    // roots, the local stores and what the system already cached), never
    // of intermediates fetched from their issuers' addresses. A next hop
    // must therefore send its intermediates. With roots of our own, the
    // system's automatic root update has nothing to add either.
    DWORD flags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    if (config_->store()) flags |= CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    Error result;
    if (!schannel::GetChainBuilder()(nullptr, leaf, nullptr, extra, &para, flags, nullptr,
                                     &chain)) {
      result =
          tls::VerifyError("cannot build the chain: " + Error::Windows(GetLastError()).Message());
    } else {
      result = CheckChain(chain, ip);
      CertFreeCertificateChain(chain);
    }
    CertCloseStore(extra, 0);
    CertFreeCertificateContext(leaf);
    return result;
  }

  Error CheckChain(PCCERT_CHAIN_CONTEXT chain, const asio::ip::address& ip) {
    // Revocation is not asked for, so its "unknown" bits say nothing.
    DWORD status = chain->TrustStatus.dwErrorStatus &
                   ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT leaf = simple->rgpElement[0]->pCertContext;
    const bool own_roots = config_->store() != nullptr;
    // With our own roots the system does not trust the root; that is the one
    // error we accept, and only for a root of our own.
    DWORD tolerated = own_roots ? CERT_TRUST_IS_UNTRUSTED_ROOT : 0;
    if ((status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) & ~tolerated) {
      return tls::UnknownAuthorityError(ChainStatusText(status));
    }
    if (own_roots && !config_->IsConfiguredRoot(root)) {
      return tls::UnknownAuthorityError("the chain does not end in a configured root");
    }
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
      return tls::ExpiredError(ChainStatusText(status));
    }
    if (status & ~tolerated) {
      return tls::VerifyError(ChainStatusText(status));
    }

    const tls::NameCheck& name = config_->name_check();
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = own_roots ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
    if (name.kind != tls::NameCheck::kDns) {
      ssl.fdwChecks |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;  // the IP is checked below
    } else {
      ssl.pwszServerName = config_->dns_name();
    }
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS policy_status{};
    policy_status.cbSize = sizeof policy_status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &policy_status)) {
      return tls::VerifyError("policy check failed: " + Error::Windows(GetLastError()).Message());
    }
    switch (static_cast<HRESULT>(policy_status.dwError)) {
      case S_OK:
        break;
      case CERT_E_CN_NO_MATCH:
        return tls::NameMismatchError(name.text);
      case CERT_E_EXPIRED:
        return tls::ExpiredError(StatusText(static_cast<SECURITY_STATUS>(policy_status.dwError)));
      case CERT_E_UNTRUSTEDROOT:
      case CERT_E_CHAINING:
        return tls::UnknownAuthorityError(
            StatusText(static_cast<SECURITY_STATUS>(policy_status.dwError)));
      default:
        return tls::VerifyError(StatusText(static_cast<SECURITY_STATUS>(policy_status.dwError)));
    }
    // An address, configured or the next hop's own, is matched against the
    // certificate's IP entries only.
    const asio::ip::address& want = name.kind == tls::NameCheck::kIp ? name.ip : ip;
    if (name.kind != tls::NameCheck::kDns && !CertificateHasIp(leaf, tls::IpBytes(want))) {
      return tls::IpMismatchError(tls::IpText(want));
    }
    return Error();
  }

  std::shared_ptr<const SchannelConfig> config_;
  // Every SSPI call on cred_ and ctx_ holds mu_: one security context used
  // from two threads at once fails now and then. Socket waits happen outside.
  CredHandle cred_{};
  CtxtHandle ctx_{};
  bool have_cred_ = false;
  bool have_ctx_ = false;
  SecPkgContext_StreamSizes sizes_{};
  // Set while a handshake that the next hop started during reading runs;
  // writers wait in renegotiation_waiters_ until it ends. broken_ is the
  // failure of such a handshake, which every later write gets.
  bool renegotiating_ = false;
  std::vector<std::function<void()>> renegotiation_waiters_;
  Error broken_;
  // The reading side's own state: ciphertext not yet decrypted, plaintext
  // not yet handed out, and whether the peer's close-notify came.
  std::vector<char> in_;
  size_t in_len_ = 0;
  std::string plain_;
  size_t plain_pos_ = 0;
  bool read_ended_ = false;
  // The failure that ended reading, given once the plaintext before it is.
  Error read_failed_;
};

}  // namespace

Result<std::shared_ptr<const TlsClientConfig>> NewTlsClientConfig(const TlsSettings& settings) {
  std::vector<std::string> roots;
  HCERTSTORE store = nullptr;
  if (!settings.root_ca_file.empty()) {
    auto loaded = tls::LoadRootCertificates(settings.root_ca_file);
    if (!loaded) return Fail(loaded.error());
    roots = std::move(*loaded);
    store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) return Fail(Error::Windows(GetLastError()));
    for (const std::string& der : roots) {
      if (!CertAddEncodedCertificateToStore(
              store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
              static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr)) {
        DWORD code = GetLastError();
        CertCloseStore(store, 0);
        return Fail(Error::Msg(settings.root_ca_file +
                               ": invalid certificate: " + Error::Windows(code).Message()));
      }
    }
  }
  return std::shared_ptr<const TlsClientConfig>(
      std::make_shared<SchannelConfig>(settings.server_name, std::move(roots), store));
}

std::shared_ptr<TlsStream> NewTlsStream(asio::any_io_executor executor,
                                        std::shared_ptr<const TlsClientConfig> config) {
  return std::make_shared<SchannelStream>(
      std::move(executor), std::static_pointer_cast<const SchannelConfig>(std::move(config)));
}

}  // namespace gavo::proxy
