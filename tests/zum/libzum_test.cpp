// Relay start-up: which relay an endpoint gets, where it relays to, what it
// logs and where it is filed. The registry lives for the process, so each
// case looks only at the entries it added.
#include "zum/libzum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "conf/store.h"
#include "tests/proxy/testutil.h"
#include "tests/testutil/descriptors.h"
#include "tests/tls/next_hops.h"
#include "zum/proxy/udp_proxy.h"

namespace gavo::zum {
namespace {

using proxy::testing::LogCapture;
using proxy::testing::Peer;
using proxy::testing::tcp;
using proxy::testing::udp;
using namespace std::chrono_literals;

constexpr int64_t kClientID = 77;

conf::Node Node(const std::string& in_ip, uint16_t in_port) { return {in_ip, in_port, "10.9.9.9"}; }

conf::Endpoint Endpoint(const std::string& type, const std::string& endpoint_ip,
                        int64_t endpoint_port, std::vector<conf::Node> path = {}) {
  conf::Endpoint e;
  e.EndpointNum = 1;
  e.Type = type;
  e.LocalIP = "127.0.0.1";
  e.LocalPort = 0;
  e.EndpointIP = endpoint_ip;
  e.EndpointPort = endpoint_port;
  e.Path = std::move(path);
  return e;
}

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<LogCapture>();
    log::SetOutput(log_);
    log::SetFlags(0);
    log::SetPrefix("");
    first_index_ = static_cast<int32_t>(RegistryIndexes().size());
  }
  // Every relay this case started is closed, and has stopped, before the
  // case ends. (Wine limit: a process that ends while one of its threads is
  // inside a socket call can hang for good in its exit, the thread ended
  // while it held a lock of Wine's own; the relays' threads are quiet once
  // they have stopped.)
  void TearDown() override {
    for (int32_t i : Added()) {
      std::shared_ptr<proxy::Proxy> relay = RegisteredProxy(i);
      relay->Close();
      EXPECT_TRUE(Stopped(relay)) << "the relay on " << relay->FrontendAddr().String()
                                  << " did not stop";
    }
    log::SetOutput(nullptr);
    log::SetFlags(log::kStdFlags);
  }

  // Waits until a closed relay has stopped: a TCP or TLS relay logs its
  // stop; a UDP relay, which stops silently, refuses datagrams.
  bool Stopped(const std::shared_ptr<proxy::Proxy>& relay) {
    if (!dynamic_cast<proxy::UDPProxy*>(relay.get())) {
      const std::string stop = "/" + relay->FrontendAddr().String() + " for ";
      return proxy::testing::WaitFor(
          [&] {
            for (const std::string& line : log_->Matching("Stopping proxy on ")) {
              if (line.find(stop) != std::string::npos) return true;
            }
            return false;
          },
          10s);
    }
    udp::socket probe = peer_.BindUDP();
    probe.connect(proxy::testing::UDPFrontend(relay));
    return proxy::testing::WaitFor(
        [&] {
          std::error_code ec;
          probe.send(asio::buffer("?", 1), 0, ec);
          return peer_.Receive(probe, nullptr, 100ms).ec == asio::error::connection_refused;
        },
        10s);
  }

  // The registry indexes this case added.
  std::vector<int32_t> Added() const {
    std::vector<int32_t> all = RegistryIndexes();
    return {all.begin() + first_index_, all.end()};
  }

  // The lines logged in this case, leaving out the stop lines of relays that
  // earlier cases closed, which may arrive late.
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    for (std::string& line : log_->Lines()) {
      if (line.rfind("Stopping proxy on ", 0) != 0) out.push_back(std::move(line));
    }
    return out;
  }

  // Starts one endpoint that must start; gives its relay.
  std::shared_ptr<proxy::Proxy> Start(const conf::Endpoint& e) {
    size_t before = RegistryIndexes().size();
    Error err = start(kClientID, e);
    EXPECT_FALSE(err) << err.Message();
    std::vector<int32_t> all = RegistryIndexes();
    if (all.size() != before + 1) {
      ADD_FAILURE() << "no relay filed for " << e.Type;
      return nullptr;
    }
    return RegisteredProxy(all.back());
  }

  std::string StartLine(const conf::Endpoint& e, const std::string& next_hop) {
    return "Endpoint: " + e.EndpointIP + ":" + std::to_string(e.EndpointPort) +
           " Listen Address: 127.0.0.1:0 to " + next_hop + "\n";
  }

  Peer peer_;
  std::shared_ptr<LogCapture> log_;
  int32_t first_index_ = 0;
};

