#include "zum/proxy/udp_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#ifdef __linux__
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#endif

#include "tests/proxy/testutil.h"
#include "net/runtime.h"
#include "zum/proxy/tcp_proxy.h"

namespace gavo::proxy::testing {
namespace {

class UDPProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<LogCapture>();
    log::SetOutput(log_);
    log::SetFlags(0);
    backend_.emplace(peer_.BindUDP());
  }
  void TearDown() override {
    for (auto& r : relays_) r->Close();
    for (auto& f : runs_) f.wait_for(5s);
    // The flows of every relay share one budget: none is left to the next test.
    EXPECT_TRUE(WaitFor([] { return UDPProxy::ProcessFlowCount() == 0; }));
    log::SetOutput(nullptr);
    log::SetFlags(log::kStdFlags);
  }

  // A running relay from 127.0.0.1:0 to backend_ (or to backend_port), or
  // null after a failure: ASSERT it before use.
  std::shared_ptr<UDPProxy> Start(std::string header, UDPOptions options = {},
                                  uint16_t backend_port = 0) {
    if (!backend_port) backend_port = backend_->local_endpoint().port();
    auto relay = NewUDPProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", backend_port),
                             std::make_shared<const std::string>(std::move(header)), options);
    EXPECT_TRUE(relay.has_value()) << relay.error().Message();
    if (!relay) return nullptr;
    relays_.push_back(*relay);
    runs_.push_back(StartRun(*relay));
    return std::dynamic_pointer_cast<UDPProxy>(*relay);
  }

  // The lines logged, but for the one saying that the system granted the
  // listener less receive buffer than asked, which depends on the machine.
  std::vector<std::string> RelayLines() {
    auto lines = log_->Lines();
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("Receive buffer of"); });
    return lines;
  }

  void Send(udp::socket& from, const std::shared_ptr<Proxy>& relay, const std::string& data) {
    from.send_to(asio::buffer(data), UDPFrontend(relay));
  }

  Peer peer_;
  std::optional<udp::socket> backend_;  // the next hop
  std::shared_ptr<LogCapture> log_;
  std::vector<std::shared_ptr<Proxy>> relays_;
  std::vector<std::shared_future<void>> runs_;
};

// A loopback UDP socket; on Linux its descriptor lies above 1000, so that it
// stays usable, and takes no low number, under a lowered descriptor limit.
udp::socket SenderSocket(Peer& peer) {
  udp::socket s = peer.BindUDP();
#ifdef __linux__
  int high = fcntl(s.native_handle(), F_DUPFD_CLOEXEC, 1000);
  if (high >= 0) return udp::socket(peer.ctx, udp::v4(), high);
#endif
  return s;
}

#ifdef __linux__
// Lowers the soft limit of open descriptors until destroyed.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// The open descriptors whose numbers lie below limit.
std::size_t DescriptorsBelow(int limit) {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::stoi(e.path().filename().string()) < limit) ++n;
  }
  return n;
}
#endif

// The payload of datagram seq of a bulk run: its number, then pattern bytes;
// lengths vary from 4 bytes to about 8 KiB.
std::string BulkDatagram(uint32_t seq, uint64_t seed) {
  std::string d(4 + (seq * 7919u) % 8000u, '\0');
  std::memcpy(d.data(), &seq, 4);
  for (std::size_t i = 4; i < d.size(); ++i) d[i] = PatternByte(seed + seq, i);
  return d;
}

TEST(ConnTrackKeyTest, KeepsTheAddressForm) {
  auto v4 = newUDPConnTrackKey({asio::ip::make_address("10.0.0.1"), 53});
  EXPECT_EQ(v4.IPHigh, 0u);
  EXPECT_EQ(v4.IPLow, 0x0A000001u);
  EXPECT_EQ(v4.Port, 53);
  auto v6 = newUDPConnTrackKey({asio::ip::make_address("2001:db8::1"), 53});
  EXPECT_EQ(v6.IPHigh, 0x20010DB800000000u);
  EXPECT_EQ(v6.IPLow, 1u);
  auto mapped = newUDPConnTrackKey({asio::ip::make_address("::ffff:10.0.0.1"), 53});
  EXPECT_FALSE(mapped == v4);
}

