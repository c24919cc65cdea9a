// The socket options every dial asks for before its connect. asio binds a
// socket itself before an overlapped connect (ConnectEx), and a port taken by
// such an explicit bind comes from a pool that ignores the destination: without
// SO_REUSE_UNICASTPORT, set before that bind, a busy relay runs out of
// ports after some 16 000 connections. Wine ignores the option, so the test
// looks at the request through the dial path's hook, not at its effect.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <vector>

#include "tests/proxy/testutil.h"
#include "net/platform.h"
#include "zum/proxy/tcp_proxy.h"
#include "zum/proxy/tcps_proxy.h"
#include "zum/proxy/udp_proxy.h"

namespace gavo::proxy::testing {
namespace {

constexpr int kReuseUnicastPort = 0x3007;

struct OptionSeen {
  int level, name, value;
  bool bound, connected;  // the socket's state when the option was set
};
std::mutex seen_mu;
std::vector<OptionSeen> seen;

void RecordOption(std::uintptr_t socket, int level, int name, int value) {
  sockaddr_storage addr;
  int len = sizeof addr;
  const bool bound = getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  len = sizeof addr;
  const bool connected = getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  std::lock_guard lock(seen_mu);
  seen.push_back({level, name, value, bound, connected});
}

// One dial of each kind through a relay: the plain pair, the TLS stream, a
// datagram flow. Each dial socket asks for the option once, unbound.
TEST(DialOptionsTest, EveryDialAsksForPortReuseBeforeItBinds) {
  for (const char* type : {"tcp", "tcps", "udp"}) {
    SCOPED_TRACE(type);
    {
      std::lock_guard lock(seen_mu);
      seen.clear();
    }
    SetDialOptionHookForTesting(RecordOption);
    Peer peer;
    auto header = std::make_shared<const std::string>("");
    std::shared_ptr<Proxy> relay;
    if (std::string(type) == "udp") {
      udp::socket backend = peer.BindUDP();
      auto made = NewUDPProxy(Addr("127.0.0.1", 0),
                              Addr("127.0.0.1", backend.local_endpoint().port()), header);
      ASSERT_TRUE(made) << made.error().Message();
      relay = *made;
      auto run = StartRun(relay);
      udp::socket client = peer.BindUDP();
      client.send_to(asio::buffer(std::string("ping")), UDPFrontend(relay));
      udp::endpoint from;
      EXPECT_EQ(peer.Receive(backend, &from).data, "ping");
      relay->Close();
      run.wait_for(5s);
    } else {
      tcp::acceptor backend = peer.Listen();
      const NetAddr hop = Addr("127.0.0.1", backend.local_endpoint().port());
      auto made = std::string(type) == "tcp"
                      ? NewTCPProxy(Addr("127.0.0.1", 0), hop, header)
                      : NewTCPSProxy(Addr("127.0.0.1", 0), hop, header, TlsSettings{});
      ASSERT_TRUE(made) << made.error().Message();
      relay = *made;
      auto run = StartRun(relay);
      tcp::socket client = peer.Connect(TCPFrontend(relay));
      EXPECT_TRUE(peer.Accept(backend));
      relay->Close();
      run.wait_for(5s);
    }
    SetDialOptionHookForTesting(nullptr);
    std::lock_guard lock(seen_mu);
    int asked = 0;
    for (const OptionSeen& o : seen) {
      if (o.level != SOL_SOCKET || o.name != kReuseUnicastPort) continue;
      ++asked;
      EXPECT_EQ(o.value, 1);
      EXPECT_FALSE(o.bound) << "set after the socket was bound: too late for its port";
      EXPECT_FALSE(o.connected);
    }
    EXPECT_EQ(asked, 1);
  }
}

}  // namespace
}  // namespace gavo::proxy::testing
