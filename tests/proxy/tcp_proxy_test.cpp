#include "zum/proxy/tcp_proxy.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <poll.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#endif

#include <atomic>
#include <thread>

#include "tests/proxy/testutil.h"
#include "net/pair.h"
#include "net/pair_loop.h"
#include "net/platform.h"
#include "net/runtime.h"
#include "zum/proxy/udp_proxy.h"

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

  // A running relay from 127.0.0.1:0 to backend, or null after a failure:
  // ASSERT it before use.
  std::shared_ptr<Proxy> Start(uint16_t backend_port, std::string header) {
    auto relay = NewTCPProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", backend_port),
                             std::make_shared<const std::string>(std::move(header)));
    EXPECT_TRUE(relay.has_value()) << relay.error().Message();
    if (!relay) return nullptr;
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

// Pipe ends the process holds (none on Windows).
std::size_t OpenPipes() {
  std::size_t n = 0;
#ifdef __linux__
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("pipe:", 0) == 0) ++n;
  }
#endif
  return n;
}

struct KeepAliveSeen {
  bool found = false;
  int on = 0;
  int idle = -1;  // seconds; -1 where the system does not tell
  int interval = -1;
  int probes = -1;
  int nodelay = -1;
};

// The keepalive settings of the relay's own socket with these addresses,
// found among the sockets of this process (the relay runs in it).
KeepAliveSeen RelaySocketKeepAlive(const tcp::endpoint& local, const tcp::endpoint& remote) {
  auto matches = [&](auto handle) {
    tcp::endpoint l, r;
    socklen_t llen = static_cast<socklen_t>(l.capacity());
    socklen_t rlen = static_cast<socklen_t>(r.capacity());
    if (getsockname(handle, l.data(), &llen) != 0 || getpeername(handle, r.data(), &rlen) != 0) {
      return false;
    }
    l.resize(llen);
    r.resize(rlen);
    return l == local && r == remote;
  };
  auto read = [](auto handle, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(handle, level, name, reinterpret_cast<char*>(&value), &len) != 0) return -1;
    return value;
  };
  KeepAliveSeen seen;
#ifdef _WIN32
  // Socket handles are small handle values: try each.
  for (uintptr_t h = 4; h < (1u << 16) && !seen.found; h += 4) {
    SOCKET s = static_cast<SOCKET>(h);
    if (!matches(s)) continue;
    seen.found = true;
    seen.on = read(s, SOL_SOCKET, SO_KEEPALIVE);
    seen.idle = read(s, IPPROTO_TCP, 3);  // TCP_KEEPIDLE (Windows 10 and later)
    seen.nodelay = read(s, IPPROTO_TCP, TCP_NODELAY);
  }
#else
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    if (!matches(fd)) continue;
    seen.found = true;
    seen.on = read(fd, SOL_SOCKET, SO_KEEPALIVE);
    seen.idle = read(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    seen.interval = read(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    seen.probes = read(fd, IPPROTO_TCP, TCP_KEEPCNT);
    seen.nodelay = read(fd, IPPROTO_TCP, TCP_NODELAY);
    break;
  }
#endif
  return seen;
}

// One end of a bulk transfer: writes `total` pattern bytes and half-closes,
// and reads until end of stream, checking every byte against the pattern the
// other end writes. It reads slowly, pausing after every 256 KiB, so that the
// relay's writes meet full buffers and come back short.
class BulkEnd {
 public:
  BulkEnd(tcp::socket& s, uint64_t out_seed, uint64_t in_seed, std::size_t total)
      : s_(s), timer_(s.get_executor()), out_seed_(out_seed), in_seed_(in_seed), total_(total) {}

  void Start() {
    write();
    read();
  }
  bool Done() const { return write_done_ && read_done_; }

  std::size_t received = 0;
  std::size_t first_mismatch = SIZE_MAX;
  std::error_code read_ec, write_ec;

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kPauseEvery = 256 * 1024;

  void write() {
    if (sent_ == total_) {
      s_.shutdown(tcp::socket::shutdown_send, write_ec);
      write_done_ = true;
      return;
    }
    std::size_t n = std::min(kChunk, total_ - sent_);
    for (std::size_t i = 0; i < n; ++i) out_[i] = PatternByte(out_seed_, sent_ + i);
    asio::async_write(s_, asio::buffer(out_, n), [this, n](std::error_code ec, std::size_t) {
      if (ec) {
        write_ec = ec;
        write_done_ = true;
        return;
      }
      sent_ += n;
      write();
    });
  }

  void read() {
    s_.async_read_some(asio::buffer(in_), [this](std::error_code ec, std::size_t n) {
      for (std::size_t i = 0; i < n && first_mismatch == SIZE_MAX; ++i) {
        if (in_[i] != PatternByte(in_seed_, received + i)) first_mismatch = received + i;
      }
      received += n;
      if (ec) {
        read_ec = ec;
        read_done_ = true;
        return;
      }
      if (received / kPauseEvery != (received - n) / kPauseEvery) {
        timer_.expires_after(1ms);
        timer_.async_wait([this](std::error_code) { read(); });
      } else {
        read();
      }
    });
  }

  tcp::socket& s_;
  asio::steady_timer timer_;
  const uint64_t out_seed_, in_seed_;
  const std::size_t total_;
  std::size_t sent_ = 0;
  bool write_done_ = false, read_done_ = false;
  char out_[kChunk];
  char in_[16 * 1024];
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