TEST_F(UDPProxyTest, EveryDatagramCarriesTheHeaderAndAnswersComeFromTheFrontend) {
  for (std::string header : {std::string(), std::string("\x07\0hdr", 5)}) {
    SCOPED_TRACE(header.size());
    auto relay = Start(header);
    ASSERT_TRUE(relay);
    udp::socket client = peer_.BindUDP();
    udp::endpoint flow_port;
    for (std::string payload : {"one", "two", "three"}) {
      Send(client, relay, payload);
      auto got = peer_.Receive(*backend_, &flow_port);
      ASSERT_FALSE(got.timed_out);
      EXPECT_EQ(got.data, header + payload);
    }
    backend_->send_to(asio::buffer("re\0ply"s), flow_port);
    udp::endpoint from;
    auto answer = peer_.Receive(client, &from);
    ASSERT_FALSE(answer.timed_out);
    EXPECT_EQ(answer.data, "re\0ply"s);
    EXPECT_EQ(from, UDPFrontend(relay));
    EXPECT_EQ(relay->FlowCount(), 1u);
  }
}

TEST_F(UDPProxyTest, EachSourceGetsItsOwnFlow) {
  auto relay = Start("");
  ASSERT_TRUE(relay);
  udp::socket a = peer_.BindUDP(), b = peer_.BindUDP();
  udp::endpoint via_a, via_b;
  Send(a, relay, "a");
  ASSERT_EQ(peer_.Receive(*backend_, &via_a).data, "a");
  Send(b, relay, "b");
  ASSERT_EQ(peer_.Receive(*backend_, &via_b).data, "b");
  EXPECT_NE(via_a.port(), via_b.port());
  EXPECT_EQ(relay->FlowCount(), 2u);

  // Each flow answers its own source.
  backend_->send_to(asio::buffer("to b"s), via_b);
  backend_->send_to(asio::buffer("to a"s), via_a);
  EXPECT_EQ(peer_.Receive(a, nullptr).data, "to a");
  EXPECT_EQ(peer_.Receive(b, nullptr).data, "to b");
}

TEST_F(UDPProxyTest, EmptyDatagrams) {
  {
    SCOPED_TRACE("empty header: an empty datagram opens the flow but sends nothing");
    auto relay = Start("");
    ASSERT_TRUE(relay);
    udp::socket client = peer_.BindUDP();
    Send(client, relay, "");
    ASSERT_TRUE(WaitFor([&] { return relay->FlowCount() == 1; }));
    Send(client, relay, "x");
    auto got = peer_.Receive(*backend_, nullptr);
    EXPECT_EQ(got.data, "x");  // the first datagram to arrive
  }
  {
    SCOPED_TRACE("header: an empty datagram goes out as the header alone");
    auto relay = Start("HDR");
    ASSERT_TRUE(relay);
    udp::socket client = peer_.BindUDP();
    Send(client, relay, "");
    udp::endpoint flow_port;
    EXPECT_EQ(peer_.Receive(*backend_, &flow_port).data, "HDR");
    // An empty answer is not passed back.
    backend_->send_to(asio::buffer(""s), flow_port);
    backend_->send_to(asio::buffer("y"s), flow_port);
    EXPECT_EQ(peer_.Receive(client, nullptr).data, "y");
  }
}

TEST_F(UDPProxyTest, FlowsEndWhenTheNextHopIsSilentAndLiveWhileItAnswers) {
  auto relay = Start("", UDPOptions{600ms});
  ASSERT_TRUE(relay);
  udp::socket silent = peer_.BindUDP(), chatty = peer_.BindUDP();
  udp::endpoint first_silent, first_chatty;
  Send(silent, relay, "s1");
  ASSERT_EQ(peer_.Receive(*backend_, &first_silent).data, "s1");
  Send(chatty, relay, "c1");
  ASSERT_EQ(peer_.Receive(*backend_, &first_chatty).data, "c1");

  // Answer the chatty flow well within its time-out for two and a half
  // time-outs; the silent one ends meanwhile.
  auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    backend_->send_to(asio::buffer("ping"s), first_chatty);
    EXPECT_EQ(peer_.Receive(chatty, nullptr).data, "ping");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(WaitFor([&] { return relay->FlowCount() == 1; }));

  udp::endpoint via;
  Send(chatty, relay, "c2");
  ASSERT_EQ(peer_.Receive(*backend_, &via).data, "c2");
  EXPECT_EQ(via, first_chatty);  // the same flow
  Send(silent, relay, "s2");
  ASSERT_EQ(peer_.Receive(*backend_, &via).data, "s2");
  EXPECT_NE(via, first_silent);  // a fresh flow with a fresh socket
}

