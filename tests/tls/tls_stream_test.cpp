#include "tls/tls_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "asio/co_spawn.hpp"
#include "asio/detached.hpp"
#include "asio/steady_timer.hpp"
#include "asio/use_awaitable.hpp"
#include "tests/proxy/testutil.h"
#include "tests/tls/next_hops.h"

namespace gavo::proxy {
namespace {

using asio::ip::tcp;
using gavo::testing::NextHops;
using gavo::testing::RunOnIo;
using namespace std::chrono_literals;

#ifdef _WIN32
// Wine's SChannel speaks TLS 1.2 at most.
constexpr const char* kBestVersion = "TLSv1.2";
constexpr const char* kWrongUsage = "tls: failed to verify certificate: not for this usage";
#else
constexpr const char* kBestVersion = "TLSv1.3";
constexpr const char* kWrongUsage =
    "tls: failed to verify certificate: unsuitable certificate purpose";
#endif

tcp::endpoint Hop(const std::string& name) {
  const char* ip = name.rfind("v6-", 0) == 0 ? "::1" : "127.0.0.1";
  return {asio::ip::make_address(ip), NextHops::Get().Port(name)};
}

std::shared_ptr<const TlsClientConfig> Config(const std::string& roots,
                                              const std::string& server_name = "") {
  auto config =
      NewTlsClientConfig({server_name, roots.empty() ? "" : NextHops::Get().CertFile(roots)});
  EXPECT_TRUE(config) << config.error().Message();
  return config ? *config : nullptr;
}

// Everything the stream delivers until its end; an error is appended as text.
asio::awaitable<std::string> ReadAll(TlsStream& stream) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await stream.Read(asio::buffer(buf));
    if (!n) {
      out += "<error: " + n.error().Message() + ">";
      break;
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  co_return out;
}

asio::awaitable<std::string> ReadLine(TlsStream& stream) {
  std::string out;
  char c;
  while (out.empty() || out.back() != '\n') {
    auto n = co_await stream.Read(asio::buffer(&c, 1));
    if (!n || *n == 0) break;
    out += c;
  }
  co_return out;
}

TEST(TlsStreamTest, CertificateChecks) {
  struct Case {
    const char* what;
    const char* hop;
    const char* roots;
    std::string server_name;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"own root", "ip", "ca1.pem", "", nullptr},
      {"own root, TLS 1.2 next hop", "ip12", "ca1.pem", "", nullptr},
      {"second root of a bundle", "ca2", "bundle.pem", "", nullptr},
      {"server name", "dns", "ca1.pem", "next-hop.test", nullptr},
      {"intermediate sent by the next hop", "chain", "ca1.pem", "", nullptr},
      {"IPv6 address", "v6-ip", "ca1.pem", "", nullptr},
      {"wrong root", "ca2", "ca1.pem", "", "certificate signed by unknown authority"},
      {"system store without the test root", "ip", "", "",
       "certificate signed by unknown authority"},
      {"name-only certificate addressed by IP", "dns", "ca1.pem", "",
       "certificate is not valid for IP address 127.0.0.1"},
      {"other IP address", "ip2", "ca1.pem", "",
       "certificate is not valid for IP address 127.0.0.1"},
      {"other IPv6 address", "v6-ip2", "ca1.pem", "",
       "certificate is not valid for IP address ::1"},
      {"other server name", "ip", "ca1.pem", "other.test",
       "certificate is not valid for name other.test"},
      {"self-signed", "self", "ca1.pem", "", "certificate signed by unknown authority"},
      {"expired", "expired", "ca1.pem", "", "certificate has expired"},
      {"key for client authentication only", "clientauth", "ca1.pem", "", kWrongUsage},
      {"intermediate missing", "nochain", "ca1.pem", "", "certificate signed by unknown authority"},
      // An address given as the name is checked against the IP entries only.
      {"IPv4 literal as name", "ip", "ca1.pem", "127.0.0.1", nullptr},
      {"IPv6 literal as name", "v6-ip", "ca1.pem", "::1", nullptr},
      {"IPv4 literal, other address", "ip", "ca1.pem", "127.0.0.2",
       "certificate is not valid for IP address 127.0.0.2"},
      {"IPv6 literal, other address", "v6-ip2", "ca1.pem", "::1",
       "certificate is not valid for IP address ::1"},
      {"IPv4 literal only in the common name", "cnip", "ca1.pem", "127.0.0.1",
       "certificate is not valid for IP address 127.0.0.1"},
      // A name that cannot be checked fails the dial instead of checking nothing.
      {"name holding NUL", "ip", "ca1.pem", std::string("other.test\0", 11),
       "tls: the server name cannot be checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = Config(c.roots, c.server_name);
    ASSERT_TRUE(config);
    RunOnIo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto stream = NewTlsStream(ex, config);
      Error err = co_await stream->Connect(Hop(c.hop));
      if (c.error) {
        EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
        co_return;
      }
      EXPECT_FALSE(err) << err.Message();
      if (err) co_return;
      EXPECT_FALSE(co_await stream->Write(asio::buffer(std::string_view("ping"))));
      EXPECT_FALSE(co_await stream->CloseWrite());
      EXPECT_EQ(co_await ReadAll(*stream), "ping[close-notify]");
      co_await stream->Shutdown();
    });
  }
}