    // Another process may listen on the other family's same port: a probe
    // that connects proves only that something listens there, so the relay
    // must not have accepted it.
    tcp::socket probe(peer_.ctx);
    std::error_code ec;
    probe.connect({asio::ip::make_address(c.other), front.port}, ec);
    if (!ec) {
      EXPECT_FALSE(WaitFor([&] { return (*relay)->Stats().accepted.load() > 0; }, 500ms))
          << "the listener also took " << c.other;
    }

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
    ASSERT_TRUE(relay);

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
  ASSERT_TRUE(relay);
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
  ASSERT_TRUE(relay);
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

// Close ends every open pair at once, and a pair with a direction still
// running ends with a reset on both legs: a stop must not pass for the end of
// a complete stream. Pair 0 relays both ways, pair 1's client has ended its
// side (the other direction still runs), pair 2 has ended both ways and only
// its last bytes are still on their way: it keeps its orderly end.
TEST_F(TCPProxyTest, CloseEndsEveryOpenPair) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  ASSERT_TRUE(relay);
  std::vector<tcp::socket> clients, upstreams;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(peer_.Connect(TCPFrontend(relay)));
    auto up = peer_.Accept(backend);
    ASSERT_TRUE(up);
    upstreams.push_back(std::move(*up));
  }
  // The pairs are relaying; every peer has read all that reached it (Wine
  // can report a reset behind unread bytes as an orderly end).
  asio::write(clients[0], asio::buffer("x"s));
  EXPECT_EQ(peer_.ReadN(upstreams[0], 1).data, "x");
  asio::write(upstreams[0], asio::buffer("y"s));
  EXPECT_EQ(peer_.ReadN(clients[0], 1).data, "y");
  clients[1].shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(peer_.ReadToEnd(upstreams[1]).ec, asio::error::eof);
  const std::string tail(64 * 1024, 't');  // fits the socket buffers
  asio::write(upstreams[2], asio::buffer(tail));
  upstreams[2].shutdown(tcp::socket::shutdown_send);
  clients[2].shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(peer_.ReadToEnd(upstreams[2]).ec, asio::error::eof);
  // Pair 2 is over once its relay side has passed both ends on.
  EXPECT_TRUE(WaitFor([] { return LiveStreamPairs() == 2; }));

  EXPECT_TRUE(relay->Stats().Listening());
  relay->Close();
  EXPECT_EQ(runs_.back().wait_for(5s), std::future_status::ready);
  // Every pair ends, also where both directions (pair 0) or one (pair 1)
  // were waiting for data when their sockets were closed under them.
  EXPECT_TRUE(WaitFor([] { return LiveStreamPairs() == 0; })) << LiveStreamPairs();
  // Wine limit: the relay's abortive close of a socket that its copies are
  // reading reaches the peer as an orderly end there (seen with nothing
  // unread on either side); Windows and Linux send the reset.
  auto expect_reset = [](const Peer::Read& got) {
    if (RunningUnderWine()) {
      EXPECT_TRUE(got.ec == asio::error::connection_reset || got.ec == asio::error::eof)
          << got.ec.message();
    } else {
      EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
    }
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto got = peer_.ReadToEnd(clients[i]);
    EXPECT_FALSE(got.timed_out);
    expect_reset(got);
  }
  {
    auto got = peer_.ReadToEnd(upstreams[0]);
    EXPECT_FALSE(got.timed_out);
    expect_reset(got);
  }
  if (!RunningUnderWine()) {
    // The next hop of pair 1 has read its end already: its next write meets
    // the reset.
    std::error_code ec;
    for (int i = 0; i < 50 && !ec; ++i) {
      asio::write(upstreams[1], asio::buffer("z"s), ec);
      if (!ec) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                ec == asio::error::connection_aborted)
        << ec.message();
  }
  auto drained = peer_.ReadToEnd(clients[2]);
  EXPECT_EQ(drained.ec, asio::error::eof) << drained.ec.message();
  EXPECT_EQ(drained.data, tail);
  NetAddr front = relay->FrontendAddr();
  auto stops = log_->Matching("Stopping proxy on tcp/" + front.String() + " for tcp/127.0.0.1:" +
                              std::to_string(backend.local_endpoint().port()) + " (");
  EXPECT_EQ(stops.size(), 1u);
  // The status shows it stopped accepting, for the line's reason.
  EXPECT_FALSE(relay->Stats().Listening());
  const std::string why = relay->Stats().StopReason();
  EXPECT_NE(why, "");
  if (!stops.empty()) {
    EXPECT_NE(stops[0].find(" (" + why + ")"), std::string::npos) << stops[0];
  }
  // Closed for good: nothing accepts any more.
  tcp::socket late(peer_.ctx);
  std::error_code ec;
  late.connect(TCPFrontend(relay), ec);
  EXPECT_TRUE(ec);
}

// A relay closed while the route header waits for a next hop that reads
// nothing ends the pair as a stop in any other step does: with a reset to the
// client, never the orderly end of an answer that was empty. (The header goes
// out together with the client's first bytes, up to 256 KiB, which a next hop
// that reads nothing need not take; here the header alone is made longer
// than the socket buffers on both sides can take.)
TEST_F(TCPProxyTest, CloseWhileHeaderWriteWaitsResetsTheClient) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), std::string(16 << 20, 'h'));
  ASSERT_TRUE(relay);
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  auto hop = peer_.Accept(backend);
  ASSERT_TRUE(hop);
  // The header has begun to arrive: the pair is past its dial.
  ASSERT_TRUE(WaitFor([&] { return hop->available() > 0; }));
  relay->Close();
  auto got = peer_.ReadToEnd(client);
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.data, "");
  EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
}

// A next hop without a listener whose port the system hands out as the
// dial's own local port: the connect "succeeds" as a simultaneous open with
// itself. A hop of 0.0.0.0 or :: is dialled as loopback, so the socket then
// meets itself at an address other than the hop's. The port range is narrowed
// inside a network namespace of the test's own, never for the whole machine.
TEST_F(TCPProxyTest, ConnectionToItselfCountsAsRefused) {
  if (!InOwnNetworkNamespace()) return RunInOwnNetworkNamespace();
  for (const char* hop : {"127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(hop);
    uint16_t port = ClosedPort();
    auto relay = NewTCPProxy(Addr("127.0.0.1", 0), Addr(hop, port),
                             std::make_shared<const std::string>("HDR"));
    ASSERT_TRUE(relay.has_value()) << relay.error().Message();
    relays_.push_back(*relay);
    runs_.push_back(StartRun(*relay));
    tcp::socket client(peer_.ctx);
    client.open(tcp::v4());
    client.bind({asio::ip::make_address("127.0.0.1"), 0});  // before the range narrows
    Peer::Read got;
    {
      OnlyEphemeralPort only(port);
      ASSERT_TRUE(only.Active());
      client.connect(TCPFrontend(*relay));
      asio::write(client, asio::buffer("hello"s));
      got = peer_.ReadN(client, 8, 3s);
    }
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.data, "");
    EXPECT_TRUE(got.ec == asio::error::eof || got.ec == asio::error::connection_reset)
        << got.ec.message();
    const std::string prefix = "Can't forward traffic to backend tcp/" + Addr(hop, port).String();
    std::vector<std::string> lines;
    EXPECT_TRUE(WaitFor([&] { return !(lines = log_->Matching(prefix)).empty(); }, 3s));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              prefix + ": " + ErrorFromCode(asio::error::connection_refused).Message() + "\n");
  }
}