TEST_F(UDPProxyTest, RefusedDatagramsKeepTheFlow) {
  // The next hop's port is closed: its host answers with ICMP "port
  // unreachable", which the flow's socket reports on its next receive or
  // send (Windows: connection reset; Wine and Linux: connection refused).
  // The port is free between the close and the bind below; another program
  // may take it meanwhile, and then the case starts again on another port.
  std::shared_ptr<UDPProxy> relay;
  udp::socket client(peer_.ctx);
  for (int attempt = 1;; ++attempt) {
    const uint16_t port = backend_->local_endpoint().port();
    backend_->close();
    relay = Start("H", {}, port);
    ASSERT_TRUE(relay);
    client = peer_.BindUDP();
    Send(client, relay, "1");
    Send(client, relay, "2");
    ASSERT_TRUE(WaitFor([&] { return relay->FlowCount() == 1; }));
    // No event shows that the reports have been read; give them a moment.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(relay->FlowCount(), 1u);

    udp::socket again(peer_.ctx, udp::v4());
    asio::error_code ec;
    again.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec == asio::error::address_in_use && attempt < 5) {
      backend_.emplace(peer_.BindUDP());
      continue;
    }
    ASSERT_FALSE(ec) << "bind " << port << ": " << ec.message();
    backend_.emplace(std::move(again));
    break;
  }
  Send(client, relay, "3");
  udp::endpoint flow_port;
  ASSERT_EQ(peer_.Receive(*backend_, &flow_port).data, "H3");
  EXPECT_EQ(relay->FlowCount(), 1u);
  if (RunningUnderWine()) {
    // Wine limit: an overlapped receive started on a datagram socket right
    // after one failed with "connection refused" never completes, so the
    // flow's answers stop there. Windows (and Linux) go on reading.
    return;
  }
  backend_->send_to(asio::buffer("ok"s), flow_port);
  EXPECT_EQ(peer_.Receive(client, nullptr).data, "ok");
  EXPECT_TRUE(RelayLines().empty());
}

TEST_F(UDPProxyTest, OversizedDatagramsAreDroppedAndLoggedAtMostOnceAMinute) {
  TestLimitClock clock;
  auto relay = Start(std::string(10, 'H'));
  ASSERT_TRUE(relay);
  udp::socket client = peer_.BindUDP();
  const std::string fits(UDPProxy::kDatagramBufferSize - 10, 'y');  // just fits
  // The largest IPv4 datagram does not fit behind a 10-byte header. A sender
  // that mixes such datagrams with ones that go out must not be able to fill
  // the log (and push earlier lines out of the ring) either.
  for (int minute = 0; minute < 2; ++minute) {
    for (int i = 0; i < (minute ? 1 : 20); ++i) {
      Send(client, relay, std::string(UDPProxy::kDatagramBufferSize, 'x'));
      Send(client, relay, fits);
      auto got = peer_.Receive(*backend_, nullptr);
      EXPECT_EQ(got.data, std::string(10, 'H') + fits);
    }
    EXPECT_EQ(log_->Matching("Dropping a datagram from udp/").size(), minute + 1u);
    clock.Advance(std::chrono::seconds(61));
  }
  const auto lines = log_->Matching("Dropping a datagram from udp/");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Dropping a datagram from udp/127.0.0.1:"));
  EXPECT_EQ(lines[0].substr(lines[0].find(": longer")), ": longer than 65497 bytes\n");
  EXPECT_EQ(lines[1].substr(lines[1].find(": longer")),
            ": longer than 65497 bytes (19 more dropped since the last line)\n");
  EXPECT_EQ(relay->Stats().dropped.load(), 21u);
  EXPECT_TRUE(log_->Matching("Stopping").empty());
}

