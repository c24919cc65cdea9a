#include "zum/proxy/tcps_proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/proxy/testutil.h"
#include "tests/tls/next_hops.h"
#include "zum/proxy/runtime.h"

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
  // the test root.
  std::shared_ptr<Proxy> Start(const std::string& hop, std::string header = "",
                               std::string server_name = "") {
    auto relay =
        NewTCPSProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", NextHops::Get().Port(hop)),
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
      tcp::socket client = peer_.Connect(TCPFrontend(relay));
      // Sent at once, probably while the handshake still runs.
      asio::write(client, asio::buffer("hello"s));
      client.shutdown(tcp::socket::shutdown_send);
      auto got = peer_.ReadToEnd(client, 10s);
      EXPECT_FALSE(got.timed_out);
      EXPECT_EQ(got.ec, asio::error::eof);
      EXPECT_EQ(got.data, header + "hello[close-notify]");
      EXPECT_TRUE(NextHops::Get().WaitEvent(std::string(hop) + " close-notify", 10s));
    }
  }
  EXPECT_TRUE(log_->Matching("Can't").empty());
}

TEST_F(TCPSProxyTest, ServerNameIsSentAndChecked) {
  auto relay = Start("dns-info", "", "next-hop.test");
  ASSERT_TRUE(relay);
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  auto line = peer_.ReadN(client, 22, 10s);  // "TLSv1.x next-hop.test\n"
  EXPECT_NE(line.data.find("next-hop.test"), std::string::npos) << line.data;
  // Without the name the same next hop is checked for its IP address and fails.
  auto by_ip = Start("dns-info");
  tcp::socket second = peer_.Connect(TCPFrontend(by_ip));
  auto none = peer_.ReadToEnd(second, 10s);
  EXPECT_EQ(none.data, "");
  EXPECT_TRUE(WaitFor([&] { return log_->Matching("Can't").size() == 1; }, 10s));
}

// The next hop's close-notify ends the client's stream and closes the TLS
// connection at once.
TEST_F(TCPSProxyTest, NextHopCloseNotifyEndsThePair) {
  for (std::string hop : {"ip-close", "ip12-close"}) {
    SCOPED_TRACE(hop);
    auto relay = Start(hop);
    ASSERT_TRUE(relay);
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto got = peer_.ReadToEnd(client, 10s);
    EXPECT_EQ(got.ec, asio::error::eof);
    EXPECT_EQ(got.data, "bye");
    EXPECT_TRUE(NextHops::Get().WaitEvent(hop + " got-close-notify", 10s));
    EXPECT_TRUE(NextHops::Get().WaitEvent(hop + " tcp-closed", 10s));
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
  }
}

// A next hop that stops in the middle of a handshake record: the client's
// leaving ends the pair after the grace period.
TEST_F(TCPSProxyTest, ClientLeavingEndsStalledHandshake) {
  auto relay = Start("stall");
  ASSERT_TRUE(relay);
  {
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    ASSERT_TRUE(NextHops::Get().WaitEvent("stall stalled", 10s));
  }
  EXPECT_TRUE(NextHops::Get().WaitEvent("stall client-gone",
                                        TCPSProxy::kHandshakeGraceAfterClientEnd + 10s));
  std::vector<std::string> lines;
  ASSERT_TRUE(
      WaitFor([&] { return (lines = log_->Matching(DialFailure("stall"))).size() == 1; }, 10s));
  EXPECT_NE(lines[0].find("client left"), std::string::npos) << lines[0];
}

TEST_F(TCPSProxyTest, CloseEndsEveryPair) {
  auto relay = Start("ip");
  ASSERT_TRUE(relay);
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(peer_.Connect(TCPFrontend(relay)));
    asio::write(clients.back(), asio::buffer("x"s));
    EXPECT_EQ(peer_.ReadN(clients.back(), 1, 10s).data, "x");
  }
  relay->Close();
  for (auto& client : clients) {
    auto got = peer_.ReadToEnd(client, 10s);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.data, "");
  }
  EXPECT_TRUE(WaitFor([&] { return log_->Matching("Stopping proxy on tcp/").size() == 1; }));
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
  auto closing = Start("ip-close");
  auto untrusted = Start("self");
  auto resetting = Start("reset");
  auto stalling = Start("stall");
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