TEST_F(TCPProxyTest, ResetIsPassedOnAsReset) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  ASSERT_TRUE(relay);
  {
    SCOPED_TRACE("the next hop resets after an answer");
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    // The pair is set up once a byte has crossed it; a reset before that
    // would meet the relay's dial instead of its copy.
    asio::write(client, asio::buffer("x"s));
    ASSERT_EQ(peer_.ReadN(*upstream, 1).data, "x");
    asio::write(*upstream, asio::buffer(std::string(100, 'a')));
    AbortiveClose(*upstream);
    auto got = peer_.ReadToEnd(client);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.data, std::string(100, 'a'));
    // Wine limit: a socket that holds unread data when the reset arrives
    // reports end of stream after that data, not the reset (seen without
    // any relay in between). Windows and Linux report the reset.
    if (!RunningUnderWine()) {
      EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
    }
  }
  {
    SCOPED_TRACE("the next hop resets in the middle of bulk");
    [[maybe_unused]] const std::size_t inherited = OpenPipes();
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    asio::write(client, asio::buffer("x"s));
    ASSERT_EQ(peer_.ReadN(*upstream, 1).data, "x");
    // More than the sockets hold while the client does not read: the relay
    // meets back-pressure and then reads whole buffers (bulk).
    const std::string bulk(8 << 20, 'b');
    asio::async_write(*upstream, asio::buffer(bulk), [](std::error_code, std::size_t) {});
    peer_.ctx.restart();
    peer_.ctx.run_for(200ms);
    ASSERT_EQ(peer_.ReadN(client, 1 << 20).data.size(), std::size_t{1} << 20);
#ifdef __linux__
    // The bulk goes through a pipe once the relay has made 1 MiB of large
    // reads, which it may not have yet where the client's socket took much
    // of that MiB while it did not read: read on until then (within the
    // bulk, which is in flight).
    for (std::size_t read = 1 << 20; OpenPipes() <= inherited && read < (6u << 20);
         read += 256 << 10) {
      ASSERT_EQ(peer_.ReadN(client, 256 << 10).data.size(), std::size_t{256} << 10);
    }
    EXPECT_GT(OpenPipes(), inherited);
#endif
    AbortiveClose(*upstream);
    peer_.ctx.restart();
    peer_.ctx.poll();
    auto got = peer_.ReadToEnd(client);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.data.find_first_not_of('b'), std::string::npos);
    if (!RunningUnderWine()) {
      EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
    }
  }
  {
    SCOPED_TRACE("the client resets mid-stream");
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    asio::write(client, asio::buffer("abc"s));
    EXPECT_EQ(peer_.ReadN(*upstream, 3).data, "abc");
    AbortiveClose(client);
    auto got = peer_.ReadToEnd(*upstream);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.data, "");
    // Wine limit: the relay's read of the reset client sometimes reports end
    // of stream instead of the reset (seen on a loaded machine), and the
    // relay can only pass on what it was told.
    if (!RunningUnderWine()) {
      EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
    } else {
      EXPECT_TRUE(got.ec == asio::error::connection_reset || got.ec == asio::error::eof)
          << got.ec.message();
    }
  }
  // A reset that meets the relay waiting, with nothing unread anywhere, ends
  // the pair even though the other peer stays connected and says nothing:
  // passed on as an end of stream, it would leave that peer a half-closed
  // pair that looks complete. (Windows reports the reset to the pending
  // wait; a read after it may then find only an end of stream, as Wine's
  // does.)
  auto quiet_relay = Start(backend.local_endpoint().port(), "");
  ASSERT_TRUE(quiet_relay);
  for (bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "the client resets while the pair is quiet"
                               : "the next hop resets while the pair is quiet");
    tcp::socket client = peer_.Connect(TCPFrontend(quiet_relay));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    asio::write(client, asio::buffer("x"s));
    ASSERT_EQ(peer_.ReadN(*upstream, 1).data, "x");
    tcp::socket& resetting = client_resets ? client : *upstream;
    tcp::socket& quiet = client_resets ? *upstream : client;
    AbortiveClose(resetting);
    auto got = peer_.ReadToEnd(quiet);
    EXPECT_FALSE(got.timed_out);
    if (!RunningUnderWine()) {
      EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
    } else if (got.ec == asio::error::eof) {
      // Wine limit: on a loaded machine the relay's wait on the reset leg
      // can complete without an error and its read then find an orderly end
      // (the reset never reaches the relay), which the pair rightly passes
      // on as a half-close and then waits on the other leg. The quiet peer
      // ends its side too, as it would after an orderly end.
      quiet.shutdown(tcp::socket::shutdown_send);
    } else {
      EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
    }
    EXPECT_TRUE(WaitFor([&] { return quiet_relay->Stats().open.load() == 0; }))
        << "the pair still waits on the quiet peer";
  }
}

#ifdef __linux__
// Holds every relay thread in a handler of its context until the object goes,
// so that what peers do meanwhile reaches a pair as one event.
class RelayThreadsHeld {
 public:
  RelayThreadsHeld() {
    std::set<asio::io_context*> contexts;
    for (int i = 0; i < 2 * UsableCPUs(); ++i) contexts.insert(&NextIoContext());
    std::shared_future<void> release = release_.get_future().share();
    for (asio::io_context* ctx : contexts) {
      asio::post(*ctx, [held = held_, release] {
        ++*held;
        release.wait_for(10s);
      });
    }
    all_ = WaitFor([&] { return held_->load() == contexts.size(); });
  }
  ~RelayThreadsHeld() { release_.set_value(); }
  bool All() const { return all_; }

 private:
  std::promise<void> release_;
  std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
  bool all_ = false;
};

// Every relay thread accepts for itself: while any one of them is held up in
// other work, the others take new clients and relay them, each on the thread
// that took it, with no handover between threads.
TEST_F(TCPProxyTest, EveryRelayThreadAcceptsForItself) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "H");
  ASSERT_TRUE(relay);
  if (PairsPerLoopForTesting().size() < 2) GTEST_SKIP() << "one relay thread";
  const long handed = PairsHandedOverForTesting();
  std::set<asio::io_context*> contexts;
  for (int i = 0; i < 2 * UsableCPUs(); ++i) contexts.insert(&NextIoContext());
  for (asio::io_context* ctx : contexts) {
    std::promise<void> release;
    auto held = std::make_shared<std::atomic<bool>>(false);
    asio::post(*ctx, [held, r = release.get_future().share()] {
      *held = true;
      r.wait_for(10s);
    });
    ASSERT_TRUE(WaitFor([&] { return held->load(); }));
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    asio::write(client, asio::buffer("x"s));
    auto up = peer_.Accept(backend, 3s);
    const bool relayed = up && peer_.ReadN(*up, 2, 3s).data == "Hx";
    release.set_value();
    EXPECT_TRUE(relayed) << "no other thread accepted while one was held";
    client.close();
    if (up) up->close();
    ASSERT_TRUE(WaitFor([&] { return relay->Stats().open.load() == 0; }));
  }
  EXPECT_EQ(PairsHandedOverForTesting(), handed);
}

// Clients that come while every relay thread is idle would all be woken for
// on the same one: beyond its share of the pairs, a thread hands them on, so
// that long connections that later carry bulk do not share one thread.
TEST_F(TCPProxyTest, LongPairsAreSpreadOverTheRelayThreads) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  ASSERT_TRUE(relay);
  const std::size_t loops = PairsPerLoopForTesting().size();
  if (loops < 2) GTEST_SKIP() << "one relay thread";
  constexpr long kPairs = 100;
  std::vector<tcp::socket> clients, ups;
  for (long i = 0; i < kPairs; ++i) {
    clients.push_back(peer_.Connect(TCPFrontend(relay)));
    asio::write(clients.back(), asio::buffer("x"s));
    auto up = peer_.Accept(backend);
    ASSERT_TRUE(up);
    ASSERT_EQ(peer_.ReadN(*up, 1).data, "x");
    ups.push_back(std::move(*up));
  }
  const std::vector<long> pairs = PairsPerLoopForTesting();
  long total = 0;
  for (long n : pairs) total += n;
  ASSERT_GE(total, kPairs);
  const long most = *std::max_element(pairs.begin(), pairs.end());
  EXPECT_LE(most, total / static_cast<long>(loops) + 20)
      << "of " << total << " pairs on " << loops << " threads";
}

long PairsOnLoops() {
  long total = 0;
  for (long n : PairsPerLoopForTesting()) total += n;
  return total;
}