TEST_F(UDPProxyTest, OversizedAnswersAreDroppedAndLoggedAtMostOnceAMinute) {
  // Only IPv6 carries an answer longer than the relay passes back: 65508 to
  // 65527 bytes. Such an answer is dropped whole, not passed on cut.
  std::error_code ec;
  udp::socket backend(peer_.ctx);
  backend.open(udp::v6(), ec);
  if (!ec) backend.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  TestLimitClock clock;
  auto made = NewUDPProxy(Addr("127.0.0.1", 0), Addr("::1", backend.local_endpoint().port()),
                          std::make_shared<const std::string>());
  ASSERT_TRUE(made.has_value());
  relays_.push_back(*made);
  runs_.push_back(StartRun(*made));
  udp::socket client = peer_.BindUDP();
  Send(client, *made, "open");
  udp::endpoint flow_port;
  ASSERT_EQ(peer_.Receive(backend, &flow_port).data, "open");
  for (int minute = 0; minute < 2; ++minute) {
    for (int i = 0; i < (minute ? 1 : 20); ++i) {
      const std::size_t size = i % 2 ? 65527 : UDPProxy::kDatagramBufferSize + 1;
      backend.send_to(asio::buffer(std::string(size, 'z')), flow_port);
      backend.send_to(asio::buffer("fits"s), flow_port);
      EXPECT_EQ(peer_.Receive(client, nullptr).data, "fits");
    }
    EXPECT_EQ(log_->Matching("Dropping a datagram from udp/").size(), minute + 1u);
    clock.Advance(std::chrono::seconds(61));
  }
  const auto lines = log_->Matching("Dropping a datagram from udp/");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(lines[1].find(": longer")),
            ": longer than 65507 bytes (19 more dropped since the last line)\n");
}

