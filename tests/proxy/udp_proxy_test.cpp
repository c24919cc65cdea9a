#include "zum/proxy/udp_proxy.h"

#include <gtest/gtest.h>

#include "tests/proxy/testutil.h"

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
    log::SetOutput(nullptr);
    log::SetFlags(log::kStdFlags);
  }

  // A running relay from 127.0.0.1:0 to backend_ (or to backend_port).
  std::shared_ptr<UDPProxy> Start(std::string header, UDPOptions options = {},
                                  uint16_t backend_port = 0) {
    if (!backend_port) backend_port = backend_->local_endpoint().port();
    auto relay = NewUDPProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", backend_port),
                             std::make_shared<const std::string>(std::move(header)), options);
    EXPECT_TRUE(relay.has_value()) << relay.error().Message();
    relays_.push_back(*relay);
    runs_.push_back(StartRun(*relay));
    return std::dynamic_pointer_cast<UDPProxy>(*relay);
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
  uint16_t port = backend_->local_endpoint().port();
  backend_->close();
  auto relay = Start("H", {}, port);
  udp::socket client = peer_.BindUDP();
  Send(client, relay, "1");
  Send(client, relay, "2");
  ASSERT_TRUE(WaitFor([&] { return relay->FlowCount() == 1; }));
  // No event shows that the reports have been read; give them a moment.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay->FlowCount(), 1u);

  backend_.emplace(peer_.ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(UDPProxyTest, OversizedDatagramIsDroppedAndTheRelayGoesOn) {
  auto relay = Start(std::string(10, 'H'));
  udp::socket client = peer_.BindUDP();
  // The largest IPv4 datagram does not fit behind a 10-byte header.
  Send(client, relay, std::string(UDPProxy::kDatagramBufferSize, 'x'));
  Send(client, relay, std::string(UDPProxy::kDatagramBufferSize - 10, 'y'));  // just fits
  auto got = peer_.Receive(*backend_, nullptr);
  EXPECT_EQ(got.data, std::string(10, 'H') + std::string(UDPProxy::kDatagramBufferSize - 10, 'y'));
  EXPECT_EQ(log_->Matching("Dropping a datagram from udp/").size(), 1u);
  EXPECT_TRUE(log_->Matching("Stopping").empty());
}

TEST_F(UDPProxyTest, CloseEndsEveryFlowSilently) {
  auto relay = Start("");
  udp::socket a = peer_.BindUDP(), b = peer_.BindUDP();
  Send(a, relay, "a");
  Send(b, relay, "b");
  peer_.Receive(*backend_, nullptr);
  peer_.Receive(*backend_, nullptr);
  ASSERT_EQ(relay->FlowCount(), 2u);

  relay->Close();
  EXPECT_EQ(runs_.back().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(WaitFor([&] { return relay->FlowCount() == 0; }));
  EXPECT_TRUE(log_->Lines().empty());
}

}  // namespace
}  // namespace gavo::proxy::testing