TEST(TlsStreamTest, PeerCertificateDescribesLeafAndSession) {
  struct Case {
    const char* hop;
    const char* server_name;
    const char* subject;
    std::vector<std::string> dns, ips;
    const char* version;
  };
  const Case cases[] = {
      {"ip", "", "CN=ip", {}, {"127.0.0.1", "::1"}, kBestVersion},
      {"ip12", "", "CN=ip", {}, {"127.0.0.1", "::1"}, "TLSv1.2"},
      {"dns", "next-hop.test", "CN=dns", {"next-hop.test"}, {}, kBestVersion},
      // Signed by the intermediate, which the next hop sends along.
      {"chain", "", "CN=leafi", {}, {"127.0.0.1"}, kBestVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hop);
    auto config = Config("ca1.pem", c.server_name);
    ASSERT_TRUE(config);
    RunOnIo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto stream = NewTlsStream(ex, config);
      EXPECT_EQ(stream->PeerCertificate().not_after_ms, 0);  // no handshake yet
      Error err = co_await stream->Connect(Hop(c.hop));
      EXPECT_FALSE(err) << err.Message();
      if (err) co_return;
      const TlsPeerCertificate cert = stream->PeerCertificate();
      EXPECT_EQ(cert.subject, c.subject);
      EXPECT_EQ(cert.issuer, std::string(c.hop) == "chain" ? "CN=Gavo Test Intermediate"
                                                           : "CN=Gavo Test Root 1");
      EXPECT_EQ(cert.dns_names, c.dns);
      EXPECT_EQ(cert.ip_addresses, c.ips);
      // Made for 825 days, to the second.
      EXPECT_EQ(cert.not_after_ms - cert.not_before_ms, 825LL * 86400000);
      EXPECT_EQ(cert.not_before_ms % 1000, 0);
      EXPECT_EQ(cert.tls_version, c.version);
      EXPECT_EQ(cert.cipher.rfind("TLS_", 0), 0u) << cert.cipher;
      co_await stream->Shutdown();
    });
  }
}

TEST(TlsStreamTest, ServerNameOnlyWhenConfigured) {
  struct Case {
    const char* hop;
    const char* server_name;
    std::string line;
  };
  const Case cases[] = {
      {"ip-info", "", std::string(kBestVersion) + " -\n"},
      {"ip12-info", "", "TLSv1.2 -\n"},
      {"dns-info", "next-hop.test", std::string(kBestVersion) + " next-hop.test\n"},
      // An address is no server name: nothing is sent.
      {"ip-info", "127.0.0.1", std::string(kBestVersion) + " -\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hop) + " " + c.server_name);
    auto config = Config("ca1.pem", c.server_name);
    RunOnIo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto stream = NewTlsStream(ex, config);
      Error err = co_await stream->Connect(Hop(c.hop));
      EXPECT_FALSE(err) << err.Message();
      if (err) co_return;
      EXPECT_EQ(co_await ReadLine(*stream), c.line);
      stream->Close();
    });
  }
}

// A next hop that accepts one key-share group only, other than the first one
// offered: TLS 1.3 answers with a HelloRetryRequest, TLS 1.2 picks from the
// offered groups; either way the connection works.
TEST(TlsStreamTest, NextHopWithOneGroup) {
  auto config = Config("ca1.pem");
  for (const char* hop : {"ip-p384", "ip12-p384", "ip-p256", "ip12-p256"}) {
    SCOPED_TRACE(hop);
    RunOnIo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto stream = NewTlsStream(ex, config);
      Error err = co_await stream->Connect(Hop(hop));
      EXPECT_FALSE(err) << err.Message();
      if (err) co_return;
      EXPECT_FALSE(co_await stream->Write(asio::buffer(std::string_view("ping"))));
      EXPECT_FALSE(co_await stream->CloseWrite());
      EXPECT_EQ(co_await ReadAll(*stream), "ping[close-notify]");
      co_await stream->Shutdown();
    });
  }
}

