// Every way a pair can end must close both of its sockets. Counted on Linux
// through /proc/self/fd; other systems skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "tests/proxy/testutil.h"
#include "tests/testutil/descriptors.h"
#include "net/pair_loop.h"
#include "net/runtime.h"
#include "zum/proxy/tcp_proxy.h"
#include "zum/proxy/tcps_proxy.h"

namespace gavo::proxy::testing {
namespace {

#ifdef __linux__
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

TEST(ProxyLeakTest, EveryEndingClosesBothSockets) {
#ifndef __linux__
  GTEST_SKIP() << "descriptors are counted through /proc";
#else
  auto log = std::make_shared<LogCapture>();
  log::SetOutput(log);
  Peer peer;
  std::vector<std::shared_ptr<Proxy> > relays;
  std::vector<std::shared_future<void> > runs;
  auto start = [&](uint16_t port) {
    auto relay = NewTCPProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", port),
                             std::make_shared<const std::string>("H"));
    EXPECT_TRUE(relay.has_value()) << relay.error().Message();
    if (!relay) return std::shared_ptr<Proxy>();  // ASSERTed before use
    relays.push_back(*relay);
    runs.push_back(StartRun(*relay));
    return *relay;
  };
  // The descriptors of both io_contexts' reactors (made on first use) live on.
  tcp::acceptor(IoContext(), tcp::v4()).close();
  peer.Listen().close();
  const std::size_t before = OpenDescriptors();

  tcp::acceptor backend = peer.Listen();
  auto relay = start(backend.local_endpoint().port());
  ASSERT_TRUE(relay);
  tcp::acceptor closed = peer.Listen();
  uint16_t closed_port = closed.local_endpoint().port();
  closed.close();
  auto refusing = start(closed_port);
  ASSERT_TRUE(refusing);
  // A next hop whose accept queue is full drops new handshakes: dials hang.
  tcp::acceptor full(peer.ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  tcp::socket filler = peer.Connect(full.local_endpoint());
  auto hanging = start(full.local_endpoint().port());
  ASSERT_TRUE(hanging);
  // The two listeners and the filler here, per relay its listener, and per
  // relay thread the socket that its next dial will use, opened as it starts
  // to accept for the first relay.
  const std::size_t idle = before + 3 + 3 + PairsPerLoopForTesting().size();
  ASSERT_TRUE(WaitFor([&] { return OpenDescriptors() == idle; }))
      << OpenDescriptors() << " open, " << idle << " expected";

  // Many pairs at once, each ending normally: client's end first.
  std::vector<tcp::socket> clients, upstreams;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(peer.Connect(TCPFrontend(relay)));
    auto up = peer.Accept(backend);
    ASSERT_TRUE(up);
    upstreams.push_back(std::move(*up));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    asio::write(clients[i], asio::buffer("ping"s));
    clients[i].shutdown(tcp::socket::shutdown_send);
    ASSERT_EQ(peer.ReadToEnd(upstreams[i]).data, "Hping");
    upstreams[i].close();
    EXPECT_EQ(peer.ReadToEnd(clients[i]).ec, asio::error::eof);
    clients[i].close();
  }

  // A next hop that resets mid-stream, and a client that does.
  for (bool client_resets : {false, true}) {
    tcp::socket client = peer.Connect(TCPFrontend(relay));
    auto up = peer.Accept(backend);
    ASSERT_TRUE(up);
    asio::write(client, asio::buffer("x"s));
    EXPECT_EQ(peer.ReadN(*up, 2).data, "Hx");
    tcp::socket& resetting = client_resets ? client : *up;
    tcp::socket& other = client_resets ? *up : client;
    resetting.set_option(asio::socket_base::linger(true, 0));
    resetting.close();
    EXPECT_FALSE(peer.ReadToEnd(other).timed_out);
    other.close();
  }

  // Refused dials.
  for (int i = 0; i < 5; ++i) {
    tcp::socket client = peer.Connect(TCPFrontend(refusing));
    EXPECT_FALSE(peer.ReadToEnd(client).timed_out);
  }
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == idle; }))
      << OpenDescriptors() << " open, " << idle << " expected";

  // Dials that never complete end when their relay closes.
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(peer.Connect(TCPFrontend(hanging)));
  for (auto& r : relays) r->Close();
  for (auto& c : waiting) EXPECT_FALSE(peer.ReadToEnd(c).timed_out);
  for (auto& f : runs) EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  waiting.clear();
  filler.close();
  full.close();
  backend.close();
  relays.clear();
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == before; }))
      << OpenDescriptors() << " open, " << before << " expected";
  log::SetOutput(nullptr);
#endif
}

