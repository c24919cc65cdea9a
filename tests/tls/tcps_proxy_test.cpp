#include "zum/proxy/tcps_proxy.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/runtime.h"
#include "tests/proxy/testutil.h"
#include "tests/tls/next_hops.h"
#include "tls/tls_internal.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace gavo::proxy::testing {
namespace {

using gavo::testing::NextHops;

#ifdef __linux__
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

class TCPSProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NextHops::Get().ClearEvents();
    log_ = std::make_shared<LogCapture>();
    log::SetOutput(log_);
    log::SetFlags(0);
  }
  void TearDown() override {
    for (auto& r : relays_) r->Close();
    for (auto& f : runs_) f.wait_for(5s);
    log::SetOutput(nullptr);
    log::SetFlags(log::kStdFlags);
  }

  // A running relay from 127.0.0.1:0 to the named test next hop, trusting
  // the test root, or null after a failure: ASSERT it before use.
  std::shared_ptr<Proxy> Start(const std::string& hop, std::string header = "",
                               std::string server_name = "") {
    return StartTo(NextHops::Get().Port(hop), std::move(header), std::move(server_name));
  }
  std::shared_ptr<Proxy> StartTo(uint16_t port, std::string header = "",
                                 std::string server_name = "") {
    auto relay =
        NewTCPSProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", port),
                     std::make_shared<const std::string>(std::move(header)),
                     TlsSettings{std::move(server_name), NextHops::Get().CertFile("ca1.pem")});
    EXPECT_TRUE(relay.has_value()) << relay.error().Message();
    if (!relay) return nullptr;
    relays_.push_back(*relay);
    runs_.push_back(StartRun(*relay));
    return *relay;
  }

  std::string DialFailure(const std::string& hop) {
    return "Can't forward traffic to backend tcp/127.0.0.1:" +
           std::to_string(NextHops::Get().Port(hop)) + ": ";
  }

  Peer peer_;
  std::shared_ptr<LogCapture> log_;
  std::vector<std::shared_ptr<Proxy>> relays_;
  std::vector<std::shared_future<void>> runs_;
};

// The echoing next hop returns what it decrypted, so the client sees the
// header first; "[close-notify]" is its answer to the client's end, sent
// after that end arrived as a close-notify alert on the open connection.
TEST_F(TCPSProxyTest, HeaderFirstAndClientEndAsCloseNotify) {
  for (const char* hop : {"ip", "ip12"}) {
    for (std::string header : {std::string(), std::string("\x01\x02\0route", 8)}) {
      SCOPED_TRACE(std::string(hop) + " header " + std::to_string(header.size()));
      auto relay = Start(hop, header);
      ASSERT_TRUE(relay);
      ASSERT_TRUE(relay);
      tcp::socket client = peer_.Connect(TCPFrontend(relay));
      // Sent at once, probably while the handshake still runs.
      asio::write(client, asio::buffer("hello"s));
      client.shutdown(tcp::socket::shutdown_send);
      auto got = peer_.ReadToEnd(client, 10s);
      EXPECT_FALSE(got.timed_out);
      EXPECT_EQ(got.ec, asio::error::eof);
      EXPECT_EQ(got.data, header + "hello[close-notify]");
      EXPECT_TRUE(NextHops::Get().WaitEvent(std::string(hop) + " close-notify", 10s));
      // The relay's counters: payload only, the route header is the next
      // hop's echo here and counts on the way back.
      const EndpointStats& stats = relay->Stats();
      EXPECT_TRUE(WaitFor([&] { return stats.open.load() == 0; }, 10s));
      EXPECT_EQ(stats.accepted.load(), 1u);
      EXPECT_EQ(stats.bytesToNextHop.load(), 5u);
      EXPECT_EQ(stats.bytesToClients.load(), header.size() + 5 + 14);
      EXPECT_EQ(stats.dialFailures.load(), 0u);
    }
  }
  EXPECT_TRUE(log_->Matching("Can't").empty());
}