// A relay thread accepts in the middle of a batch of events, where a pair
// that an earlier event ended may still have events to come: a client whose
// pair fails at once (its dial fails in the connect call itself, to a
// multicast group) must leave that pair alone until the batch is done.
TEST_F(TCPProxyTest, PairThatFailsAsItIsAcceptedLeavesTheBatchAlone) {
  const long pairs_before = PairsOnLoops();
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  ASSERT_TRUE(relay);
  auto failing = NewTCPProxy(Addr("127.0.0.1", 0), Addr("224.0.0.1", 9),
                             std::make_shared<const std::string>());
  ASSERT_TRUE(failing.has_value());
  relays_.push_back(*failing);
  runs_.push_back(StartRun(*failing));
  std::set<asio::io_context*> contexts;
  for (int i = 0; i < 2 * UsableCPUs(); ++i) contexts.insert(&NextIoContext());
  // One pair on each relay thread: the one thread not held takes it.
  std::vector<tcp::socket> clients, ups;
  for (asio::io_context* open : contexts) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<std::atomic<std::size_t>>(0);
    for (asio::io_context* ctx : contexts) {
      if (ctx == open) continue;
      asio::post(*ctx, [held, released] {
        ++*held;
        released.wait_for(10s);
      });
    }
    const bool all_held = WaitFor([&] { return held->load() == contexts.size() - 1; });
    clients.push_back(peer_.Connect(TCPFrontend(relay)));
    asio::write(clients.back(), asio::buffer("x"s));
    auto up = peer_.Accept(backend, 3s);
    release.set_value();
    ASSERT_TRUE(all_held);
    ASSERT_TRUE(up);
    ASSERT_EQ(peer_.ReadN(*up, 1).data, "x");
    ups.push_back(std::move(*up));
  }
  // Each thread then finds in one batch: its pair's client reset (which ends
  // the pair), clients of the failing relay, its pair's next hop readable.
  std::vector<tcp::socket> refused;
  {
    RelayThreadsHeld held;
    ASSERT_TRUE(held.All());
    for (auto& c : clients) AbortiveClose(c);
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      refused.push_back(peer_.Connect(TCPFrontend(*failing)));
    }
    for (auto& up : ups) asio::write(up, asio::buffer("y"s));
  }
  for (auto& up : ups) {
    auto got = peer_.ReadToEnd(up);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
  }
  for (auto& c : refused) EXPECT_FALSE(peer_.ReadToEnd(c).timed_out);
  EXPECT_TRUE(WaitFor(
      [&] { return relay->Stats().open.load() == 0 && (*failing)->Stats().open.load() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return PairsOnLoops() == pairs_before; }))
      << PairsOnLoops() << " pairs on the loops, " << pairs_before << " before";
}

// A client that half-closes in the middle of a download and then resets: the
// relay, which meets both at once, passes the end on and the next send to the
// client fails as the connection is broken. The relay resets the next hop and
// lives on: a broken connection must not end the process with a signal,
// whichever way (copy or pipe) the bytes go. Linux only: the pipe is.
TEST_F(TCPProxyTest, ClientThatLeavesDuringBulkIsResetWithoutEndingTheProcess) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  ASSERT_TRUE(relay);
  const std::size_t inherited = OpenPipes();
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  auto upstream = peer_.Accept(backend);
  ASSERT_TRUE(upstream);
  asio::write(client, asio::buffer("x"s));
  ASSERT_EQ(peer_.ReadN(*upstream, 1).data, "x");
  // The next hop writes until it fails: once the client has read enough for
  // the relay to go on through a pipe, the pipe fills while the client waits.
  const std::string bulk(1 << 20, 'b');
  std::error_code write_ec;
  bool write_failed = false;
  std::function<void()> more = [&] {
    asio::async_write(*upstream, asio::buffer(bulk), [&](std::error_code ec, std::size_t) {
      if (!ec) return more();
      write_ec = ec;
      write_failed = true;
    });
  };
  more();
  ASSERT_EQ(peer_.ReadN(client, 2 << 20).data.size(), std::size_t{2} << 20);
  EXPECT_TRUE(WaitFor([&] { return OpenPipes() > inherited; }));
  {
    RelayThreadsHeld held;
    ASSERT_TRUE(held.All());
    client.shutdown(tcp::socket::shutdown_send);
    AbortiveClose(client);
  }
  peer_.ctx.restart();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!write_failed && std::chrono::steady_clock::now() < end) peer_.ctx.run_one_for(100ms);
  ASSERT_TRUE(write_failed);
  EXPECT_TRUE(write_ec == asio::error::connection_reset || write_ec == asio::error::broken_pipe)
      << write_ec.message();
  EXPECT_TRUE(WaitFor([&] { return OpenPipes() == inherited; }))
      << OpenPipes() << " pipe ends open, " << inherited << " before";
}

// Urgent data: the relay reads without it inline, so its byte is dropped and
// what came before and after it goes on, whether the direction copies or has
// gone on through a pipe (a splice stops at the urgent mark for good). The
// next hop sends all three while the relay threads are held, so that the
// relay finds the mark in the middle of what it reads.
TEST_F(TCPProxyTest, UrgentDataDoesNotStopADirection) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  ASSERT_TRUE(relay);
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "through a pipe" : "copied");
    const std::size_t inherited = OpenPipes();
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    asio::write(client, asio::buffer("x"s));
    ASSERT_EQ(peer_.ReadN(*upstream, 1).data, "x");
    if (bulk) {
      const std::string big(2 << 20, 'b');
      asio::async_write(*upstream, asio::buffer(big), [](std::error_code, std::size_t) {});
      ASSERT_EQ(peer_.ReadN(client, big.size()).data.size(), big.size());
      ASSERT_TRUE(WaitFor([&] { return OpenPipes() > inherited; }));
    }
    {
      RelayThreadsHeld held;
      ASSERT_TRUE(held.All());
      asio::write(*upstream, asio::buffer(std::string(1000, 'A')));
      upstream->send(asio::buffer("U"s), tcp::socket::message_out_of_band);
      asio::write(*upstream, asio::buffer(std::string(1000, 'B')));
    }
    auto got = peer_.ReadN(client, 2000, 2s);
    EXPECT_FALSE(got.timed_out) << got.data.size() << " bytes came";
    EXPECT_TRUE(got.data == std::string(1000, 'A') + std::string(1000, 'B'))
        << got.data.size() << " bytes, the first other than A or B at "
        << got.data.find_first_not_of("AB");
  }
}

// Urgent data right before the end: a splice stops at the urgent mark and,
// with the end already there, reports it as if it were the end; the bytes
// behind the mark must still go on, then the end. Tried on fresh pairs until
// the mark meets the pipe (bounded).
TEST_F(TCPProxyTest, BytesAfterUrgentDataBeforeTheEndGoOn) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  const std::string bulk(2 << 20, 'b'), tail(4096, 't');
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    std::thread writer([&] {
      std::error_code ec;
      asio::write(client, asio::buffer(bulk), ec);
      client.send(asio::buffer("U"s), tcp::socket::message_out_of_band, ec);
      asio::write(client, asio::buffer(tail), ec);
      client.shutdown(tcp::socket::shutdown_send, ec);
    });
    auto got = peer_.ReadToEnd(*upstream, 10s);
    writer.join();
    ASSERT_EQ(got.ec, asio::error::eof) << got.ec.message();
    ASSERT_EQ(got.data.size(), bulk.size() + tail.size());
    ASSERT_TRUE(got.data == bulk + tail) << "the first other than b or t at "
                                         << got.data.find_first_not_of("bt");
  }
}