// The next hop is the first node when the path has one, never the endpoint,
// and the endpoint itself when the path is empty; the route header (empty
// without nodes) goes in front of the client's bytes.
TEST_F(StartTest, RelaysToTheFirstNodeOrToTheEndpoint) {
  tcp::acceptor tcp_hop = peer_.Listen();
  tcp::acceptor tcp_decoy = peer_.Listen();
  udp::socket udp_hop = peer_.BindUDP();
  udp::socket udp_decoy = peer_.BindUDP();
  const uint16_t tcp_port = tcp_hop.local_endpoint().port();
  const uint16_t udp_port = udp_hop.local_endpoint().port();
  const std::string hop_tcp = "127.0.0.1:" + std::to_string(tcp_port);
  const std::string hop_udp = "127.0.0.1:" + std::to_string(udp_port);

  struct Case {
    const char* name;
    conf::Endpoint endpoint;
    std::string next_hop;
  } cases[] = {
      {"tcp, empty path", Endpoint("tcp", "127.0.0.1", tcp_port), hop_tcp},
      {"tcp, two nodes",
       Endpoint("tcp", "127.0.0.1", tcp_decoy.local_endpoint().port(),
                {Node("127.0.0.1", tcp_port), Node("127.0.0.3", 9)}),
       hop_tcp},
      {"udp, empty path", Endpoint("udp", "127.0.0.1", udp_port), hop_udp},
      {"udp, one node",
       Endpoint("udp", "127.0.0.1", udp_decoy.local_endpoint().port(),
                {Node("127.0.0.1", udp_port)}),
       hop_udp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t lines = Logged().size();
    std::shared_ptr<proxy::Proxy> relay = Start(c.endpoint);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->BackendAddr().String(), c.next_hop);
    std::vector<std::string> logged = Logged();
    ASSERT_EQ(logged.size(), lines + 1);
    EXPECT_EQ(logged.back(), StartLine(c.endpoint, c.next_hop));

    const std::string header = *c.endpoint.GetHeader(kClientID);
    EXPECT_EQ(header.size(), c.endpoint.Path.empty() ? 0u : 14 + 10 * c.endpoint.Path.size());
    if (c.endpoint.Type == "tcp") {
      tcp::socket client = peer_.Connect(proxy::testing::TCPFrontend(relay));
      asio::write(client, asio::buffer(std::string("hello")));
      client.shutdown(tcp::socket::shutdown_send);
      std::optional<tcp::socket> hop = peer_.Accept(tcp_hop);
      ASSERT_TRUE(hop);
      EXPECT_EQ(peer_.ReadToEnd(*hop).data, header + "hello");
      // The pair ends before the case does (see TearDown).
      hop->close();
      EXPECT_FALSE(peer_.ReadToEnd(client).timed_out);
    } else {
      udp::socket client = peer_.BindUDP();
      client.send_to(asio::buffer(std::string("hello")), proxy::testing::UDPFrontend(relay));
      udp::endpoint from;
      EXPECT_EQ(peer_.Receive(udp_hop, &from).data, header + "hello");
    }
  }
}