TEST_F(TCPSProxyTest, NextHopCertificateExpiryIsKept) {
  auto relay = Start("soon", "");
  ASSERT_TRUE(relay);
  const EndpointStats& stats = relay->Stats();
  EXPECT_EQ(stats.tlsCertificateNotAfterMs.load(), 0);
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  client.shutdown(tcp::socket::shutdown_send);
  auto got = peer_.ReadToEnd(client, 10s);
  EXPECT_EQ(got.data, "[close-notify]");
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Made for ten days when the next hops started, a moment ago.
  constexpr int64_t kDay = 86400000;
  EXPECT_GT(stats.tlsCertificateNotAfterMs.load(), now_ms + 9 * kDay);
  EXPECT_LE(stats.tlsCertificateNotAfterMs.load(), now_ms + 10 * kDay + 60000);
}

TEST_F(TCPSProxyTest, ServerNameIsSentAndChecked) {
  auto relay = Start("dns-info", "", "next-hop.test");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay);
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  auto line = peer_.ReadN(client, 22, 10s);  // "TLSv1.x next-hop.test\n"
  EXPECT_NE(line.data.find("next-hop.test"), std::string::npos) << line.data;
  // Without the name the same next hop is checked for its IP address and fails.
  auto by_ip = Start("dns-info");
  ASSERT_TRUE(by_ip);
  tcp::socket second = peer_.Connect(TCPFrontend(by_ip));
  auto none = peer_.ReadToEnd(second, 10s);
  EXPECT_EQ(none.data, "");
  EXPECT_TRUE(WaitFor([&] { return log_->Matching("Can't").size() == 1; }, 10s));
}

// Every pair's handshake is a full one, though the next hop hands out
// tickets (TLS 1.3), and session IDs and tickets (TLS 1.2), that a client
// could offer again: the relay's one client configuration keeps no session.
// Pairs two at a time, so that the pairs of one relay use it from the io
// threads at once; the second round is the one a kept session would resume.
TEST_F(TCPSProxyTest, EveryHandshakeIsFull) {
  for (const char* hop : {"ip-session", "ip12-session"}) {
    SCOPED_TRACE(hop);
    auto relay = Start(hop);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay);
    for (int round = 0; round < 2; ++round) {
      std::array<tcp::socket, 2> clients{peer_.Connect(TCPFrontend(relay)),
                                         peer_.Connect(TCPFrontend(relay))};
      for (tcp::socket& client : clients) {
        // The session's kind comes first; the next hop's tickets came with
        // the handshake, before it.
        EXPECT_EQ(peer_.ReadN(client, 5, 10s).data, "full\n") << "round " << round;
        client.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(peer_.ReadToEnd(client, 10s).data, "[close-notify]");
      }
    }
  }
  EXPECT_TRUE(log_->Matching("Can't").empty());
}

// The next hop's close-notify ends the client's stream and closes the TLS
// connection at once.
TEST_F(TCPSProxyTest, NextHopCloseNotifyEndsThePair) {
  for (std::string hop : {"ip-close", "ip12-close"}) {
    SCOPED_TRACE(hop);
    auto relay = Start(hop);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay);
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto got = peer_.ReadToEnd(client, 10s);
    EXPECT_EQ(got.ec, asio::error::eof);
    EXPECT_EQ(got.data, "bye");
    EXPECT_TRUE(NextHops::Get().WaitEvent(hop + " got-close-notify", 10s));
    EXPECT_TRUE(NextHops::Get().WaitEvent(hop + " tcp-closed", 10s));
    EXPECT_EQ(relay->Stats().tlsEndsWithoutCloseNotify.load(), 0u);
  }
}

