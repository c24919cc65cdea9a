// Helpers for the relay tests: a private io_context that the test thread
// drives with time limits, loopback peers, and a log capture.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "tests/testutil/log_capture.h"
#include "net/log_limit.h"
#include "zum/proxy/proxy.h"

namespace gavo::proxy::testing {

using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::tcp;
using asio::ip::udp;

// Collects log lines; the relays log from their own threads.
using LogCapture = gavo::testutil::LogCapture;

// Polls cond every few milliseconds until it holds or limit passes.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// True when a Windows build runs under Wine rather than Windows.
bool RunningUnderWine();

// Starts relay->Run() on the shared runtime; the future is ready when Run ends.
std::shared_future<void> StartRun(const std::shared_ptr<Proxy>& relay);

// A test's own io_context, driven by the test thread only. Every operation
// gives up after its limit and then reports timed_out.
class Peer {
 public:
  struct Read {
    std::string data;
    std::error_code ec;  // asio::error::eof at a clean end of stream
    bool timed_out = false;
  };

  asio::io_context ctx;

  tcp::acceptor Listen(const char* ip = "127.0.0.1");
  // Accepts one connection, or an empty optional after limit.
  std::optional<tcp::socket> Accept(tcp::acceptor& a, std::chrono::milliseconds limit = 5s);
  tcp::socket Connect(const tcp::endpoint& ep);
  // Reads until n bytes, end of stream or an error.
  Read ReadN(tcp::socket& s, std::size_t n, std::chrono::milliseconds limit = 5s);
  Read ReadToEnd(tcp::socket& s, std::chrono::milliseconds limit = 5s);

  udp::socket BindUDP(const char* ip = "127.0.0.1");
  // One datagram and its sender, or timed_out.
  Read Receive(udp::socket& s, udp::endpoint* from, std::chrono::milliseconds limit = 5s);

 private:
  // Runs ctx until done() or limit; on time-out calls cancel and drains.
  bool Drive(const std::function<bool()>& done, const std::function<void()>& cancel,
             std::chrono::milliseconds limit);
};

// Loopback endpoint of a relay's frontend.
tcp::endpoint TCPFrontend(const std::shared_ptr<Proxy>& relay);
udp::endpoint UDPFrontend(const std::shared_ptr<Proxy>& relay);

NetAddr Addr(const char* ip, uint16_t port);

// Network namespaces for tests that change what would otherwise be
// machine-wide (the ephemeral port range, loopback addresses), so that
// nothing else running on the machine sees the change. A test body starts
//   if (!InOwnNetworkNamespace()) return RunInOwnNetworkNamespace();
// and its rest runs in a child process of this test program, in a network
// namespace of its own whose loopback is up.
//
// Whether this process is such a child (it then also brings loopback up,
// once). Always false on Windows.
bool InOwnNetworkNamespace();
// Runs the current test again in such a child and reports its outcome here:
// a failure with the child's output, or a skip with its reason. Skips when
// the namespace cannot be made (Linux as root only).
void RunInOwnNetworkNamespace();

// Narrows the range of ephemeral ports to the one port given, until
// destroyed, so that the next socket bound implicitly gets exactly that port.
// The range belongs to the network namespace: it changes only inside one
// that the test made for itself (InOwnNetworkNamespace), else never.
class OnlyEphemeralPort {
 public:
  explicit OnlyEphemeralPort(uint16_t port);
  ~OnlyEphemeralPort();
  OnlyEphemeralPort(const OnlyEphemeralPort&) = delete;
  OnlyEphemeralPort& operator=(const OnlyEphemeralPort&) = delete;
  // False when the range was not changed (not in an own namespace, not Linux).
  bool Active() const { return !saved_.empty(); }

 private:
  std::string saved_;
};

// The clock of the log lines' limits while it lives: it stands still but
// for Advance, so that a test need not wait out a limit, nor a slow machine
// end one early. Counts its reads: each is one occurrence of a limited line.
class TestLimitClock {
 public:
  TestLimitClock() {
    now_ = LimitClock::now().time_since_epoch().count();
    SetLimitClock(&Now);
  }
  ~TestLimitClock() { SetLimitClock(nullptr); }
  TestLimitClock(const TestLimitClock&) = delete;
  TestLimitClock& operator=(const TestLimitClock&) = delete;
  void Advance(LimitClock::duration d) { now_ += d.count(); }
  static int Reads() { return reads_; }

 private:
  static LimitClock::time_point Now() {
    ++reads_;
    return LimitClock::time_point(LimitClock::duration(now_.load()));
  }
  static inline std::atomic<LimitClock::rep> now_{0};
  static inline std::atomic<int> reads_{0};
};

// A cheap deterministic byte stream for bulk checks: byte i of stream seed.
inline char PatternByte(uint64_t seed, uint64_t i) {
  uint64_t x = (i / 8 + seed) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<char>(x >> (8 * (i % 8)));
}

}  // namespace gavo::proxy::testing
