// Thousands of UDP flows opened at once and left to expire: the relay must
// give back every socket, every task and the memory of their buffers, and
// still relay afterwards. The idle time-out is shortened through the relay's
// options (the service itself always uses 90 s; `make soak` waits that out).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/runtime.h"
#include "tests/proxy/testutil.h"
#include "zum/proxy/udp_proxy.h"

namespace gavo::proxy::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::size_t Count(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

std::size_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// An echo next hop on its own thread.
class EchoHop {
 public:
  EchoHop() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    auto a = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) sendto(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~EchoHop() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends one datagram from each of n fresh source ports and waits for its
// echo, a bounded window at a time so that no receive buffer overflows; a
// lost datagram is sent again from the same port. Gives the echoes received.
std::size_t EchoFromSources(uint16_t relay_port, std::size_t n) {
  std::vector<int> fds;
  std::vector<bool> done;
  std::size_t answered = 0;
  auto to = Loopback(relay_port);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t next = 0;
  while (answered < n && std::chrono::steady_clock::now() < deadline) {
    // Up to 128 sources waiting for their echo.
    std::vector<pollfd> wait;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!done[i]) wait.push_back({fds[i], POLLIN, static_cast<short>(0)});
    while (wait.size() < 128 && next < n) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      std::string payload = "flow " + std::to_string(next);
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fds.push_back(fd);
      done.push_back(false);
      wait.push_back({fd, POLLIN, 0});
      ++next;
    }
    if (poll(wait.data(), wait.size(), 300) == 0) {
      // Nothing came back for a while: send the waiting ones again.
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (done[i]) continue;
        std::string payload = "flow " + std::to_string(i);
        sendto(fds[i], payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
      }
      continue;
    }
    for (auto& p : wait) {
      if (!(p.revents & POLLIN)) continue;
      char buf[256];
      ssize_t got = recv(p.fd, buf, sizeof buf, 0);
      std::size_t i = std::find(fds.begin(), fds.end(), p.fd) - fds.begin();
      if (got > 0 && std::string(buf, got) == "flow " + std::to_string(i) && !done[i]) {
        done[i] = true;
        ++answered;
      }
    }
  }
  for (int fd : fds) close(fd);
  return answered;
}

TEST(UDPFlowStressTest, FiveThousandFlowsExpireAndGiveEverythingBack) {
  auto log = std::make_shared<LogCapture>();
  log::SetOutput(log);
  EchoHop hop;
  UDPOptions options;
  // Long enough that the first flows are still open once the last one is
  // (opening 5 000 takes seconds under the sanitizers), short for a test.
  options.idleTimeout = 8s;
  auto made = NewUDPProxy(Addr("127.0.0.1", 0), Addr("127.0.0.1", hop.port()),
                          std::make_shared<const std::string>(), options);
  ASSERT_TRUE(made.has_value());
  auto relay = std::dynamic_pointer_cast<UDPProxy>(*made);
  auto run = StartRun(relay);
  const uint16_t port = relay->FrontendAddr().port;

  // Warm up: the pool's threads and the allocator's arenas exist from here on.
  ASSERT_EQ(EchoFromSources(port, 200), 200u);
  ASSERT_TRUE(WaitFor([&] { return relay->FlowCount() == 0; }, 20s));
  const std::size_t fds = Count("/proc/self/fd"), threads = Count("/proc/self/task");
  const std::size_t rss = ResidentKiB();

  constexpr std::size_t kFlows = 5000;
  EXPECT_EQ(EchoFromSources(port, kFlows), kFlows);
  const std::size_t peak_flows = relay->FlowCount();
  const std::size_t peak_fds = Count("/proc/self/fd");
  const std::size_t peak_rss = ResidentKiB();
  EXPECT_GE(peak_flows, kFlows - 10);  // the earliest may already be expiring

  EXPECT_TRUE(WaitFor([&] { return relay->FlowCount() == 0; }, 30s)) << relay->FlowCount();
  EXPECT_TRUE(WaitFor([&] { return Count("/proc/self/fd") <= fds; }, 5s))
      << Count("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_TRUE(WaitFor([&] { return Count("/proc/self/task") <= threads; }, 5s));
  const std::size_t after_rss = ResidentKiB();
  RecordProperty("peak_flows", std::to_string(peak_flows));
  std::printf("flows %zu, descriptors %zu -> %zu -> %zu, resident KiB %zu -> %zu -> %zu\n",
              peak_flows, fds, peak_fds, Count("/proc/self/fd"), rss, peak_rss, after_rss);

  // And it still relays.
  EXPECT_EQ(EchoFromSources(port, 10), 10u);
  EXPECT_TRUE(log->Matching("Stopping proxy").empty());
  relay->Close();
  EXPECT_EQ(run.wait_for(5s), std::future_status::ready);
  log::SetOutput(nullptr);

  // Each flow held a socket and its tasks; the memory must go back too,
  // within what an allocator keeps cached and what the event loop keeps for
  // reuse (a record of about 200 bytes per descriptor it has seen). The
  // sanitizers hold freed memory back on purpose: no figure to check there.
  if (kSanitized) GTEST_SKIP() << "resident memory is not checked under a sanitizer";
  EXPECT_LE((peak_rss - rss) * 1024 / kFlows, 4096u) << "resident bytes per idle flow";
  const std::size_t allowance = std::max<std::size_t>(8 * 1024, (peak_rss - rss) / 4);
  EXPECT_LE(after_rss, rss + allowance)
      << "the memory of expired flows stays resident (KiB before " << rss << ", peak " << peak_rss
      << ", after " << after_rss << ")";
}
}  // namespace
}  // namespace gavo::proxy::testing