// A next hop that cannot be trusted or does not speak TLS gets no data; the
// client is closed, the line says why, and the relay goes on accepting.
TEST_F(TCPSProxyTest, FailedHandshakesCloseTheClient) {
  struct Case {
    const char* hop;
    const char* reason;
  } cases[] = {
      {"self", "tls: failed to verify certificate: certificate signed by unknown authority"},
      {"expired", "tls: failed to verify certificate: certificate has expired"},
      {"ip2", "tls: failed to verify certificate: certificate is not valid for IP address"},
      {"plain", "tls: handshake failed"},
      {"reset", "tls: handshake failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hop);
    auto relay = Start(c.hop);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay);
    for (int i = 0; i < 2; ++i) {
      tcp::socket client = peer_.Connect(TCPFrontend(relay));
      asio::write(client, asio::buffer("secret"s));
      auto got = peer_.ReadToEnd(client, 10s);
      EXPECT_FALSE(got.timed_out);
      EXPECT_EQ(got.data, "");
    }
    std::vector<std::string> lines;
    EXPECT_TRUE(
        WaitFor([&] { return (lines = log_->Matching(DialFailure(c.hop))).size() == 2; }, 10s));
    for (const std::string& line : lines) {
      EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    }
    EXPECT_EQ(relay->Stats().dialFailures.load(), 2u);
    EXPECT_NE(relay->Stats().lastDialFailureMs.load(), 0);
    EXPECT_EQ(relay->Stats().bytesToNextHop.load(), 0u);
    // Counted apart as handshake failures, with the check's text for the
    // status, as the log line has it.
    EXPECT_EQ(relay->Stats().tlsHandshakeFailures.load(), 2u);
    const std::string error = relay->Stats().lastDialFailureError.Get();
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    if (!lines.empty()) {
      EXPECT_NE(lines.back().find(error), std::string::npos) << lines.back();
    }
  }

  // A next hop that refuses the TCP connection fails the dial, not a
  // handshake.
  uint16_t closed;
  {
    tcp::acceptor probe = peer_.Listen();
    closed = probe.local_endpoint().port();
  }
  auto refused = StartTo(closed);
  ASSERT_TRUE(refused);
  tcp::socket client = peer_.Connect(TCPFrontend(refused));
  EXPECT_FALSE(peer_.ReadToEnd(client, 10s).timed_out);
  EXPECT_TRUE(WaitFor([&] { return refused->Stats().dialFailures.load() == 1; }, 10s));
  EXPECT_EQ(refused->Stats().tlsHandshakeFailures.load(), 0u);
  EXPECT_EQ(refused->Stats().lastDialFailureError.Get(),
            ErrorFromCode(asio::error::connection_refused).Message());
}

// A next hop that stops in the middle of a handshake record: a client that
// leaves ends the pair after the grace period, however it leaves. Past the
// early-data allowance its bytes stay unread in front of its end, which must
// still be seen. Three clients at once, so that one grace period serves all.
TEST_F(TCPSProxyTest, ClientLeavingEndsStalledHandshake) {
  struct Case {
    const char* name;
    size_t sends;
    bool reset;
  };
  std::vector<Case> cases = {{"100 bytes, then its end", 100, false}};
  if (!RunningUnderWine()) {
    // Wine limits: its WSAPoll reports no hang-up while unread bytes stand in
    // front of the peer's end, and it keeps the bytes a reset connection
    // still had unread with no pending error, so the relay's look sees a
    // live client in both cases. Windows reports the end (POLLHUP) and the
    // reset.
    cases.push_back({"beyond the allowance, then its end", 70000, false});
    cases.push_back({"beyond the allowance, then a reset", 96 * 1024, true});
  }
  auto relay = Start("stall");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay);
  std::vector<tcp::socket> clients;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clients.push_back(peer_.Connect(TCPFrontend(relay)));
    asio::write(clients.back(), asio::buffer(std::string(c.sends, 'e')));
    ASSERT_TRUE(NextHops::Get().WaitEvent("stall stalled", 30s));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].reset) {
      clients[i].set_option(asio::socket_base::linger(true, 0));
      clients[i].close();
    } else {
      clients[i].shutdown(tcp::socket::shutdown_send);
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(NextHops::Get().WaitEvent("stall client-gone",
                                          TCPSProxy::kHandshakeGraceAfterClientEnd + 10s))
        << i;
  }
  std::vector<std::string> lines;
  EXPECT_TRUE(WaitFor(
      [&] { return (lines = log_->Matching(DialFailure("stall"))).size() == cases.size(); },
      10s));
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("client left"), std::string::npos) << line;
  }
}

// A client that has ended beyond the allowance while the handshake ran, which
// then completes within the grace period: every byte still reaches the next
// hop, then close-notify (the next hop answers with the count it received).
TEST_F(TCPSProxyTest, HandshakeInTimeAfterClientEndDeliversEverything) {
  auto relay = Start("slow-sink");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay);
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  asio::write(client, asio::buffer(std::string(70000, 's')));
  client.shutdown(tcp::socket::shutdown_send);
  auto got = peer_.ReadToEnd(client, 10s);
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.ec, asio::error::eof) << got.ec.message();
  EXPECT_EQ(got.data, "70000");
  EXPECT_TRUE(log_->Matching("Can't").empty());
}