// Types are compared byte for byte; an unknown one starts nothing, logs
// nothing and takes no index, and the endpoints after it start as usual, in
// list order and on consecutive indexes.
TEST_F(StartTest, UnknownTypesAreSkippedAndTheOthersStartInOrder) {
  std::vector<conf::Endpoint> endpoints = {
      Endpoint("tcp", "10.0.0.1", 443, {Node("127.0.0.1", 1000)}),
      Endpoint("TCP", "10.0.0.2", 443),
      Endpoint("udp", "10.0.0.3", 53, {Node("127.0.0.1", 1001)}),
      Endpoint("tls", "10.0.0.4", 443),
      Endpoint("", "10.0.0.5", 443),
      Endpoint("tcps", "10.0.0.6", 443, {Node("127.0.0.1", 1002)}),
  };
  for (const conf::Endpoint& e : endpoints) {
    SCOPED_TRACE(e.Type);
    Error err = start(kClientID, e);
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          StartLine(endpoints[0], "127.0.0.1:1000"),
                          StartLine(endpoints[2], "127.0.0.1:1001"),
                          StartLine(endpoints[5], "127.0.0.1:1002"),
                      }));
  // In a fresh process (as ctest runs each case) these are 0, 1 and 2.
  EXPECT_EQ(Added(), (std::vector<int32_t>{first_index_, first_index_ + 1, first_index_ + 2}));
}

// The "tcps" settings reach the TLS relay: with the test root as the only
// trusted one and the certificate's name to check, the dial succeeds and the
// next hop sees that name as server name indication.
TEST_F(StartTest, TlsSettingsReachTheTlsRelay) {
  testing::NextHops& hops = testing::NextHops::Get();
  conf::Endpoint e = Endpoint("tcps", "10.0.0.7", 443, {Node("127.0.0.1", hops.Port("dns-info"))});
  e.TlsServerName = "next-hop.test";
  e.TlsRootCaFile = hops.CertFile("ca1.pem");
  std::shared_ptr<proxy::Proxy> relay = Start(e);
  ASSERT_TRUE(relay);
  tcp::socket client = peer_.Connect(proxy::testing::TCPFrontend(relay));
  Peer::Read line = peer_.ReadN(client, 1, 10s);
  std::string first = line.data;
  while (line.data.size() == 1 && first.back() != '\n') {
    line = peer_.ReadN(client, 1, 10s);
    first += line.data;
  }
  // "TLSv1.3 next-hop.test" (TLS 1.2 where the platform offers no more).
  EXPECT_NE(first.find(" next-hop.test\n"), std::string::npos) << first;
  // The pair ends before the case does (see TearDown): the next hop echoes
  // the route header, and answers the client's end, which reaches it as
  // close-notify, before it closes.
  client.shutdown(tcp::socket::shutdown_send);
  Peer::Read rest = peer_.ReadToEnd(client, 10s);
  EXPECT_EQ(rest.data, *e.GetHeader(kClientID) + "[close-notify]");
  EXPECT_EQ(rest.ec, asio::error::eof) << rest.ec.message();
}

// A server name written with its final dot, as loaded from a file, is the
// same DNS name: the next hop is sent it without the dot as server name
// indication, and the certificate for it matches.
TEST_F(StartTest, ServerNameWithFinalDotConnects) {
  testing::NextHops& hops = testing::NextHops::Get();
  const std::string path = hops.CertFile("final-dot.json");
  std::string roots;
  for (char c : hops.CertFile("ca1.pem")) {
    if (c == '\\' || c == '"') roots += '\\';
    roots += c;
  }
  std::ofstream(path, std::ios::binary)
      << R"({"clientId": 77, "endpoints": [{"endpointNum": 1, "type": "tcps",
         "localIp": "127.0.0.1", "localPort": 0, "endpointIp": "10.0.0.10", "endpointPort": 443,
         "paths": [{"inIp": "127.0.0.1", "inPort": )"
      << hops.Port("dns-info") << R"(, "outIp": "10.9.9.9"}],
         "tlsServerName": "next-hop.test.", "tlsRootCaFile": ")"
      << roots << R"("}]})";
  auto config = conf::LoadFromPath(path);
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  ASSERT_EQ(config->Endpoints.size(), 1u);
  std::shared_ptr<proxy::Proxy> relay = Start(config->Endpoints[0]);
  ASSERT_TRUE(relay);
  tcp::socket client = peer_.Connect(proxy::testing::TCPFrontend(relay));
  std::string first;
  for (Peer::Read got = peer_.ReadN(client, 1, 10s); got.data.size() == 1;
       got = peer_.ReadN(client, 1, 10s)) {
    first += got.data;
    if (first.back() == '\n') break;
  }
  // "TLSv1.x next-hop.test": the name the next hop received, with no dot.
  EXPECT_NE(first.find(" next-hop.test\n"), std::string::npos) << first;
  EXPECT_TRUE(log_->Matching("Can't").empty());
}

