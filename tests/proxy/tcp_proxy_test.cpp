#include "zum/proxy/tcp_proxy.h"

#include <gtest/gtest.h>

#include "tests/proxy/testutil.h"

namespace gavo::proxy::testing {
namespace {

class TCPProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

  // A running relay from 127.0.0.1:0 to backend.
  std::shared_ptr<Proxy> Start(uint16_t backend_port, std::string header) {
    auto relay = NewTCPProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", backend_port),
                             std::make_shared<const std::string>(std::move(header)));
    EXPECT_TRUE(relay.has_value()) << relay.error().Message();
    relays_.push_back(*relay);
    runs_.push_back(StartRun(*relay));
    return *relay;
  }

  // A port on which nothing listens.
  uint16_t ClosedPort() {
    tcp::acceptor a = peer_.Listen();
    uint16_t port = a.local_endpoint().port();
    a.close();
    return port;
  }

  Peer peer_;
  std::shared_ptr<LogCapture> log_;
  std::vector<std::shared_ptr<Proxy>> relays_;
  std::vector<std::shared_future<void>> runs_;
};

TEST(NetAddrTest, String) {
  struct Case {
    NetAddr addr;
    const char* want;
  } cases[] = {
      {Addr("127.0.0.1", 80), "127.0.0.1:80"},
      {Addr("::1", 443), "[::1]:443"},
      {Addr("2001:db8::5", 0), "[2001:db8::5]:0"},
      {Addr("", 53), ":53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.addr.String(), c.want);
  }
}

TEST_F(TCPProxyTest, ListenNetworkFollowsFrontendIP) {
  struct Case {
    const char* ip;
    const char* bound_host;  // FrontendAddr's host
    const char* other;       // an address of the other family on the same port
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "::1"},
      {"::ffff:127.0.0.1", "127.0.0.1", "::1"},  // IPv4-mapped: still IPv4 only
      {"::1", "[::1]", "127.0.0.1"},
      {"", "[::]", "127.0.0.1"},  // no IP: every IPv6 address, IPv6 only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto relay = NewTCPProxy(Addr(c.ip, 0), Addr("127.0.0.1", 9), nullptr);
    ASSERT_TRUE(relay.has_value()) << relay.error().Message();
    NetAddr front = (*relay)->FrontendAddr();
    EXPECT_NE(front.port, 0);
    EXPECT_EQ(front.String(), std::string(c.bound_host) + ":" + std::to_string(front.port));
    EXPECT_EQ((*relay)->BackendAddr().String(), "127.0.0.1:9");

    tcp::socket probe(peer_.ctx);
    std::error_code ec;
    probe.connect({asio::ip::make_address(c.other), front.port}, ec);
    EXPECT_TRUE(ec) << "the listener also took " << c.other;

    // A second relay on the same address gets the listen error.
    auto again = NewTCPProxy(front, Addr("127.0.0.1", 9), nullptr);
    EXPECT_FALSE(again.has_value());
    (*relay)->Close();
  }
}

TEST_F(TCPProxyTest, RelaysHeaderFirstAndClientEndAsHalfClose) {
  for (std::string header : {std::string(), std::string("\x01\x02\0route", 8)}) {
    SCOPED_TRACE(header.size());
    tcp::acceptor backend = peer_.Listen();
    auto relay = Start(backend.local_endpoint().port(), header);

    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    asio::write(client, asio::buffer("hello"s));
    client.shutdown(tcp::socket::shutdown_send);

    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    auto got = peer_.ReadToEnd(*upstream);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.ec, asio::error::eof);
    EXPECT_EQ(got.data, header + "hello");

    // The other direction still works after the client's end was passed on.
    asio::write(*upstream, asio::buffer("answer"s));
    upstream->close();
    auto back = peer_.ReadToEnd(client);
    EXPECT_FALSE(back.timed_out);
    EXPECT_EQ(back.ec, asio::error::eof);
    EXPECT_EQ(back.data, "answer");
  }
}

TEST_F(TCPProxyTest, NextHopEndsFirstAndClientKeepsSending) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "HDR");
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  auto upstream = peer_.Accept(backend);
  ASSERT_TRUE(upstream);
  EXPECT_EQ(peer_.ReadN(*upstream, 3).data, "HDR");

  asio::write(*upstream, asio::buffer("bye"s));
  upstream->shutdown(tcp::socket::shutdown_send);
  auto down = peer_.ReadToEnd(client);
  EXPECT_EQ(down.ec, asio::error::eof);
  EXPECT_EQ(down.data, "bye");

  asio::write(client, asio::buffer("more"s));
  client.shutdown(tcp::socket::shutdown_send);
  auto up = peer_.ReadToEnd(*upstream);
  EXPECT_EQ(up.ec, asio::error::eof);
  EXPECT_EQ(up.data, "more");
}

TEST_F(TCPProxyTest, RefusedNextHopClosesClientAndLogsOncePerClient) {
  uint16_t port = ClosedPort();
  auto relay = Start(port, "HDR");
  for (int i = 0; i < 3; ++i) {
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto got = peer_.ReadToEnd(client);
    EXPECT_FALSE(got.timed_out);
    EXPECT_TRUE(got.ec == asio::error::eof || got.ec == asio::error::connection_reset)
        << got.ec.message();
    EXPECT_EQ(got.data, "");
  }
  auto lines = log_->Matching(
      "Can't forward traffic to backend tcp/127.0.0.1:" + std::to_string(port) + ": ");
  EXPECT_EQ(lines.size(), 3u);
  for (auto& l : lines) EXPECT_EQ(l.back(), '\n');
}

TEST_F(TCPProxyTest, CloseEndsEveryOpenPair) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  std::vector<tcp::socket> clients, upstreams;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(peer_.Connect(TCPFrontend(relay)));
    auto up = peer_.Accept(backend);
    ASSERT_TRUE(up);
    upstreams.push_back(std::move(*up));
  }
  // The pairs are relaying.
  asio::write(clients[0], asio::buffer("x"s));
  EXPECT_EQ(peer_.ReadN(upstreams[0], 1).data, "x");

  relay->Close();
  EXPECT_EQ(runs_.back().wait_for(5s), std::future_status::ready);
  for (auto* side : {&clients, &upstreams}) {
    for (auto& s : *side) {
      auto got = peer_.ReadToEnd(s);
      EXPECT_FALSE(got.timed_out);
      EXPECT_TRUE(got.ec == asio::error::eof || got.ec == asio::error::connection_reset);
    }
  }
  NetAddr front = relay->FrontendAddr();
  auto stops = log_->Matching("Stopping proxy on tcp/" + front.String() + " for tcp/127.0.0.1:" +
                              std::to_string(backend.local_endpoint().port()) + " (");
  EXPECT_EQ(stops.size(), 1u);
  // Closed for good: nothing accepts any more.
  tcp::socket late(peer_.ctx);
  std::error_code ec;
  late.connect(TCPFrontend(relay), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace gavo::proxy::testing