// Close ends every open pair at once; pairs that still relay end with a reset
// on both legs and no close-notify, so that neither peer takes the stop for
// the end of a complete stream.
TEST_F(TCPSProxyTest, CloseEndsEveryPair) {
  auto relay = Start("ip");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay);
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(peer_.Connect(TCPFrontend(relay)));
    asio::write(clients.back(), asio::buffer("x"s));
    // Read in full (Wine can report a reset behind unread bytes as an end).
    EXPECT_EQ(peer_.ReadN(clients.back(), 1, 10s).data, "x");
  }
  NextHops::Get().ClearEvents();
  relay->Close();
  for (auto& client : clients) {
    auto got = peer_.ReadToEnd(client, 10s);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.data, "");
    if (RunningUnderWine()) {
      // Wine limit: the relay's abortive close of a socket that its copies
      // are reading reaches the peer as an orderly end there; Windows and
      // Linux send the reset.
      EXPECT_TRUE(got.ec == asio::error::connection_reset || got.ec == asio::error::eof)
          << got.ec.message();
    } else {
      EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
    }
  }
  // No close-notify: the next hop's TLS library reports the reset (or, under
  // Wine, the orderly TCP end) as an end without close-notify.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(NextHops::Get().WaitEvent("ip ragged-eof", 10s)) << i;
  EXPECT_TRUE(WaitFor([&] { return log_->Matching("Stopping proxy on tcp/").size() == 1; }));
}

// A next hop whose TCP connection ends without close-notify: an orderly TCP
// end between records is the end of its answer, passed on as the client's
// orderly end and counted; an end inside a record or a reset may have cut the
// answer short, and the client gets the bytes that came, then a reset.
TEST_F(TCPSProxyTest, NextHopEndWithoutCloseNotify) {
  for (std::string hop : {"fin-after", "cut-record", "reset-after"}) {
    SCOPED_TRACE(hop);
    const bool clean = hop == "fin-after";
    auto relay = Start(hop);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay);
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto got = peer_.ReadToEnd(client, 10s);
    EXPECT_FALSE(got.timed_out);
    // A reset may take with it what the relay had not read yet.
    EXPECT_EQ(got.data, std::string(hop == "reset-after" ? got.data.size() : 100, 'r'));
    if (clean) {
      EXPECT_EQ(got.ec, asio::error::eof) << got.ec.message();
    } else if (RunningUnderWine()) {
      // Wine limit: a socket reset by its peer while it still holds unread
      // bytes can read as an orderly end, also where an idle machine shows
      // the reset: the relay's leg to a reset next hop, and the client's own
      // socket, which the relay resets right behind the 100 bytes (seen for
      // both next hops on a loaded machine; Windows and Linux report it).
      EXPECT_TRUE(got.ec == asio::error::connection_reset || got.ec == asio::error::eof)
          << got.ec.message();
    } else {
      EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
    }
    client.close();
    const EndpointStats& stats = relay->Stats();
    EXPECT_TRUE(WaitFor([&] { return stats.open.load() == 0; }, 10s));
    if (hop == "reset-after" && RunningUnderWine()) {
      // Wine limit: the relay's leg can read the reset as an orderly end
      // (see above), which then counts as one.
      EXPECT_LE(stats.tlsEndsWithoutCloseNotify.load(), 1u);
    } else {
      EXPECT_EQ(stats.tlsEndsWithoutCloseNotify.load(), clean ? 1u : 0u);
    }
  }
}