#ifndef _WIN32
// The one key share sent is the cheapest group to compute, which most
// servers accept; the others follow in order of their cost, whatever the
// system's TLS configuration prefers.
TEST(TlsStreamTest, KeyShareGroupsCheapestFirst) {
  for (const std::string roots : {"ca1.pem", ""}) {
    SCOPED_TRACE(roots);
    auto config = Config(roots);
    NextHops::Get().ClearEvents();
    RunOnIo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto stream = NewTlsStream(ex, config);
      EXPECT_TRUE(co_await stream->Connect(Hop("hello")));
    });
    EXPECT_TRUE(NextHops::Get().WaitEvent(
        "hello groups x25519,secp256r1,secp384r1,secp521r1 share x25519", 10s));
  }
}
#endif

class TlsVersionTest : public ::testing::TestWithParam<std::string> {};

// Close-notify ends only our sending direction: the next hop sees it after
// the last byte and its answer still arrives over the same connection.
TEST_P(TlsVersionTest, CloseWriteKeepsReading) {
  const std::string hop = GetParam();
  auto config = Config("ca1.pem");
  NextHops::Get().ClearEvents();
  RunOnIo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto stream = NewTlsStream(ex, config);
    Error err = co_await stream->Connect(Hop(hop));
    EXPECT_FALSE(err) << err.Message();
    if (err) co_return;
    std::string data(1 << 20, 'x');
    EXPECT_FALSE(co_await stream->Write(asio::buffer(data)));
    EXPECT_FALSE(co_await stream->CloseWrite());
    EXPECT_TRUE(co_await stream->Write(asio::buffer(data)))
        << "a write after close-notify must fail";
    EXPECT_EQ(co_await ReadAll(*stream), data + "[close-notify]");
    co_await stream->Shutdown();
  });
  EXPECT_TRUE(NextHops::Get().WaitEvent(hop + " close-notify", 10s));
}

// The next hop's close-notify ends the stream; Shutdown then answers it and
// closes the TCP connection.
TEST_P(TlsVersionTest, PeerCloseNotifyEndsStream) {
  const std::string hop = GetParam() + "-close";
  auto config = Config("ca1.pem");
  NextHops::Get().ClearEvents();
  RunOnIo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto stream = NewTlsStream(ex, config);
    Error err = co_await stream->Connect(Hop(hop));
    EXPECT_FALSE(err) << err.Message();
    if (err) co_return;
    EXPECT_EQ(co_await ReadAll(*stream), "bye");
    EXPECT_FALSE(stream->EndedWithoutCloseNotify());
    co_await stream->Shutdown();
  });
  EXPECT_TRUE(NextHops::Get().WaitEvent(hop + " got-close-notify", 10s));
  EXPECT_TRUE(NextHops::Get().WaitEvent(hop + " tcp-closed", 10s));
}

// Reading and writing at once, on two threads, through one connection: the
// connection state must be shared safely and the records stay in order.
TEST_P(TlsVersionTest, BulkBothDirectionsAtOnce) {
  const std::string hop = GetParam();
  constexpr size_t kTotal = 64 << 20;
  auto pattern = [](size_t i) { return static_cast<char>((i * 7 + i / 4093) & 0xff); };
  auto config = Config("ca1.pem");
  double seconds = 0;
  RunOnIo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::shared_ptr<TlsStream> stream = NewTlsStream(ex, config);
    Error err = co_await stream->Connect(Hop(hop));
    EXPECT_FALSE(err) << err.Message();
    if (err) co_return;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        ex,
        [stream, pattern]() -> asio::awaitable<void> {
          std::vector<char> chunk(200 * 1024 + 17);
          for (size_t sent = 0; sent < kTotal;) {
            size_t n = std::min(chunk.size(), kTotal - sent);
            for (size_t i = 0; i < n; ++i) chunk[i] = pattern(sent + i);
            if (Error e = co_await stream->Write(asio::buffer(chunk.data(), n))) {
              ADD_FAILURE() << e.Message();
              co_return;
            }
            sent += n;
          }
          co_await stream->CloseWrite();
        },
        asio::detached);
    std::vector<char> buf(96 * 1024);
    size_t got = 0;
    size_t mismatches = 0;
    std::string tail;
    for (;;) {
      auto n = co_await stream->Read(asio::buffer(buf));
      if (!n || *n == 0) {
        EXPECT_TRUE(n) << n.error().Message();
        break;
      }
      for (size_t i = 0; i < *n; ++i, ++got) {
        if (got < kTotal) {
          mismatches += buf[i] != pattern(got);
        } else {
          tail += buf[i];
        }
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got, kTotal + tail.size());
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(tail, "[close-notify]");
    co_await stream->Shutdown();
  });
  std::printf("echo of 64 MiB through %s: %.2f s, %.0f MiB/s each way\n", hop.c_str(), seconds,
              64 / seconds);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Values(std::string("ip"), std::string("ip12")));