// A peer that half-closes and then resets before the relay has read its end
// (the relay meets both at once, or while it still dials the next hop): the
// other peer gets the bytes and then the reset, never a clean end, although
// the system reports the end before the reset behind it.
TEST_F(TCPProxyTest, ResetBehindAnUnreadEndIsPassedOn) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  auto leave = [](tcp::socket& s) {
    asio::write(s, asio::buffer("bye"s));
    s.shutdown(tcp::socket::shutdown_send);
    AbortiveClose(s);
  };
  auto expect_bytes_then_reset = [&](tcp::socket& s) {
    auto got = peer_.ReadToEnd(s, 5s);
    EXPECT_FALSE(got.timed_out) << "still open";
    EXPECT_EQ(got.data, "bye");
    EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
  };
  for (bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "the client resets" : "the next hop resets");
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    asio::write(client, asio::buffer("x"s));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    ASSERT_EQ(peer_.ReadN(*upstream, 1).data, "x");
    {
      RelayThreadsHeld held;
      ASSERT_TRUE(held.All());
      leave(client_resets ? client : *upstream);
    }
    expect_bytes_then_reset(client_resets ? *upstream : client);
  }
  {
    SCOPED_TRACE("the client resets while the dial waits");
    // A next hop whose accept queue is full drops handshakes: the dial waits
    // for the system's next try, a second later.
    tcp::acceptor full(peer_.ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    tcp::socket filler = peer_.Connect(full.local_endpoint());
    auto waiting = Start(full.local_endpoint().port(), "");
    tcp::socket client = peer_.Connect(TCPFrontend(waiting));
    ASSERT_TRUE(WaitFor([&] { return waiting->Stats().accepted.load() == 1; }));
    leave(client);
    ASSERT_TRUE(peer_.Accept(full));  // the filler's: room for the dial
    auto upstream = peer_.Accept(full, 10s);
    ASSERT_TRUE(upstream);
    expect_bytes_then_reset(*upstream);
  }
  EXPECT_TRUE(WaitFor([&] { return LiveStreamPairs() == 0; }));
}

// The relay's own socket with these addresses, found among the sockets of
// this process (the relay runs in it), or -1.
int RelaySocket(const tcp::endpoint& local, const tcp::endpoint& remote) {
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    tcp::endpoint l, r;
    socklen_t llen = static_cast<socklen_t>(l.capacity());
    socklen_t rlen = static_cast<socklen_t>(r.capacity());
    if (getsockname(fd, l.data(), &llen) != 0 || getpeername(fd, r.data(), &rlen) != 0) continue;
    l.resize(llen);
    r.resize(rlen);
    if (l == local && r == remote) return fd;
  }
  return -1;
}

// What is still open when the wait for the pairs at a stop runs out is reset
// by the process's end, never ended with a FIN; a listener is left as it is.
TEST(ResetOpenStreamsTest, ConnectedStreamsCloseWithAReset) {
  asio::io_context ctx;
  tcp::acceptor listener(ctx, {asio::ip::address_v4::loopback(), 0});
  tcp::socket ours(ctx), peer(ctx);
  ours.connect(listener.local_endpoint());
  listener.accept(peer);
  ResetOpenStreams();
  ::close(ours.release());  // as the process's end closes it
  char c;
  std::error_code ec;
  peer.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();

  tcp::socket later(ctx);
  later.connect(listener.local_endpoint(), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// The byte counters count what the relay has written, not what it has read:
// towards a peer that stops reading, exactly what reached that peer's socket
// or waits in the relay's send queue, never what the relay still holds.
TEST_F(TCPProxyTest, ByteCountersCountWhatWasWritten) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "HDR");
  for (bool to_hop : {true, false}) {
    SCOPED_TRACE(to_hop ? "towards the next hop" : "towards the client");
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    ASSERT_EQ(peer_.ReadN(*upstream, 3).data, "HDR");
    tcp::socket& writer = to_hop ? client : *upstream;
    tcp::socket& stalled = to_hop ? *upstream : client;
    const std::atomic<uint64_t>& counter =
        to_hop ? relay->Stats().bytesToNextHop : relay->Stats().bytesToClients;
    const uint64_t before = counter.load();
    const int relay_fd = RelaySocket(stalled.remote_endpoint(), stalled.local_endpoint());
    ASSERT_GE(relay_fd, 0);
    // More than the sockets on the way can hold: the relay ends up holding
    // bytes it has read and cannot write.
    std::thread fill([&] {
      std::error_code ec;
      asio::write(writer, asio::buffer(std::string(32 << 20, 'f')), ec);
    });
    auto written = [&] {
      int queued = 0, unsent = 0;
      if (ioctl(stalled.native_handle(), FIONREAD, &queued) != 0 ||
          ioctl(relay_fd, SIOCOUTQNSD, &unsent) != 0) {
        return uint64_t{0};
      }
      return static_cast<uint64_t>(queued) + static_cast<uint64_t>(unsent);
    };
    uint64_t counted = 0, seen = 0;
    EXPECT_TRUE(WaitFor([&] {
      seen = written();
      counted = counter.load() - before;
      return seen > (1u << 20) && counted == seen && written() == seen;
    }, 5s)) << counted << " bytes counted, " << seen << " written";
    ::shutdown(writer.native_handle(), SHUT_RDWR);
    fill.join();
  }
}

