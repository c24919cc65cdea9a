// What a TLS handshake showed of the next hop, apart from the stream so that
// reports can hold it without the network headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gavo::proxy {

// The next hop's leaf certificate and the session agreed on. Empty before a
// successful handshake.
struct TlsPeerCertificate {
  std::string subject, issuer;            // "CN=..., O=...", most specific part first
  std::vector<std::string> dns_names;     // the alternative names
  std::vector<std::string> ip_addresses;  // the alternative IP entries, as text
  int64_t not_before_ms = 0;              // milliseconds since the Unix epoch
  int64_t not_after_ms = 0;
  std::string tls_version;  // "TLSv1.2", "TLSv1.3"
  std::string cipher;       // the suite's registered name (TLS_..._WITH_...)
};

}  // namespace gavo::proxy