TEST(TlsStreamTest, BadNextHops) {
  auto config = Config("ca1.pem");
  // A port where nothing listens: taken from a socket that is closed again.
  uint16_t closed_port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    const char* what;
    tcp::endpoint peer;
    const char* error;
  };
  const Case cases[] = {
      // The system's own text, which differs between systems.
      {"nothing listens", {asio::ip::make_address("127.0.0.1"), closed_port}, ""},
      {"plain TCP", Hop("plain"), "tls: handshake failed"},
      {"reset in the handshake", Hop("reset"), "tls: handshake failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOnIo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto stream = NewTlsStream(ex, config);
      Error err = co_await stream->Connect(c.peer);
      EXPECT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    });
  }
}

// A next hop that stops in the middle of a handshake record holds Connect
// until the stream is closed.
TEST(TlsStreamTest, CloseEndsStalledHandshake) {
  auto config = Config("ca1.pem");
  NextHops::Get().ClearEvents();
  RunOnIo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::shared_ptr<TlsStream> stream = NewTlsStream(ex, config);
    // The dial runs on another pool thread than this check: its outcome is
    // handed over atomically (0 pending, 1 success, 2 failure).
    auto result = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(
        ex,
        [stream, result]() -> asio::awaitable<void> {
          Error err = co_await stream->Connect(Hop("stall"));
          result->store(err ? 2 : 1);
        },
        asio::detached);
    asio::steady_timer timer(ex);
    for (int i = 0; i < 1000 && !NextHops::Get().WaitEvent("stall stalled", 0ms); ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(result->load(), 0) << "Connect returned while the next hop stalled";
    stream->Close();
    for (int i = 0; i < 1000 && result->load() == 0; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(result->load(), 2);
  });
  EXPECT_TRUE(NextHops::Get().WaitEvent("stall client-gone", 10s));
}

// How the next hop's TCP connection may end without close-notify. An orderly
// TCP end between records is the end of the stream, as many servers end their
// answers, and the stream says how it ended; an end inside a record, or a
// reset, cuts the answer short and is an error.
TEST(TlsStreamTest, TcpEndWithoutCloseNotify) {
  auto config = Config("ca1.pem");
  for (const char* hop : {"fin-after", "cut-record", "reset-after"}) {
    SCOPED_TRACE(hop);
    const bool clean = std::string(hop) == "fin-after";
    RunOnIo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto stream = NewTlsStream(ex, config);
      Error err = co_await stream->Connect(Hop(hop));
      if (err && std::string(hop) == "reset-after" && testing::RunningUnderWine()) {
        // Wine (as Windows) drops what a socket has not read yet when a reset
        // arrives, and this next hop resets right behind its last handshake
        // flight: under load the reset can overtake the handshake's end.
        EXPECT_EQ(err.Message().rfind("tls: handshake failed: ", 0), 0u) << err.Message();
        co_return;
      }
      EXPECT_FALSE(err) << err.Message();
      if (err) co_return;
      std::string got = co_await ReadAll(*stream);
      if (std::string(hop) == "reset-after" && testing::RunningUnderWine() &&
          got.find("<error: ") == std::string::npos) {
        // Wine limit: a socket reset by its peer while it still holds unread
        // bytes can read as an orderly end; the stream cannot tell it.
        EXPECT_EQ(got, std::string(got.size(), 'r'));
        EXPECT_TRUE(stream->EndedWithoutCloseNotify());
      } else if (clean) {
        EXPECT_EQ(got, std::string(100, 'r'));
        EXPECT_TRUE(stream->EndedWithoutCloseNotify());
      } else {
        // A reset may take with it what had not been read yet.
        size_t end = got.find("<error: ");
        EXPECT_NE(end, std::string::npos) << got;
        EXPECT_EQ(got.substr(0, end), std::string(end == std::string::npos ? 0 : end, 'r'));
        if (std::string(hop) == "cut-record") {
          EXPECT_EQ(end, 100u);
        }
      }
      stream->Close();
    });
  }
}