// A transfer that neither end paces: one thread writes into the client as
// fast as it can, another reads the next hop's end as fast as it can, until
// the object goes.
class UnpacedBulk {
 public:
  UnpacedBulk(int client, int upstream) : client_(client), upstream_(upstream) {
    writer_ = std::thread([this] {
      std::vector<char> buf(1 << 20, 'b');
      while (!stop_.load() && ::send(client_, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    reader_ = std::thread([this] {
      std::vector<char> buf(1 << 20);
      for (;;) {
        const ssize_t n = ::recv(upstream_, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        received.fetch_add(static_cast<uint64_t>(n));
      }
    });
  }
  ~UnpacedBulk() {
    stop_.store(true);
    ::shutdown(client_, SHUT_RDWR);
    ::shutdown(upstream_, SHUT_RDWR);
    writer_.join();
    reader_.join();
  }
  std::atomic<uint64_t> received{0};

 private:
  const int client_, upstream_;
  std::atomic<bool> stop_{false};
  std::thread writer_, reader_;
};

// Echoes every TCP connection and every datagram on loopback, on a thread of
// its own.
class EchoServer {
 public:
  EchoServer() : tcp_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
                 udp_(ctx_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    receive();
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~EchoServer() {
    ctx_.stop();
    thread_.join();
  }
  uint16_t TCPPort() const { return tcp_.local_endpoint().port(); }
  uint16_t UDPPort() const { return udp_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : s(std::move(s)) {}
    void Read() {
      s.async_read_some(asio::buffer(buf), [self = shared_from_this()](std::error_code ec,
                                                                       std::size_t n) {
        if (ec) return;
        asio::async_write(self->s, asio::buffer(self->buf, n),
                          [self](std::error_code ec, std::size_t) {
                            if (!ec) self->Read();
                          });
      });
    }
    tcp::socket s;
    char buf[4096];
  };
  void accept() {
    tcp_.async_accept([this](std::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Conn>(std::move(s))->Read();
      accept();
    });
  }
  void receive() {
    udp_.async_receive_from(asio::buffer(dgram_), from_, [this](std::error_code ec, std::size_t n) {
      if (!ec) udp_.send_to(asio::buffer(dgram_, n), from_, 0, ec);
      receive();
    });
  }
  asio::io_context ctx_;
  tcp::acceptor tcp_;
  udp::socket udp_;
  udp::endpoint from_;
  char dgram_[2048];
  std::thread thread_;
};

// Milliseconds until fd echoes the byte tag that it is sent, or limit when it
// has not by then. An echo that came too late for an earlier call is passed
// over.
double EchoMs(int fd, char tag, std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  const auto end = began + limit;
  if (::send(fd, &tag, 1, MSG_NOSIGNAL) != 1) return static_cast<double>(limit.count());
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    char got[64];
    ssize_t n = 0;
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 ||
        (n = ::recv(fd, got, sizeof got, 0)) <= 0) {
      return static_cast<double>(limit.count());
    }
    if (got[n - 1] == tag) break;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
      .count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One bulk transfer that neither end paces must not hold up the rest of the
// relays: while it runs, a new connection to another endpoint, a datagram
// through a UDP relay and a round trip on every other pair each answer
// within 50 ms, tried a few times over the transfer. The bulk pair is put on
// the runtime's first context, which serves listeners too, and there is
// another pair on every context.
TEST_F(TCPProxyTest, BulkPairDoesNotHoldUpOtherWork) {
  constexpr auto kLimit = 500ms;
  constexpr double kBoundMs = 50;
  EchoServer echo;
  tcp::acceptor backend = peer_.Listen();
  auto bulk_relay = Start(backend.local_endpoint().port(), "");
  auto other = Start(echo.TCPPort(), "");
  auto datagrams = NewUDPProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", echo.UDPPort()),
                               std::make_shared<const std::string>());
  ASSERT_TRUE(datagrams.has_value()) << datagrams.error().Message();
  relays_.push_back(*datagrams);
  runs_.push_back(StartRun(*datagrams));

  // The next pair goes to the runtime's first context.
  asio::io_context* first = &IoContext();
  std::size_t contexts = 1;
  for (int i = 0; i < 4096 && &NextIoContext() != first; ++i) {
  }
  while (contexts < 4096 && &NextIoContext() != first) ++contexts;
  for (std::size_t i = 1; i < contexts; ++i) NextIoContext();
  tcp::socket client = peer_.Connect(TCPFrontend(bulk_relay));
  auto upstream = peer_.Accept(backend);
  ASSERT_TRUE(upstream);

  // Pairs of the other relay on every thread, and a UDP flow, all answering.
  std::vector<tcp::socket> pairs;
  for (std::size_t i = 0; i < contexts; ++i) {
    pairs.push_back(peer_.Connect(TCPFrontend(other)));
    ASSERT_LT(EchoMs(pairs.back().native_handle(), 'w', 5s), 5000.0);
  }
  udp::socket flow = peer_.BindUDP();
  flow.connect(UDPFrontend(*datagrams));
  ASSERT_LT(EchoMs(flow.native_handle(), 'w', 5s), 5000.0);

  UnpacedBulk bulk(client.native_handle(), upstream->native_handle());
  ASSERT_TRUE(WaitFor([&] { return bulk.received.load() >= (64u << 20); }, 20s));
  std::vector<double> fresh, dgram, round_trip;
  for (int round = 0; round < 9; ++round) {
    const char tag = static_cast<char>('0' + round);
    // The tries are spread over the transfer.
    const uint64_t mark = bulk.received.load() + (64u << 20);
    ASSERT_TRUE(WaitFor([&] { return bulk.received.load() >= mark; }, 20s));
    {
      const auto began = std::chrono::steady_clock::now();
      tcp::socket s = peer_.Connect(TCPFrontend(other));
      const bool answered = EchoMs(s.native_handle(), tag, kLimit) < kLimit.count();
      fresh.push_back(answered ? std::chrono::duration<double, std::milli>(
                                     std::chrono::steady_clock::now() - began)
                                     .count()
                               : kLimit.count());
    }
    dgram.push_back(EchoMs(flow.native_handle(), tag, kLimit));
    double worst = 0;
    for (auto& p : pairs) worst = std::max(worst, EchoMs(p.native_handle(), tag, kLimit));
    round_trip.push_back(worst);
  }
  // One late answer in all the tries is left to the machine.
  std::size_t late = 0;
  for (const auto* tries : {&fresh, &dgram, &round_trip}) {
    late += static_cast<std::size_t>(std::count_if(tries->begin(), tries->end(),
                                                   [&](double ms) { return ms > kBoundMs; }));
  }
  auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("During bulk, ms (median, worst): a new connection %.1f, %.1f; a datagram %.1f, "
              "%.1f; a round trip on another pair %.1f, %.1f\n",
              Median(fresh), worst(fresh), Median(dgram), worst(dgram), Median(round_trip),
              worst(round_trip));
  EXPECT_LE(late, 1u) << late << " answers took more than " << kBoundMs << " ms";
}
#endif

// A peer that has ended its side and then resets (or whose keepalive gives
// up) is passed on as a reset even while the other peer is quiet: nothing
// else would read that leg again, and the other peer would wait for good on
// a pair whose one end is gone.
// A next hop that sends and then resets: every byte that reached the relay
// before the reset reaches the client before the reset does, as it would
// straight from the next hop, also while the client reads slowly and most of
// them still wait in the relay's socket towards it.
TEST_F(TCPProxyTest, NextHopResetComesBehindTheBytesBeforeIt) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  auto upstream = peer_.Accept(backend);
  ASSERT_TRUE(upstream);
  asio::write(client, asio::buffer("x"s));
  ASSERT_EQ(peer_.ReadN(*upstream, 1).data, "x");
  constexpr std::size_t kBytes = 4 << 20;
  std::string answer(kBytes, '\0');
  for (std::size_t i = 0; i < kBytes; ++i) answer[i] = PatternByte(7, i);
  // Written while the client reads (the same context drives both).
  asio::async_write(*upstream, asio::buffer(answer), [](std::error_code, std::size_t) {});
  const EndpointStats& stats = relay->Stats();
  std::size_t got = 0, mismatches = 0;
  bool reset = false;
  std::error_code ec;
  while (!ec) {
    auto part = peer_.ReadN(client, 64 * 1024, 10s);
    ASSERT_FALSE(part.timed_out) << got;
    for (char c : part.data) mismatches += c != PatternByte(7, got++);
    ec = part.ec;
    // The reset once the relay has taken every byte from the next hop; a
    // slow reader until then, so that most of them still wait in the relay.
    if (!reset && stats.bytesToClients.load() == kBytes) {
      AbortiveClose(*upstream);
      reset = true;
    }
    if (!reset) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(reset);
  EXPECT_EQ(got, kBytes);
  EXPECT_EQ(mismatches, 0u);
  // Wine limit: a socket that holds unread data when the reset arrives
  // reports end of stream after that data, not the reset.
  if (!RunningUnderWine()) {
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
  }
  EXPECT_TRUE(WaitFor([&] { return stats.open.load() == 0; }));
}

// The same bytes when the next hop's failure shows otherwise: behind an end
// it sent first, or at a write of the client's bytes that wait for it (a
// next hop that answers an upload it refuses, then resets). Most of the
// bytes still wait in the relay's socket towards the slow client then.
TEST_F(TCPProxyTest, NextHopFailureShownOtherwiseComesBehindTheBytesBeforeIt) {
  if (!kOwnPairLoop) GTEST_SKIP() << "the ways the Linux pair loop sees a failure";
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  ASSERT_TRUE(relay);
  constexpr std::size_t kBytes = 4 << 20;
  std::string answer(kBytes, '\0');
  for (std::size_t i = 0; i < kBytes; ++i) answer[i] = PatternByte(9, i);
  const std::string upload(16 << 20, 'u');  // never read by the next hop
  struct Case {
    const char* name;
    bool end_first;  // the next hop ends its side, then resets
    bool upload;     // the client's bytes wait for the next hop meanwhile
  };
  for (Case c : {Case{"an end, then the reset", true, false},
                 Case{"the reset while an upload waits", false, true}}) {
    SCOPED_TRACE(c.name);
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    asio::write(client, asio::buffer("x"s));
    ASSERT_EQ(peer_.ReadN(*upstream, 1).data, "x");
    if (c.upload) asio::async_write(client, asio::buffer(upload), [](std::error_code, std::size_t) {});
    bool sent = false;
    asio::async_write(*upstream, asio::buffer(answer),
                      [&](std::error_code, std::size_t) { sent = true; });
    // The reset once every byte has reached the relay's socket: the next
    // hop's socket holds none unacknowledged.
    auto all_in_the_relay = [&] {
      peer_.ctx.restart();
      peer_.ctx.poll();  // the write's completion
      int unacknowledged = -1;
#ifdef __linux__
      if (sent) ::ioctl(upstream->native_handle(), SIOCOUTQ, &unacknowledged);
#endif
      return unacknowledged == 0;
    };
    std::size_t got = 0, mismatches = 0;
    bool reset = false;
    std::error_code ec;
    while (!ec) {
      if (!reset && got == kBytes) {
        ASSERT_TRUE(WaitFor(all_in_the_relay));
      }
      if (!reset && all_in_the_relay()) {
        if (c.end_first) upstream->shutdown(tcp::socket::shutdown_send);
        AbortiveClose(*upstream);
        reset = true;
      }
      auto part = peer_.ReadN(client, 64 * 1024, 10s);
      ASSERT_FALSE(part.timed_out) << got;
      for (char ch : part.data) mismatches += ch != PatternByte(9, got++);
      ec = part.ec;
      if (!reset) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(reset);
    EXPECT_EQ(got, kBytes);
    EXPECT_EQ(mismatches, 0u);
    // Behind an end that reached the relay first the client may see that end,
    // and a write of the client's own may have taken the reset.
    EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::eof) << ec.message();
    EXPECT_TRUE(WaitFor([&] { return relay->Stats().open.load() == 0; }));
  }
}

TEST_F(TCPProxyTest, ResetAfterHalfCloseIsPassedOnWhileTheOtherPeerIsQuiet) {
  // Windows: a leg whose end has been read has no receive pending (one would
  // complete at once, again and again), so its reset shows at the next write.
  if (!kOwnPairLoop) GTEST_SKIP() << "noticed at the other peer's next write on Windows";
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  ASSERT_TRUE(relay);
  for (bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "the client resets" : "the next hop resets");
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    asio::write(client, asio::buffer("x"s));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    ASSERT_EQ(peer_.ReadN(*upstream, 1).data, "x");
    tcp::socket& resetting = client_resets ? client : *upstream;
    tcp::socket& quiet = client_resets ? *upstream : client;
    resetting.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(peer_.ReadToEnd(quiet).ec, asio::error::eof);
    AbortiveClose(resetting);
    EXPECT_TRUE(WaitFor([&] {
#ifdef _WIN32
      return false;  // skipped above
#else
      pollfd p{quiet.native_handle(), 0, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
#endif
    }, 2s)) << "the quiet peer never saw the reset";
  }
  EXPECT_TRUE(WaitFor([&] { return relay->Stats().open.load() == 0; }));
}

// On Linux the next hop's leg gets keepalive from the sweep once the pair has
// lived a sweep period (made short here); the client's has it from the start.
// Both legs end up with keepalive and without the small-segment delay; the
// next hop's leg may get the latter only with its second send, the header's
// being the first.
TEST_F(TCPProxyTest, BothLegsHaveKeepAliveAndNoDelay) {
  SetKeepAliveSweepForTesting(20ms);
  struct Restore {
    ~Restore() { SetKeepAliveSweepForTesting(0ms); }
  } restore;
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "HDR");
  ASSERT_TRUE(relay);
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  auto upstream = peer_.Accept(backend);
  ASSERT_TRUE(upstream);
  ASSERT_EQ(peer_.ReadN(*upstream, 3).data, "HDR");  // the pair is set up
  asio::write(client, asio::buffer("x"s));
  ASSERT_EQ(peer_.ReadN(*upstream, 1).data, "x");

  struct Leg {
    const char* name;
    tcp::endpoint local, remote;  // as the relay's socket sees them
  } legs[] = {
      {"client leg", client.remote_endpoint(), client.local_endpoint()},
      {"next-hop leg", upstream->remote_endpoint(), upstream->local_endpoint()},
  };
  for (const auto& leg : legs) {
    SCOPED_TRACE(leg.name);
    KeepAliveSeen seen;
    WaitFor([&] { return (seen = RelaySocketKeepAlive(leg.local, leg.remote)).on != 0; }, 3s);
    ASSERT_TRUE(seen.found);
    EXPECT_NE(seen.on, 0);
    EXPECT_GT(seen.nodelay, 0);
#ifdef _WIN32
    // TCP_KEEPIDLE can be read back on Windows 10 and later only.
    if (seen.idle >= 0) {
      EXPECT_EQ(seen.idle, kKeepAliveIdle.count());
    }
#else
    EXPECT_EQ(seen.idle, kKeepAliveIdle.count());
    EXPECT_EQ(seen.interval, kKeepAliveInterval.count());
    EXPECT_EQ(seen.probes, kKeepAliveProbes);
#endif
  }
}

// The relay's counters: payload bytes each way (the route header not
// counted), connections accepted and open, and a refused dial.
TEST_F(TCPProxyTest, CountsConnectionsBytesAndDialFailures) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "HDR");
  ASSERT_TRUE(relay);
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  asio::write(client, asio::buffer("hello"s));
  client.shutdown(tcp::socket::shutdown_send);
  auto upstream = peer_.Accept(backend);
  ASSERT_TRUE(upstream);
  EXPECT_EQ(peer_.ReadToEnd(*upstream).data, "HDRhello");
  asio::write(*upstream, asio::buffer("answer!"s));
  upstream->close();
  EXPECT_EQ(peer_.ReadToEnd(client).data, "answer!");
  const EndpointStats& stats = relay->Stats();
  EXPECT_TRUE(WaitFor([&] { return stats.open.load() == 0; }));
  EXPECT_EQ(stats.accepted.load(), 1u);
  EXPECT_EQ(stats.bytesToNextHop.load(), 5u);
  EXPECT_EQ(stats.bytesToClients.load(), 7u);
  EXPECT_EQ(stats.dialFailures.load(), 0u);

  auto refused = Start(ClosedPort(), "HDR");
  ASSERT_TRUE(refused);
  tcp::socket turned_away = peer_.Connect(TCPFrontend(refused));
  EXPECT_FALSE(peer_.ReadToEnd(turned_away).timed_out);
  EXPECT_TRUE(WaitFor([&] { return refused->Stats().open.load() == 0; }));
  EXPECT_EQ(refused->Stats().accepted.load(), 1u);
  EXPECT_EQ(refused->Stats().dialFailures.load(), 1u);
  EXPECT_GT(refused->Stats().lastDialFailureMs.load(), 0);
  // Its text for the status, as the dial-failure line has it.
  EXPECT_EQ(refused->Stats().lastDialFailureError.Get(),
            ErrorFromCode(asio::error::connection_refused).Message());
  EXPECT_EQ(refused->Stats().tlsHandshakeFailures.load(), 0u);
}

TEST_F(TCPProxyTest, ClientsThatResetAtOnceDoNotStopTheRelay) {
  // Clients that connect and reset before the relay accepts them make some
  // systems fail the accept (Windows: reset, network name deleted,
  // unexpected network error). Those errors concern one pending connection.
  // Under Wine each failed accept costs the relay round trips to the
  // wineserver, some 20 ms on two busy cores: behind 2000 of them the client
  // that stays would wait 40 s. A few hundred still fail more accepts in a
  // row than the accept loop takes before it pauses.
  const int kClients = RunningUnderWine() ? 300 : 2000;
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "H");
  ASSERT_TRUE(relay);
  for (int i = 0; i < kClients; ++i) {
    tcp::socket c(peer_.ctx);
    std::error_code ec;
    c.connect(TCPFrontend(relay), ec);
    if (ec) continue;
    AbortiveClose(c);
  }
  tcp::socket client = peer_.Connect(TCPFrontend(relay));
  asio::write(client, asio::buffer("ping"s));
  client.shutdown(tcp::socket::shutdown_send);
  // The pairs of the reset clients reach the next hop too: look for ours.
  bool relayed = false;
  for (int i = 0; i <= kClients && !relayed; ++i) {
    // The pairs of reset clients are reset in turn, and under Wine our own
    // accept of such a connection fails: skip those, stop at a time-out.
    auto began = std::chrono::steady_clock::now();
    auto upstream = peer_.Accept(backend, 20s);
    if (!upstream && std::chrono::steady_clock::now() - began >= 19s) break;
    if (!upstream) continue;
    relayed = peer_.ReadToEnd(*upstream).data == "Hping";
  }
  auto lines = log_->Lines();
  EXPECT_TRUE(relayed) << lines.size()
                       << " lines logged, the last: " << (lines.empty() ? "" : lines.back());
  EXPECT_TRUE(log_->Matching("Stopping proxy").empty());
}

#ifdef _WIN32
// The processor time this process has used so far.
std::chrono::milliseconds ProcessCPUTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  auto ms = [](const FILETIME& t) {
    return ((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000;
  };
  return std::chrono::milliseconds(ms(kernel) + ms(user));
}

// An urgent byte alone does not complete the zero-byte wait of a quiet
// direction over and over: Winsock keeps urgent data apart from the normal
// stream (without SO_OOBINLINE a normal receive neither returns it nor
// completes for it), and the direction reads without MSG_OOB, so the byte
// is dropped and what follows it goes on. Wine completes that wait once for
// the byte; the read then finds nothing and the direction waits again
// without being woken once more. A direction that did spin would burn a
// core meanwhile (a relay made to spin used 190-230 ms of this window).
TEST_F(TCPProxyTest, UrgentByteDoesNotWakeAQuietDirectionOverAndOver) {
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  for (bool from_client : {true, false}) {
    SCOPED_TRACE(from_client ? "from the client" : "from the next hop");
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    asio::write(client, asio::buffer("x"s));
    ASSERT_EQ(peer_.ReadN(*upstream, 1).data, "x");
    tcp::socket& sender = from_client ? client : *upstream;
    tcp::socket& receiver = from_client ? *upstream : client;
    const auto before = ProcessCPUTime();
    sender.send(asio::buffer("U"s), tcp::socket::message_out_of_band);
    std::this_thread::sleep_for(500ms);  // the window a spin would fill
    const auto used = ProcessCPUTime() - before;
    EXPECT_LT(used, 100ms) << "the relay kept waking on the urgent byte";
    asio::write(sender, asio::buffer("B"s));
    EXPECT_EQ(peer_.ReadN(receiver, 1, 2s).data, "B");
  }
}
#endif

// A direction whose source always has a full buffer and whose destination
// always takes it at once still goes back to the completion port after a
// few hundred KiB, so that the other work of its thread runs in between (an
// unpaced bulk pair held its thread for 50 MB at a time).
TEST_F(TCPProxyTest, BulkDirectionGoesBackToThePortAfterItsBudget) {
  if (kOwnPairLoop) GTEST_SKIP() << "the completion-handler pairs only";
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "");
  // The bulk pair's ends run on threads of their own, blocking: a writer and
  // a reader that never pause.
  asio::io_context bulk_ctx;
  tcp::socket writer(bulk_ctx);
  writer.connect(TCPFrontend(relay));
  auto reader = peer_.Accept(backend);
  ASSERT_TRUE(reader);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> moved{0};
  std::thread write_thread([&] {
    const std::string chunk(1 << 20, 'b');
    std::error_code ec;
    while (!stop && !ec) asio::write(writer, asio::buffer(chunk), ec);
  });
  std::thread read_thread([&, &s = *reader] {  // blocking calls only, from here
    std::vector<char> buf(1 << 20);
    std::error_code ec;
    while (!stop && !ec) moved += s.read_some(asio::buffer(buf), ec);
  });
  EXPECT_TRUE(WaitFor([&] { return moved.load() > (64u << 20); }, 10s)) << moved.load();
  stop = true;
  std::error_code ignored;
  writer.shutdown(tcp::socket::shutdown_both, ignored);
  reader->shutdown(tcp::socket::shutdown_both, ignored);
  write_thread.join();
  read_thread.join();
#ifdef _WIN32
  EXPECT_LE(MostBytesInOneTurnForTesting(), std::size_t{512} << 10);
#endif
}

// Both ways at once, each through a pipe of its own on Linux, and again with
// the process allowed a single pipe: one direction copies, the other pipes.
TEST_F(TCPProxyTest, BulkTransferBothWaysWithSlowReaders) {
  constexpr std::size_t kBytes = 24 << 20;
  struct Restore {
    ~Restore() { SetPipedDirectionsForTesting(0); }
  } restore;
  tcp::acceptor backend = peer_.Listen();
  auto relay = Start(backend.local_endpoint().port(), "HDR");
  ASSERT_TRUE(relay);
  for (int piped_most : {0, 1}) {
    SCOPED_TRACE(piped_most);
    SetPipedDirectionsForTesting(piped_most);
    tcp::socket client = peer_.Connect(TCPFrontend(relay));
    auto upstream = peer_.Accept(backend);
    ASSERT_TRUE(upstream);
    ASSERT_EQ(peer_.ReadN(*upstream, 3).data, "HDR");

    BulkEnd up(client, 1, 2, kBytes), down(*upstream, 2, 1, kBytes);
    up.Start();
    down.Start();
    peer_.ctx.restart();
    auto end = std::chrono::steady_clock::now() + 120s;
    const std::size_t inherited = OpenPipes();  // the output's, for one
    std::size_t most_pipes = inherited;
    for (int turn = 0; !(up.Done() && down.Done()) && std::chrono::steady_clock::now() < end;
         ++turn) {
      peer_.ctx.run_one_for(1s);
      if (turn % 64 == 0) most_pipes = std::max(most_pipes, OpenPipes());
    }
    ASSERT_TRUE(up.Done() && down.Done())
        << "bytes so far: " << up.received << ", " << down.received;
    for (auto* side : {&up, &down}) {
      EXPECT_FALSE(side->write_ec) << side->write_ec.message();
      EXPECT_EQ(side->read_ec, asio::error::eof) << side->read_ec.message();
      EXPECT_EQ(side->received, kBytes);
      EXPECT_EQ(side->first_mismatch, SIZE_MAX);
    }
#ifdef __linux__
    // Bulk went through the relay's pipes (two ends each), as many as
    // allowed, and they went with the pair.
    EXPECT_GT(most_pipes, inherited);
    if (piped_most == 1) {
      EXPECT_EQ(most_pipes, inherited + 2);
    }
    EXPECT_TRUE(WaitFor([&] { return OpenPipes() == inherited; }))
        << OpenPipes() << " pipe ends open, " << inherited << " before";
#endif
  }
}

}  // namespace
}  // namespace gavo::proxy::testing