// The same orderly TCP end behind a long answer that the client reads slowly:
// whatever is still on its way to the client when the next hop's end arrives
// reaches it, then the orderly end.
TEST_F(TCPSProxyTest, NextHopEndWithoutCloseNotifyBehindSlowDownload) {
  constexpr size_t kDown = 8 << 20;  // the hop's BULK_FIN_BYTES
  auto down = [](size_t i) { return static_cast<char>((i % 251) ^ ((i >> 16) & 0xff)); };
  auto relay = Start("bulk-fin");
  ASSERT_TRUE(relay);
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  size_t got = 0, mismatches = 0;
  std::error_code ec;
  while (!ec) {
    auto part = peer_.ReadN(client, 64 * 1024, 10s);
    ASSERT_FALSE(part.timed_out) << got;
    for (char c : part.data) mismatches += c != down(got++);
    ec = part.ec;
    // A slow reader (some 30 MiB/s): the relay's send buffer towards it
    // stays full, and the next hop's end comes while it is.
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(got, kDown);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_TRUE(NextHops::Get().WaitEvent("bulk-fin cut", 10s));
  client.close();
  const EndpointStats& stats = relay->Stats();
  EXPECT_TRUE(WaitFor([&] { return stats.open.load() == 0; }, 10s));
  EXPECT_EQ(stats.bytesToClients.load(), kDown);
  EXPECT_EQ(stats.tlsEndsWithoutCloseNotify.load(), 1u);
}

// A client that resets is passed on as an abortive end of the TLS connection,
// not as close-notify, which would tell the next hop the request was whole.
// (The next hop's TLS library reports the reset as an end without
// close-notify.)
TEST_F(TCPSProxyTest, ClientResetReachesNextHopAsReset) {
  auto relay = Start("ip");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay);
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  asio::write(client, asio::buffer("part"s));
  EXPECT_EQ(peer_.ReadN(client, 4, 10s).data, "part");
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  EXPECT_TRUE(NextHops::Get().WaitEvent("ip ragged-eof", 10s));
}

#ifdef __linux__
// Established TCP connections of this host with a given port at one end:
// their state and timer columns from /proc/net/tcp ("01" established; timer
// 2 is the keepalive timer).
struct TcpRow {
  uint16_t local_port, remote_port;
  int state, timer;
};
std::vector<TcpRow> TcpRows() {
  std::vector<TcpRow> rows;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer;
    f >> sl >> local >> remote >> st >> queues >> timer;
    auto port = [](const std::string& a) {
      return static_cast<uint16_t>(std::stoul(a.substr(a.find(':') + 1), nullptr, 16));
    };
    rows.push_back({port(local), port(remote), std::stoi(st, nullptr, 16),
                    std::stoi(timer.substr(0, timer.find(':')), nullptr, 16)});
  }
  return rows;
}
#endif

// Both legs of a pair have keepalive, so that a peer that vanishes without a
// packet does not hold the pair for good.
TEST_F(TCPSProxyTest, KeepAliveOnBothLegs) {
#ifndef __linux__
  GTEST_SKIP() << "the socket timers are read from /proc";
#else
  auto relay = Start("ip");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay);
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  asio::write(client, asio::buffer("k"s));
  EXPECT_EQ(peer_.ReadN(client, 1, 10s).data, "k");
  const uint16_t frontend = TCPFrontend(relay).port();
  const uint16_t hop = NextHops::Get().Port("ip");
  const uint16_t client_port = client.local_endpoint().port();
  int client_leg = 0, hop_leg = 0;
  for (const TcpRow& r : TcpRows()) {
    if (r.state != 1) continue;
    if (r.local_port == frontend && r.remote_port == client_port) {
      ++client_leg;
      EXPECT_EQ(r.timer, 2) << "the client leg has no keepalive";
    }
    if (r.remote_port == hop) {
      ++hop_leg;
      EXPECT_EQ(r.timer, 2) << "the next-hop leg has no keepalive";
    }
  }
  // At least once: the system lists the table in pieces, and a row can come
  // twice while other connections open and close meanwhile.
  EXPECT_GE(client_leg, 1);
  EXPECT_GE(hop_leg, 1);
#endif
}