// A root file that cannot be read stops the endpoint with an error naming the
// file; nothing is logged or filed.
TEST_F(StartTest, UnreadableRootFileFailsTheStart) {
  const std::string missing = testing::NextHops::Get().CertFile("no-such-roots.pem");
  conf::Endpoint e = Endpoint("tcps", "10.0.0.8", 443, {Node("127.0.0.1", 1003)});
  e.TlsRootCaFile = missing;
  Error err = start(kClientID, e);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(missing), std::string::npos) << err.Message();
  EXPECT_TRUE(Logged().empty());
  EXPECT_TRUE(Added().empty());
}

// CreateProxies ends the process on the first endpoint that cannot start,
// after the fatal line; an earlier listener on the same port makes the
// second endpoint fail to listen.
TEST(CreateProxiesDeathTest, ListenClashEndsTheProcess) {
#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Peer peer;
  tcp::acceptor taken = peer.Listen();
  conf::Config config;
  config.ClientID = kClientID;
  conf::Endpoint clash = Endpoint("tcps", "10.0.0.9", 443, {Node("127.0.0.1", 1004)});
  clash.LocalPort = taken.local_endpoint().port();
  config.Endpoints = {Endpoint("tcp", "10.0.0.9", 443, {Node("127.0.0.1", 1004)}), clash};
  EXPECT_EXIT(CreateProxies(config), ::testing::ExitedWithCode(1),
              "Endpoint: 10.0.0.9:443 Listen Address: 127.0.0.1:0 to 127.0.0.1:1004\n"
              ".*Error: proxy start failed! ");
#else
  GTEST_SKIP() << "death tests are not available in this build";
#endif
}

// The relay threads are made with the first relay, as many as the
// descriptor limit leaves room for: with room for eight more descriptors, on
// any number of CPUs, a TCP and a UDP endpoint still start. Where not even
// one thread's event loop fits, start-up ends with its fatal line and status
// 1. Each case runs in a process of its own, whose runtime is not made yet.
TEST(CreateProxiesDeathTest, RelayThreadsFitTheDescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#elif GTEST_HAS_DEATH_TEST && defined(__linux__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<conf::Endpoint> endpoints = {Endpoint("tcp", "10.0.0.9", 443),
                                                 Endpoint("udp", "10.0.0.9", 53)};
  auto start_both = [&endpoints] {
    if (!testutil::LeaveDescriptors(8)) std::_Exit(3);
    for (const conf::Endpoint& e : endpoints) {
      if (Error err = start(kClientID, e)) {
        std::fprintf(stderr, "%s: %s\n", e.Type.c_str(), err.Message().c_str());
        std::_Exit(2);
      }
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(start_both(), ::testing::ExitedWithCode(0), "");

  conf::Config config;
  config.ClientID = kClientID;
  config.Endpoints = endpoints;
  auto start_without_room = [&config] {
    if (!testutil::LeaveDescriptors(0)) std::_Exit(3);
    CreateProxies(config);
    std::_Exit(0);
  };
  EXPECT_EXIT(start_without_room(), ::testing::ExitedWithCode(1),
              "Error: proxy start failed! Too many open files\n");
#else
  GTEST_SKIP() << "needs death tests and the descriptor limit of Linux";
#endif
}

}  // namespace
}  // namespace gavo::zum