// A connect to a port without a listener inside the ephemeral range can be
// given that same port as its local one and "succeed" as a simultaneous open
// with itself. The dial must be refused then. Connecting again and again to
// one port walks the local ports until that happens.
TEST(TlsStreamTest, ConnectionToItselfIsRefused) {
#ifdef _WIN32
  // Under Wine each refused connect is slow enough that walking the port
  // range takes minutes; the check is shared code, tested on Linux.
  GTEST_SKIP() << "too slow under Wine";
#endif
  int low = 32768, high = 60999;
  std::ifstream(gavo::testing::NativePath("/proc/sys/net/ipv4/ip_local_port_range")) >> low >> high;
  uint16_t port = 0;
  {
    asio::io_context io;
    for (int p = (low + high) / 2 & ~1; p < high && port == 0; p += 2) {
      tcp::socket probe(io);
      std::error_code ec;
      probe.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(p)}, ec);
      if (ec == asio::error::connection_refused) port = static_cast<uint16_t>(p);
    }
  }
  ASSERT_NE(port, 0);
  auto config = Config("ca1.pem");
  bool met_itself = false;
  RunOnIo(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
        std::string refused;
        auto deadline = std::chrono::steady_clock::now() + 100s;
        for (int i = 0; i < 4 * (high - low) && std::chrono::steady_clock::now() < deadline; ++i) {
          auto stream = NewTlsStream(ex, config);
          std::string text = (co_await stream->Connect(target)).Message();
          if (refused.empty()) refused = text;
          if (text == refused) continue;
          met_itself = true;
          EXPECT_NE(text.find("connected to itself"), std::string::npos) << text;
          EXPECT_NE(text.find(refused), std::string::npos) << text;
          break;
        }
      },
      120s);
  if (!met_itself) GTEST_SKIP() << "the system never handed out port " << port << " as local port";
}

// The same with the range narrowed to the one port, in a network namespace of
// the test's own: also a next hop of 0.0.0.0 or ::, dialled as loopback,
// whose socket meets itself at an address other than the hop's.
TEST(TlsStreamTest, ConnectionToItselfIsRefusedForEveryHopForm) {
  if (!proxy::testing::InOwnNetworkNamespace()) {
    return proxy::testing::RunInOwnNetworkNamespace();
  }
  auto config = Config("");
  for (const char* hop : {"127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(hop);
    uint16_t port = 0;
    {
      asio::io_context io;
      tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
      port = probe.local_endpoint().port();
    }
    proxy::testing::OnlyEphemeralPort only(port);
    ASSERT_TRUE(only.Active());
    std::string text;
    RunOnIo(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto stream = NewTlsStream(ex, config);
          text = (co_await stream->Connect({asio::ip::make_address(hop), port})).Message();
          stream->Close();
        },
        10s);
    EXPECT_NE(text.find("connected to itself"), std::string::npos) << text;
  }
}

TEST(TlsStreamTest, RootFileErrorsNameTheFile) {
  const std::string dir = gavo::testing::NativePath(GAVO_TLS_TEST_DIR);
  const std::string missing = dir + "/no-such-roots.pem";
  const std::string empty = dir + "/empty-roots.pem";
  const std::string broken = dir + "/broken-roots.pem";
  std::ofstream(empty, std::ios::trunc).close();
  std::ofstream(broken, std::ios::trunc)
      << "-----BEGIN CERTIFICATE-----\n!!notbase64!!\n-----END CERTIFICATE-----\n";
  for (const std::string& file : {missing, empty, broken}) {
    SCOPED_TRACE(file);
    auto config = NewTlsClientConfig({"", file});
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().Message().find(file), std::string::npos) << config.error().Message();
  }
  EXPECT_EQ(NewTlsClientConfig({"", missing}).error().Message().rfind("open " + missing, 0), 0u);
}

}  // namespace
}  // namespace gavo::proxy