uint32_t Crc32(uint32_t crc, const char* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i)
    crc = table[(crc ^ static_cast<uint8_t>(p[i])) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Tens of MiB both ways at once against a next hop that reads slowly while it
// sends its own pattern: every byte of the download is compared, and the
// upload by the length and CRC-32 that the next hop reports at the end.
TEST_F(TCPSProxyTest, BulkBothWaysAgainstSlowReader) {
  constexpr size_t kUp = 24 << 20, kDown = 24 << 20;  // kDown is the hop's BULK_BYTES
  auto up = [](size_t i) { return static_cast<char>((i * 13 + i / 65521) & 0xff); };
  auto down = [](size_t i) { return static_cast<char>((i % 251) ^ ((i >> 16) & 0xff)); };
  auto relay = Start("bulk");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay);
  asio::io_context io;
  tcp::socket client(io);
  client.connect(TCPFrontend(relay));
  uint32_t sent_crc = 0;
  std::thread writer([&] {
    std::vector<char> chunk(192 * 1024 + 5);
    std::error_code ec;
    for (size_t sent = 0; sent < kUp && !ec; sent += chunk.size()) {
      size_t n = std::min(chunk.size(), kUp - sent);
      for (size_t i = 0; i < n; ++i) chunk[i] = up(sent + i);
      sent_crc = Crc32(sent_crc, chunk.data(), n);
      asio::write(client, asio::buffer(chunk.data(), n), ec);
    }
    client.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::vector<char> buf(256 * 1024);
  size_t got = 0, mismatches = 0;
  std::string tail;
  std::error_code ec;
  while (!ec) {
    size_t n = client.read_some(asio::buffer(buf), ec);
    for (size_t i = 0; i < n; ++i, ++got) {
      if (got < kDown) {
        mismatches += buf[i] != down(got);
      } else {
        tail += buf[i];
      }
    }
  }
  writer.join();
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(got, kDown + tail.size());
  EXPECT_EQ(mismatches, 0u);
  char want[64];
  std::snprintf(want, sizeof want, "%zu %08x", kUp, sent_crc);
  EXPECT_EQ(tail, want);
  EXPECT_TRUE(NextHops::Get().WaitEvent("bulk done", 10s));
}

#ifndef _WIN32
// A TLS 1.3 next hop that asks for a key update with every byte it sends, so
// that the relay's reading side keeps making records of its own, while it
// reads the upload fast for a phase, then slowly for another. Then it sends
// "END" and goes on reading slowly until the test ends.
class KeyUpdateHop {
 public:
  explicit KeyUpdateHop(std::chrono::milliseconds phase) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval limit{10, 0};
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this, phase] { Serve(phase); });
  }
  ~KeyUpdateHop() {
    stop_ = true;
    ::shutdown(conn_.load(), SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (conn_ >= 0) ::close(conn_);
  }
  uint16_t port = 0;

 private:
  void Serve(std::chrono::milliseconds phase) {
    // OpenSSL writes to the socket with write(): a relay that has reset the
    // connection must fail the test, not kill it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    timeval limit{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    conn_ = c;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_use_certificate_file(ctx, NextHops::Get().CertFile("ip.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, NextHops::Get().CertFile("leaf.key").c_str(),
                                SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    char buf[64 * 1024];
    if (SSL_accept(ssl) == 1) {
      // First it reads as fast as it can, then slowly; a key update about
      // every millisecond throughout.
      auto start = std::chrono::steady_clock::now(), last_update = start;
      for (auto now = start; !stop_ && now < start + 2 * phase;
           now = std::chrono::steady_clock::now()) {
        if (now - last_update >= 1ms) {
          last_update = now;
          SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
          if (SSL_write(ssl, "k", 1) <= 0) break;
        }
        const bool slow = now > start + phase;
        if (SSL_read(ssl, buf, slow ? 4096 : sizeof buf) <= 0) break;
        if (slow) std::this_thread::sleep_for(1ms);
      }
      SSL_write(ssl, "END", 3);
      while (!stop_ && SSL_read(ssl, buf, 4096) > 0) std::this_thread::sleep_for(1ms);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  int listener_ = -1;
  std::atomic<int> conn_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
#endif

#ifndef _WIN32
// A TLS next hop that holds the handshake until told, completes it, and then
// reads nothing; it notes when its connection ends. Its receive buffer is
// small, so that little of what the relay writes fits.
class SilentTlsHop {
 public:
  SilentTlsHop() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval limit{10, 0};
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentTlsHop() {
    go_ = true;
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  void Go() { go_ = true; }
  bool HandshakeDone() const { return handshake_done_; }
  bool Ended() const { return ended_; }
  uint16_t port = 0;

 private:
  void Serve() {
    ::signal(SIGPIPE, SIG_IGN);
    int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    while (!go_) std::this_thread::sleep_for(1ms);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, NextHops::Get().CertFile("ip.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, NextHops::Get().CertFile("leaf.key").c_str(),
                                SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) handshake_done_ = true;
    while (!stop_) {
      pollfd p{c, POLLRDHUP, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        ended_ = true;
        break;
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(c);
  }

  int listener_ = -1;
  std::atomic<bool> go_{false}, stop_{false}, handshake_done_{false}, ended_{false};
  std::thread thread_;
};
#endif

// A relay closed while the route header and the client's early bytes wait
// for a next hop that completed the handshake but reads nothing still ends
// the pair. The socket buffers are made small, in a network namespace of the
// test's own, so that the write cannot finish.
TEST_F(TCPSProxyTest, CloseEndsPairWhileHeaderWriteWaits) {
#ifdef _WIN32
  GTEST_SKIP() << "the buffer sizes are set through Linux's network namespace settings";
#else
  if (!InOwnNetworkNamespace()) return RunInOwnNetworkNamespace();
  for (const char* knob : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::ofstream(knob) << "4096 4096 4096\n";
  }
  SilentTlsHop hop;
  auto relay = StartTo(hop.port, "HEADER");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(TCPFrontend(relay).port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  timeval limit{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Sent in full while the handshake is held: the relay takes it as early
  // bytes, all but what the small buffers still hold.
  const std::string early(60 * 1024, 'd');
  for (size_t sent = 0; sent < early.size();) {
    ssize_t n = ::send(client, early.data() + sent, early.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    sent += static_cast<size_t>(n);
  }
  hop.Go();
  ASSERT_TRUE(WaitFor([&] { return hop.HandshakeDone(); }, 10s));
  relay->Close();
  char buf[256];
  ssize_t n = ::recv(client, buf, sizeof buf, 0);
  const int err = errno;
  EXPECT_FALSE(n < 0 && (err == EAGAIN || err == EWOULDBLOCK))
      << "the pair outlived the relay's Close";
  EXPECT_TRUE(n < 0 && err == ECONNRESET) << n << " " << std::strerror(err);
  EXPECT_TRUE(WaitFor([&] { return hop.Ended(); }, 5s));
  ::close(client);
#endif
}

// Records that the reading side makes (key update answers) share the sender
// with the upload. While they go out the upload must still wait for the next
// hop, and the reading side must get back to reading: the send queue stays
// small and the download keeps flowing.
TEST_F(TCPSProxyTest, KeyUpdatesKeepUploadBackPressure) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a TLS 1.3 next hop (OpenSSL); Wine's SChannel has no TLS 1.3";
#else
  KeyUpdateHop hop(2s);
  auto relay = StartTo(hop.port);
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay);
  tls::CipherSender::ResetHighWater();
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  const int fd = client.native_handle();
  client.non_blocking(false);
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<char> chunk(1 << 20, 'u');
    for (size_t sent = 0; sent < (256u << 20) && !stop; sent += chunk.size()) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  std::string down;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[4096];
  while (down.find("END") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) down.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(down.find("END"), std::string::npos)
      << "the download froze after " << down.size() << " bytes";
  EXPECT_LT(tls::CipherSender::HighWater(), 4u << 20);
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
#endif
}

// Every way a pair ends closes both of its connections. Descriptors are
// counted through /proc, so only on Linux.
TEST_F(TCPSProxyTest, EveryEndingClosesBothSockets) {
#ifndef __linux__
  GTEST_SKIP() << "descriptors are counted through /proc";
#else
  NextHops::Get();
  // The reactors' own descriptors (made on first use) live on.
  tcp::acceptor(IoContext(), tcp::v4()).close();
  peer_.Listen().close();
  const std::size_t before = OpenDescriptors();
  auto echo = Start("ip", "H");
  ASSERT_TRUE(echo);
  auto closing = Start("ip-close");
  ASSERT_TRUE(closing);
  auto untrusted = Start("self");
  ASSERT_TRUE(untrusted);
  auto resetting = Start("reset");
  ASSERT_TRUE(resetting);
  auto stalling = Start("stall");
  ASSERT_TRUE(stalling);
  const std::size_t idle = OpenDescriptors();

  for (int i = 0; i < 20; ++i) {  // the client's end first
    tcp::socket client = peer_.Connect(TCPFrontend(echo));
    asio::write(client, asio::buffer("ping"s));
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(peer_.ReadToEnd(client, 10s).data, "Hping[close-notify]");
  }
  for (int i = 0; i < 5; ++i) {  // the next hop's end first
    tcp::socket client = peer_.Connect(TCPFrontend(closing));
    EXPECT_EQ(peer_.ReadToEnd(client, 10s).data, "bye");
  }
  for (auto& relay : {untrusted, resetting}) {  // failed handshakes
    for (int i = 0; i < 5; ++i) {
      tcp::socket client = peer_.Connect(TCPFrontend(relay));
      EXPECT_FALSE(peer_.ReadToEnd(client, 10s).timed_out);
    }
  }
  {  // a client that resets mid-stream
    tcp::socket client = peer_.Connect(TCPFrontend(echo));
    asio::write(client, asio::buffer("x"s));
    EXPECT_EQ(peer_.ReadN(client, 2, 10s).data, "Hx");
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
  }
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == idle; }, 10s))
      << OpenDescriptors() << " open, " << idle << " expected";

  // Handshakes that never complete end when their relay closes.
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(peer_.Connect(TCPFrontend(stalling)));
    EXPECT_TRUE(NextHops::Get().WaitEvent("stall stalled", 10s));
  }
  for (auto& r : relays_) r->Close();
  for (auto& c : waiting) EXPECT_FALSE(peer_.ReadToEnd(c, 10s).timed_out);
  for (auto& f : runs_) EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  waiting.clear();
  relays_.clear();
  echo = closing = untrusted = resetting = stalling = nullptr;
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == before; }, 10s))
      << OpenDescriptors() << " open, " << before << " expected";
#endif
}