TEST_F(UDPProxyTest, CloseEndsEveryFlowSilently) {
  auto relay = Start("");
  ASSERT_TRUE(relay);
  udp::socket a = peer_.BindUDP(), b = peer_.BindUDP();
  Send(a, relay, "a");
  Send(b, relay, "b");
  peer_.Receive(*backend_, nullptr);
  peer_.Receive(*backend_, nullptr);
  ASSERT_EQ(relay->FlowCount(), 2u);

  relay->Close();
  EXPECT_EQ(runs_.back().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(WaitFor([&] { return relay->FlowCount() == 0; }));
  EXPECT_TRUE(RelayLines().empty());
}

TEST_F(UDPProxyTest, FlowToItselfCountsAsUnopened) {
  // The port range narrows in a network namespace of the test's own only.
  if (!InOwnNetworkNamespace()) return RunInOwnNetworkNamespace();
  // A next hop without a socket whose port the system hands out as the
  // flow socket's own: the flow would talk to itself.
  uint16_t port = backend_->local_endpoint().port();
  backend_->close();
  auto relay = Start("H", {}, port);
  ASSERT_TRUE(relay);
  udp::socket client = peer_.BindUDP();  // before the range narrows
  {
    OnlyEphemeralPort only(port);
    if (!only.Active()) GTEST_SKIP() << "the ephemeral port range cannot be changed here";
    Send(client, relay, "hello");
    WaitFor([&] { return relay->FlowCount() > 0 || !log_->Lines().empty(); });
  }
  EXPECT_TRUE(peer_.Receive(client, nullptr, 300ms).timed_out);
  EXPECT_EQ(relay->FlowCount(), 0u);
  auto lines = log_->Matching("Can't proxy a datagram to udp/127.0.0.1:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Can't proxy a datagram to udp/127.0.0.1:" + std::to_string(port) + ": " +
                          ErrorFromCode(asio::error::connection_refused).Message() + "\n");
  EXPECT_EQ(relay->Stats().dialFailures.load(), 1u);
  EXPECT_EQ(relay->Stats().lastDialFailureError.Get(),
            ErrorFromCode(asio::error::connection_refused).Message());
}

TEST_F(UDPProxyTest, FlowsAreBoundedAndTheProcessKeepsServing) {
  constexpr int kSources = 300;
  // Everything the test itself needs exists before the limit drops.
  std::vector<udp::socket> sources;
  for (int i = 0; i < kSources; ++i) sources.push_back(SenderSocket(peer_));
  udp::socket late = SenderSocket(peer_);
  tcp::acceptor tcp_backend = peer_.Listen();
  auto tcp_relay =
      NewTCPProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", tcp_backend.local_endpoint().port()),
                  std::make_shared<const std::string>("T"));
  ASSERT_TRUE(tcp_relay.has_value());
  relays_.push_back(*tcp_relay);
  runs_.push_back(StartRun(*tcp_relay));
  tcp::socket tcp_client(peer_.ctx);
  tcp_client.open(tcp::v4());

  // Long enough for every batch below to be handled while the first flow
  // lives (flows are not extended by what the sources send).
  UDPOptions options{4s};
#ifdef __linux__
  // The bound comes from the descriptor limit, as in the service: 64 beyond
  // what the relay threads hold, as many as the machine's CPUs make them.
  const std::size_t threads = RelayThreadDescriptors();
  const int low = static_cast<int>(threads) + 64;
  if (DescriptorsBelow(low) > threads + 32) {
    GTEST_SKIP() << "too many descriptors open for a limit of 64 beyond the relay threads";
  }
  DescriptorLimit limit(low);
#else
  options.maxFlows = 16;
#endif
  auto relay = Start("", options);
  ASSERT_TRUE(relay);
  ASSERT_GT(relay->MaxFlows(), 0u);
  ASSERT_LE(relay->MaxFlows(), 24u);

  // In batches, each closed by a marker on the first flow: datagrams are
  // handled in order, so once the marker arrives the batch was handled (and
  // the listener's receive buffer never overflows).
  for (int i = 0; i < kSources; ++i) {
    Send(sources[i], relay, "d");
    if (i % 50 != 49 && i != kSources - 1) continue;
    const std::string marker = "end of " + std::to_string(i);
    Send(sources[0], relay, marker);
    for (;;) {
      auto got = peer_.Receive(*backend_, nullptr);
      ASSERT_FALSE(got.timed_out) << log_->Lines().size() << " lines logged, the last: "
                                  << (log_->Lines().empty() ? "" : log_->Lines().back());
      if (got.data == marker) break;
    }
  }
  EXPECT_EQ(relay->FlowCount(), relay->MaxFlows());

  // A stream relay of the same process still serves.
  tcp_client.connect(TCPFrontend(*tcp_relay));
  asio::write(tcp_client, asio::buffer("ping"s));
  auto upstream = peer_.Accept(tcp_backend);
  ASSERT_TRUE(upstream);
  EXPECT_EQ(peer_.ReadN(*upstream, 5).data, "Tping");
  upstream->close();
  tcp_client.close();

  // One line for the whole episode, not one per datagram.
  auto lines = RelayLines();
  EXPECT_EQ(lines.size(), 1u) << "first: " << (lines.empty() ? "" : lines.front());
  EXPECT_EQ(log_->Matching("Dropping datagrams from new sources on udp/" +
                           relay->FrontendAddr().String() + ": ")
                .size(),
            1u);

  // Once the flows have expired, new sources are served again.
  ASSERT_TRUE(WaitFor([&] { return relay->FlowCount() == 0; }, 10s));
  Send(late, relay, "again");
  EXPECT_EQ(peer_.Receive(*backend_, nullptr).data, "again");
}

TEST_F(UDPProxyTest, OneFlowBudgetForEveryRelayOfTheProcess) {
#ifndef __linux__
  GTEST_SKIP() << "the budget comes from the descriptor limit, which Windows does not have";
#else
  // Three relays whose next hop never answers, and sources enough for each
  // to take the whole budget on its own: together they keep no more flows
  // than one would, so the descriptors beyond them stay for the streams.
  constexpr int kSources = 20;
  std::vector<udp::socket> sources;
  for (int i = 0; i < kSources; ++i) sources.push_back(SenderSocket(peer_));
  IoContext();  // the relays' threads start first: they raise the limit to the hard one
  // 64 beyond what the relay threads hold, as many as the machine's CPUs
  // make them: a budget of 16 flows.
  const std::size_t threads = RelayThreadDescriptors();
  const int low = static_cast<int>(threads) + 64;
  if (DescriptorsBelow(low) > threads + 24) {
    GTEST_SKIP() << "too many descriptors open for a limit of 64 beyond the relay threads";
  }
  DescriptorLimit limit(low);
  std::vector<std::shared_ptr<UDPProxy>> relays;
  for (int r = 0; r < 3; ++r) {
    relays.push_back(Start("", UDPOptions{10s}));
    ASSERT_TRUE(relays.back());
  }
  const std::size_t budget = relays[0]->MaxFlows();
  ASSERT_GT(budget, 0u);
  ASSERT_LT(budget, std::size_t{kSources});
  for (auto& relay : relays) {
    // Datagrams are handled in order: once the relay says it drops new
    // sources, the flows it could open are open.
    for (auto& source : sources) Send(source, relay, "d");
    const std::string dropping =
        "Dropping datagrams from new sources on udp/" + relay->FrontendAddr().String() + ": ";
    ASSERT_TRUE(WaitFor([&] { return log_->Matching(dropping).size() == 1; }))
        << relay->FlowCount() << " flows; the last line: "
        << (log_->Lines().empty() ? "" : log_->Lines().back());
  }
  std::size_t flows = 0;
  for (auto& relay : relays) flows += relay->FlowCount();
  EXPECT_EQ(flows, budget);
  EXPECT_EQ(relays[0]->FlowCount(), budget);  // the first relay took it all
  EXPECT_EQ(RelayLines().size(), 3u);  // one episode each, nothing else
#endif
}