TEST(ProxyLeakTest, AcceptWaitsOutAShortageOfDescriptors) {
#if !defined(__linux__)
  GTEST_SKIP() << "uses the POSIX descriptor limit";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory checks need descriptors";
#else
  auto log = std::make_shared<LogCapture>();
  log::SetOutput(log);
  log::SetFlags(0);
  Peer peer;
  tcp::acceptor backend = peer.Listen();
  auto made = NewTCPProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", backend.local_endpoint().port()),
                          nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto relay = *made;
  const std::size_t listening = OpenDescriptors();
  auto run = StartRun(relay);
  // Each relay thread opens its next dial's socket as it starts to accept for
  // the relay; until then its start-up (the allocator's first use on that
  // thread reads a system file) may hold a descriptor for a moment, which
  // would come free in the middle of the shortage below.
  ASSERT_TRUE(
      WaitFor([&] { return OpenDescriptors() >= listening + PairsPerLoopForTesting().size(); }));
  tcp::socket client(peer.ctx);
  client.open(tcp::v4());

  // Use up every descriptor the process may open, then connect. The limit
  // lies above those open now, as many as the relay threads of the
  // machine's CPUs hold.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, testutil::HighestDescriptor() + 1 + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> hogs;
  for (int fd; (fd = dup(0)) >= 0;) hogs.push_back(fd);
  if (hogs.empty()) setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(hogs.empty()) << "no descriptor was free under the limit";
  client.connect(TCPFrontend(relay));
  bool waited = WaitFor([&] { return !log->Matching("Can't accept on tcp/").empty(); });
  // One descriptor comes free: enough to accept, not to dial as well. The
  // client stays in the backlog unless the dial has its socket already.
  asio::write(client, asio::buffer("late"s));
  close(hogs.back());
  hogs.pop_back();
  WaitFor([&] { return relay->Stats().accepted > 0 || !log->Matching("Can't forward").empty(); },
          1s);
  setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : hogs) close(fd);
  ASSERT_TRUE(waited);

  // The relay goes on once descriptors are free again, and the client that
  // waited is relayed, never accepted and then reset for want of a
  // descriptor for its dial.
  auto up = peer.Accept(backend);
  ASSERT_TRUE(up);
  EXPECT_EQ(peer.ReadN(*up, 4).data, "late");
  EXPECT_TRUE(log->Matching("Can't forward").empty());
  EXPECT_TRUE(log->Matching("Stopping").empty());
  relay->Close();
  EXPECT_EQ(run.wait_for(5s), std::future_status::ready);
  // The pair's sockets close on its loop's thread: gone before the next test
  // in this process counts descriptors.
  EXPECT_TRUE(WaitFor([&] { return relay->Stats().open == 0; }));
  log::SetOutput(nullptr);
  log::SetFlags(log::kStdFlags);
#endif
}

TEST(ProxyLeakTest, AShortageOfDescriptorsIsLoggedOncePerEpisode) {
#if !defined(__linux__)
  GTEST_SKIP() << "uses the POSIX descriptor limit";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory checks need descriptors";
#else
  // Both accept loops: the plain relay's, where every relay thread opens its
  // next dial's socket before it accepts (so one descriptor per thread and
  // one more let it accept one client whether or not those sockets were
  // open when the shortage began), and the one of the TLS relay, which dials
  // after it (one, whose dial then fails).
  IoContext();  // makes the relay threads
  const int threads = static_cast<int>(PairsPerLoopForTesting().size());
  const struct {
    const char* name;
    bool tls;
    int freed;
  } cases[] = {{"tcps", true, 1}, {"tcp", false, threads + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<LogCapture>();
    log::SetOutput(log);
    log::SetFlags(0);
    TestLimitClock clock;
    Peer peer;
    tcp::acceptor backend = peer.Listen();  // never accepts: dials wait in its backlog
    const NetAddr hop = Addr("127.0.0.1", backend.local_endpoint().port());
    auto made = c.tls ? NewTCPSProxy(Addr("127.0.0.1", 0), hop, nullptr, TlsSettings{})
                      : NewTCPProxy(Addr("127.0.0.1", 0), hop, nullptr);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    auto relay = *made;
    auto run = StartRun(relay);
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 2; ++i) clients.emplace_back(peer.ctx).open(tcp::v4());
    const auto lines = [&] { return log->Matching("Can't accept on tcp/").size(); };

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> hogs;
    const auto hog_all = [&] {
      for (int fd; (fd = dup(0)) >= 0;) hogs.push_back(fd);
    };
    hog_all();
    clients[0].connect(TCPFrontend(relay));
    const bool first = WaitFor([&] { return lines() == 1; });
    // Descriptors come free and the waiting client is accepted; the shortage
    // comes back with the next client: the same episode.
    for (int i = 0; i < c.freed; ++i) {
      close(hogs.back());
      hogs.pop_back();
    }
    const bool accepted = WaitFor(
        [&] { return relay->Stats().accepted == 1 && (!c.tls || relay->Stats().open == 0); });
    hog_all();
    clients[1].connect(TCPFrontend(relay));
    const int reads = TestLimitClock::Reads();
    const bool retried = WaitFor([&] { return TestLimitClock::Reads() >= reads + 2; });
    const std::size_t within_episode = lines();
    // Once accepts have gone on for a while without a shortage, the next
    // one is a new episode.
    clock.Advance(std::chrono::seconds(11));
    const bool again = WaitFor([&] { return lines() == 2; });
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : hogs) close(fd);
    EXPECT_TRUE(first);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(retried);
    EXPECT_EQ(within_episode, 1u);
    EXPECT_TRUE(again) << lines() << " lines";

    EXPECT_TRUE(log->Matching("Stopping").empty());
    relay->Close();
    EXPECT_EQ(run.wait_for(5s), std::future_status::ready);
    clients.clear();
    EXPECT_TRUE(WaitFor([&] { return relay->Stats().open == 0; }));
    log::SetOutput(nullptr);
    log::SetFlags(log::kStdFlags);
  }
#endif
}

}  // namespace
}  // namespace gavo::proxy::testing