TEST_F(TCPSProxyTest, UnreadableRootFileFailsConstruction) {
  const std::string file = NextHops::Get().CertFile("no-such-roots.pem");
  auto relay =
      NewTCPSProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", 9), nullptr, TlsSettings{"", file});
  ASSERT_FALSE(relay);
  EXPECT_NE(relay.error().Message().find(file), std::string::npos) << relay.error().Message();
}

// Both directions at once, 64 MiB each, through the echoing next hop; and one
// direction into a counting next hop for the throughput figure.
TEST_F(TCPSProxyTest, BulkData) {
  constexpr size_t kTotal = 64 << 20;
  auto pattern = [](size_t i) { return static_cast<char>((i * 13 + i / 65521) & 0xff); };
  auto relay = Start("ip");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay);
  asio::io_context io;
  tcp::socket client(io);
  client.connect(TCPFrontend(relay));
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::vector<char> chunk(256 * 1024);
    std::error_code ec;
    for (size_t sent = 0; sent < kTotal && !ec; sent += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(sent + i);
      asio::write(client, asio::buffer(chunk), ec);
    }
    client.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::vector<char> buf(256 * 1024);
  size_t got = 0, mismatches = 0;
  std::string tail;
  std::error_code ec;
  while (!ec) {
    size_t n = client.read_some(asio::buffer(buf), ec);
    for (size_t i = 0; i < n; ++i, ++got) {
      if (got < kTotal) {
        mismatches += buf[i] != pattern(got);
      } else {
        tail += buf[i];
      }
    }
  }
  writer.join();
  double echo_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, kTotal + tail.size());
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(tail, "[close-notify]");

  constexpr size_t kSinkTotal = 256 << 20;
  auto sink = Start("sink");
  ASSERT_TRUE(sink);
  tcp::socket one_way(io);
  one_way.connect(TCPFrontend(sink));
  start = std::chrono::steady_clock::now();
  std::vector<char> chunk(256 * 1024, 'z');
  for (size_t sent = 0; sent < kSinkTotal; sent += chunk.size())
    asio::write(one_way, asio::buffer(chunk));
  one_way.shutdown(tcp::socket::shutdown_send);
  std::string count;
  for (ec.clear(); !ec;) {
    size_t n = one_way.read_some(asio::buffer(buf), ec);
    count.append(buf.data(), n);
  }
  double sink_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(count, std::to_string(kSinkTotal));
  std::printf(
      "tcps relay: echo 64 MiB both ways %.2f s (%.0f MiB/s each way); "
      "256 MiB one way %.2f s (%.0f MiB/s)\n",
      echo_s, 64 / echo_s, sink_s, 256 / sink_s);
}

}  // namespace
}  // namespace gavo::proxy::testing