// A listener on a wildcard address answers each client from the address the
// client sent to: a connected client (as resolvers, games and VPN clients
// use) takes answers from that address only. Each case: the listen address
// (empty: every IPv6 address), then per client its own address and the one
// it sends to. A listener bound to one address answers from it as ever.
//
// The extra addresses (127.0.0.2 and 127.0.0.3, routed to the loopback on
// Linux; fd00::2 added to it) need a network namespace of the test's own,
// which the ctest entry proxy_test_netns makes (tests/proxy/in_netns.sh).
// Under Wine the sockets are made by the prefix's wineserver, which runs
// outside any namespace the test could make: there the test runs in the
// machine's own, on the addresses every Linux host routes to its loopback.
TEST_F(UDPProxyTest, WildcardListenerAnswersFromTheAddressTheClientSentTo) {
  const bool wine = RunningUnderWine();
  if (!wine && !std::getenv("GAVO_TEST_NETNS")) {
    GTEST_SKIP() << "needs a network namespace of its own with 127.0.0.2 and fd00::2 on its "
                    "loopback: run through the ctest entry proxy_test_netns (as root)";
  }
  struct Client {
    const char* from;
    const char* to;
  };
  struct Case {
    const char* listen;
    std::vector<Client> clients;
  } cases[] = {
      {"0.0.0.0", {{"127.0.0.1", "127.0.0.2"}, {"127.0.0.1", "127.0.0.3"}}},
      {"", wine ? std::vector<Client>{{"::1", "::1"}}
                : std::vector<Client>{{"::1", "fd00::2"}, {"::1", "::1"}}},
      {"127.0.0.2", {{"127.0.0.1", "127.0.0.2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("listening on \"") + c.listen + "\"");
    auto made = NewUDPProxy(Addr(c.listen, 0), Addr("127.0.0.1", backend_->local_endpoint().port()),
                            std::make_shared<const std::string>("H"));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    relays_.push_back(*made);
    runs_.push_back(StartRun(*made));
    const uint16_t port = (*made)->FrontendAddr().port;
    for (const Client& cl : c.clients) {
      SCOPED_TRACE(std::string(cl.from) + " to " + cl.to);
      udp::socket client = peer_.BindUDP(cl.from);
      const udp::endpoint to(asio::ip::make_address(cl.to), port);
      // Wine limits: WSARecvMsg reports the destination, but WSASendMsg
      // ignores its control messages, so the system picks the answer's source
      // address (127.0.0.1, ::1) as if none were given; a socket bound to
      // 127.0.0.2 answers from 127.0.0.1 too. Under Wine the client is not
      // connected: the answers must still come through both calls.
      if (!wine) client.connect(to);
      client.send_to(asio::buffer("ping"s), to);
      udp::endpoint flow_port;
      ASSERT_EQ(peer_.Receive(*backend_, &flow_port).data, "Hping");
      backend_->send_to(asio::buffer("pong"s), flow_port);
      backend_->send_to(asio::buffer("pong again"s), flow_port);
      // A connected socket receives only what comes from the address it is
      // connected to.
      udp::endpoint from;
      auto answer = peer_.Receive(client, &from, 2s);
      ASSERT_FALSE(answer.timed_out) << "no answer from " << to;
      EXPECT_EQ(answer.data, "pong");
      if (!wine) {
        EXPECT_EQ(from, to);
      }
      EXPECT_EQ(peer_.Receive(client, nullptr, 2s).data, "pong again");
    }
    // The pending receive (on Windows an overlapped WSARecvMsg) ends with
    // the listener.
    (*made)->Close();
    EXPECT_EQ(runs_.back().wait_for(5s), std::future_status::ready);
  }
  EXPECT_TRUE(RelayLines().empty());
}

TEST_F(UDPProxyTest, ManyDatagramsArriveIntactBothWays) {
  constexpr uint32_t kDatagrams = 3000, kWindow = 16;
  auto relay = Start("HDR");
  ASSERT_TRUE(relay);
  udp::socket client = peer_.BindUDP();
  udp::endpoint flow;
  for (uint32_t base = 0; base < kDatagrams; base += kWindow) {
    for (uint32_t seq = base; seq < base + kWindow; ++seq)
      Send(client, relay, BulkDatagram(seq, 1));
    for (uint32_t seq = base; seq < base + kWindow; ++seq) {
      auto got = peer_.Receive(*backend_, &flow);
      ASSERT_FALSE(got.timed_out) << "datagram " << seq;
      ASSERT_EQ(got.data, "HDR" + BulkDatagram(seq, 1)) << "datagram " << seq;
    }
    for (uint32_t seq = base; seq < base + kWindow; ++seq) {
      backend_->send_to(asio::buffer(BulkDatagram(seq, 2)), flow);
    }
    for (uint32_t seq = base; seq < base + kWindow; ++seq) {
      auto got = peer_.Receive(client, nullptr);
      ASSERT_FALSE(got.timed_out) << "answer " << seq;
      ASSERT_EQ(got.data, BulkDatagram(seq, 2)) << "answer " << seq;
    }
  }
  EXPECT_EQ(relay->FlowCount(), 1u);
}

TEST_F(UDPProxyTest, InterleavedBurstsKeepEachFlowsOrderBothWays) {
  // Bursts from several sources reach the relay together, so that reads and
  // sends take several datagrams at once: each flow still carries its own
  // datagrams, all of them, in order, and so do the answers.
  constexpr int kSources = 4, kEach = 60;
  auto relay = Start("H");
  ASSERT_TRUE(relay);
  std::vector<udp::socket> clients;
  for (int c = 0; c < kSources; ++c) clients.push_back(peer_.BindUDP());
  for (int i = 0; i < kEach; ++i) {
    for (int c = 0; c < kSources; ++c) {
      Send(clients[c], relay, std::to_string(c) + ":" + std::to_string(i));
    }
  }
  std::map<uint16_t, std::vector<std::string>> by_flow;  // the flow's port: what it carried
  std::map<uint16_t, udp::endpoint> flow_of;
  for (int n = 0; n < kSources * kEach; ++n) {
    udp::endpoint via;
    auto got = peer_.Receive(*backend_, &via);
    ASSERT_FALSE(got.timed_out) << n << " of " << kSources * kEach;
    by_flow[via.port()].push_back(got.data);
    flow_of[via.port()] = via;
  }
  ASSERT_EQ(by_flow.size(), static_cast<std::size_t>(kSources));
  std::map<int, udp::endpoint> flow_of_client;
  for (auto& [port, data] : by_flow) {
    ASSERT_EQ(data.size(), static_cast<std::size_t>(kEach));
    const std::string source = data[0].substr(1, data[0].find(':') - 1);  // after "H"
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(data[i], "H" + source + ":" + std::to_string(i));
    flow_of_client[std::stoi(source)] = flow_of[port];
  }
  for (int i = 0; i < kEach; ++i) {
    for (int c = 0; c < kSources; ++c) {
      backend_->send_to(asio::buffer("a" + std::to_string(c) + ":" + std::to_string(i)),
                        flow_of_client[c]);
    }
  }
  for (int c = 0; c < kSources; ++c) {
    for (int i = 0; i < kEach; ++i) {
      auto got = peer_.Receive(clients[c], nullptr);
      ASSERT_FALSE(got.timed_out) << "answer " << i << " to " << c;
      EXPECT_EQ(got.data, "a" + std::to_string(c) + ":" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace gavo::proxy::testing
