// Loopback figures for the relays, and the many-pairs check.
//
//   relay_bench throughput [MiB]        one TCP stream through the relay (default 1024 MiB)
//   relay_bench connections [N] [C]     N short connections, C at a time (10000, 50)
//   relay_bench udp [N]                 N datagrams echoed through the relay (200000)
//   relay_bench pairs [N]               N concurrent TCP pairs (8000); the load runs in a
//                                       child process so each side stays under the
//                                       descriptor limit; exits non-zero on a leak
//
// Every peer is on 127.0.0.1; every loop is bounded in count and time.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/pair.h"
#include "net/platform.h"
#include "net/runtime.h"
#include "zum/proxy/tcp_proxy.h"
#include "zum/proxy/udp_proxy.h"

namespace {

using namespace gavo::proxy;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Port 0 lets the kernel pick a free port; callers then read the real one from
// FrontendAddr().port.
NetAddr Loop(uint16_t port) { return {kLoopback, port}; }

// The relay runs on the runtime's shared IoContext(), not on the io_context of the load, so
// driving the load does not drive the relay. A relay that cannot be made ends the process, which
// is why callers use the result unchecked.
std::shared_ptr<Proxy> StartTCP(uint16_t backend_port, const std::string& header) {
  auto relay =
      NewTCPProxy(Loop(0), Loop(backend_port), std::make_shared<const std::string>(header));
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().Message().c_str());
    std::exit(1);
  }
  asio::co_spawn(IoContext(), (*relay)->Run(), asio::detached);
  return *relay;
}

// The iterator's own descriptor on /proc/self/fd is in every count. Compare counts only with each
// other: the extra one cancels out.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Resident memory of this process, in KiB.
long ResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  // Without the status file, or without a VmRSS line in it, the result stays 0.
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  if (f) std::fclose(f);
  return kib;
}

// --- one stream -------------------------------------------------------------

double StreamOnce(uint16_t sink_port_via, tcp::acceptor& sink, std::size_t bytes,
                  std::size_t header) {
  std::atomic<std::size_t> received{0};
  // The sink needs its own thread: this one blocks in connect and write, and unread data would
  // fill the socket buffers and stall it. End of stream arrives as an error in ec and ends the
  // read loop.
  std::thread reader([&] {
    tcp::socket s = sink.accept();
    std::vector<char> buf(256 * 1024);
    std::error_code ec;
    while (!ec) received += s.read_some(asio::buffer(buf), ec);
  });
  auto start = Clock::now();
  asio::io_context ctx;
  tcp::socket out(ctx);
  out.connect({kLoopback, sink_port_via});
  std::vector<char> chunk(256 * 1024, 'x');
  // Whole chunks go out, so bytes must be a multiple of 256 KiB for the check below to match.
  // Whole MiB are: 1 MiB is 4 chunks.
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
    asio::write(out, asio::buffer(chunk));
  // The half-close is what ends the reader. Without it the join would wait forever, as out is
  // closed only on return.
  out.shutdown(tcp::socket::shutdown_send);
  // The clock stops after the sink has read the last byte, so data still sitting in socket or
  // relay buffers is not counted as delivered.
  reader.join();
  double secs = Seconds(start);
  if (received != bytes + header) std::fprintf(stderr, "short: %zu\n", received.load());
  return secs;
}

int Throughput(std::size_t mib) {
  asio::io_context ctx;
  tcp::acceptor sink(ctx, {kLoopback, 0});
  std::size_t bytes = mib << 20;
  double direct = StreamOnce(sink.local_endpoint().port(), sink, bytes, 0);
  auto relay = StartTCP(sink.local_endpoint().port(), std::string(54, 'H'));
  // The sink now expects 54 bytes more than were sent, the header the relay puts in front of the
  // stream.
  double relayed = StreamOnce(relay->FrontendAddr().port, sink, bytes, 54);
  // Bits over seconds, in units of 1e9: 1024 MiB is 8589934592 bits, so 2 s gives 4.29 Gbit/s.
  std::printf("one stream, %zu MiB: direct %.2f Gbit/s, through the relay %.2f Gbit/s\n", mib,
              bytes * 8 / direct / 1e9, bytes * 8 / relayed / 1e9);
  relay->Close();
  return 0;
}

// --- short connections --------------------------------------------------------

asio::awaitable<void> EchoOne(tcp::socket s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
    // Bytes are echoed before ec is looked at, so data that comes together with an error still
    // goes back. Returning destroys s, which closes the connection.
    if (n) co_await asio::async_write(s, asio::buffer(buf, n), kAsTuple);
    if (ec) co_return;
  }
}

// The acceptor is held by reference and must outlive this coroutine. Each connection gets a
// coroutine of its own, so a slow peer does not hold up the next accept.
asio::awaitable<void> EchoServer(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kAsTuple);
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), EchoOne(std::move(s)), asio::detached);
  }
}

// Runs total connect-write-read-close rounds against front, concurrency at a
// time, on ctx; returns the rate per second.
double Rounds(asio::io_context& ctx, tcp::endpoint front, int total, int concurrency, int& failed) {
  // Plain integers are enough: the workers run only inside ctx.run_one_for below, on the calling
  // thread.
  int next = 0, done = 0;
  failed = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < total) {
      // The round is claimed before the first co_await, so no two workers take the same one. With
      // 10000 rounds and 50 workers, each takes the next free round as soon as its last one ends.
      ++next;
      tcp::socket s(ctx);
      char b = 'x';
      auto [ec] = co_await s.async_connect(front, kAsTuple);
      if (!ec)
        std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(&b, 1), kAsTuple);
      if (!ec)
        std::tie(ec, std::ignore) = co_await asio::async_read(s, asio::buffer(&b, 1), kAsTuple);
      ec ? ++failed : ++done;
    }
  };
  auto start = Clock::now();
  for (int i = 0; i < concurrency; ++i) asio::co_spawn(ctx, worker(), asio::detached);
  while (done + failed < total && Seconds(start) < 120) ctx.run_one_for(std::chrono::seconds(1));
  // Only successful rounds count towards the rate, also when the 120 s limit cuts the run short.
  return done / Seconds(start);
}

int Connections(int total, int concurrency) {
  asio::io_context ctx;
  tcp::acceptor backend(ctx, {kLoopback, 0});
  // The constructor already listens; this second call sets the backlog to 4096, so that a burst of
  // connects can queue. The kernel may cap the value.
  backend.listen(4096);
  // Server and clients share ctx and its one thread, so the echo side advances only while Rounds
  // runs the context.
  asio::co_spawn(ctx, EchoServer(backend), asio::detached);
  int failed_direct = 0, failed = 0;
  double direct = Rounds(ctx, backend.local_endpoint(), total, concurrency, failed_direct);
  auto relay = StartTCP(backend.local_endpoint().port(), "");
  double relayed = Rounds(ctx, {kLoopback, relay->FrontendAddr().port}, total, concurrency, failed);
  std::printf(
      "connections, %d rounds of connect, 1 byte each way, close (%d at a time): "
      "direct %.0f/s, through the relay %.0f/s; %d failed\n",
      total, concurrency, direct, relayed, failed + failed_direct);
  relay->Close();
  return failed ? 1 : 0;
}

// --- datagrams ----------------------------------------------------------------

// Echoes total small datagrams sent to front, 64 in flight; returns the rate
// per second.
double EchoRounds(asio::io_context& ctx, udp::endpoint front, int total) {
  udp::socket client(ctx, {kLoopback, 0});
  const int window = 64;
  char payload[64] = {};
  char buf[65536];
  int sent = 0, received = 0;
  pollfd pfd{client.native_handle(), POLLIN, 0};
  auto start = Clock::now();
  for (; sent < window; ++sent) client.send_to(asio::buffer(payload), front);
  while (received < total && Seconds(start) < 60) {
    // After 200 ms of silence the datagrams in flight count as lost. A fresh window goes out, so
    // sent may pass total; only received decides when the loop is done.
    if (poll(&pfd, 1, 200) <= 0) {  // lost ones: refill the window
      for (int i = 0; i < window; ++i, ++sent) client.send_to(asio::buffer(payload), front);
      continue;
    }
    client.receive(asio::buffer(buf));
    ++received;
    // One new datagram per echo keeps 64 in flight. Without losses, a total of 200000 is fully
    // sent after 199936 echoes, and the window then drains.
    if (sent < total) {
      client.send_to(asio::buffer(payload), front);
      ++sent;
    }
  }
  return received / Seconds(start);
}

int Datagrams(int total) {
  asio::io_context ctx;
  udp::socket backend(ctx, {kLoopback, 0});
  // The next hop echoes each datagram without the header, if any.
  std::atomic<std::size_t> strip{0};
  std::thread echo([&] {
    char buf[65536];
    udp::endpoint from;
    std::error_code ec;
    for (;;) {
      std::size_t n = backend.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      // The minimum keeps a datagram shorter than the header from underflowing n - h. Through the
      // relay, a 64-byte payload arrives as 118 bytes, h is 54, and 64 go back.
      std::size_t h = std::min(strip.load(), n);
      backend.send_to(asio::buffer(buf + h, n - h), from, 0, ec);
    }
  });
  double direct = EchoRounds(ctx, backend.local_endpoint(), total);
  // Set between the two runs, while the echo thread is already reading it, hence the atomic.
  strip = 54;
  auto made = NewUDPProxy(Loop(0), Loop(backend.local_endpoint().port()),
                          std::make_shared<const std::string>(std::string(54, 'H')));
  if (!made) return 1;
  auto relay = *made;
  asio::co_spawn(IoContext(), relay->Run(), asio::detached);
  double relayed = EchoRounds(ctx, {kLoopback, relay->FrontendAddr().port}, total);
  std::printf(
      "datagrams, %d echoed, 64 in flight: direct %.0f/s, through the relay %.0f/s "
      "each way\n",
      total, direct, relayed);
  // _Exit does not flush stdio, so the figures would be lost without this when stdout is a pipe or
  // a file.
  std::fflush(stdout);
  relay->Close();
  std::_Exit(0);  // the echo thread stays blocked in its read
}

// --- many pairs -----------------------------------------------------------------

void Put(int fd, uint32_t v) {
  if (write(fd, &v, sizeof v) != sizeof v) std::exit(2);
}
uint32_t Get(int fd) {
  uint32_t v = 0;
  if (read(fd, &v, sizeof v) != sizeof v) std::exit(2);
  return v;
}

// The child: the next hop (echoing) and n clients, all connected at once.
int PairsLoad(int to_parent, int from_parent, int n) {
  // This process holds two descriptors per pair, the client and the accepted end: about 16000 for
  // 8000 pairs.
  RaiseDescriptorLimit();
  asio::io_context ctx;
  tcp::acceptor backend(ctx, {kLoopback, 0});
  backend.listen(4096);
  asio::co_spawn(ctx, EchoServer(backend), asio::detached);
  Put(to_parent, backend.local_endpoint().port());
  tcp::endpoint front{kLoopback, static_cast<uint16_t>(Get(from_parent))};

  std::vector<tcp::socket> clients;
  // The coroutines keep references to the elements. Without the reservation, a growing vector
  // would move the sockets away under them.
  clients.reserve(n);
  int echoed = 0, failed = 0;
  auto client = [&](tcp::socket& s) -> asio::awaitable<void> {
    // 31 characters and the terminating zero fill the array exactly, and all 32 bytes are sent and
    // compared.
    char msg[32] = "relayed through one of the pair";
    char back[32];
    auto [ec] = co_await s.async_connect(front, kAsTuple);
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(msg), kAsTuple);
    // The next hop echoes the header too.
    if (!ec)
      std::tie(ec, std::ignore) = co_await asio::async_read(s, asio::buffer(back, 1), kAsTuple);
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(s, asio::buffer(back), kAsTuple);
    // On an error the comparison is skipped, so an unfilled back is never read. The socket stays
    // in clients, so the pair remains open after its coroutine ends.
    ec || std::memcmp(msg, back, sizeof msg) ? ++failed : ++echoed;
  };
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    clients.emplace_back(ctx);
    asio::co_spawn(ctx, client(clients.back()), asio::detached);
  }
  while (echoed + failed < n && Seconds(start) < 120) ctx.run_one_for(std::chrono::seconds(1));
  double secs = Seconds(start);
  std::printf("pairs: %d of %d clients connected and echoed at once in %.2f s (%d failed)\n",
              echoed, n, secs, failed);
  std::fflush(stdout);
  // Sent while every client socket is still open, so the parent can measure the relay under full
  // load.
  Put(to_parent, echoed);
  Get(from_parent);  // the parent has counted its descriptors
  for (auto& s : clients) s.close();
  // The next hop sees the ends and closes its side.
  auto drain = Clock::now();
  while (Seconds(drain) < 5) ctx.run_for(std::chrono::milliseconds(100));
  return echoed == n ? 0 : 1;
}

int Pairs(int n) {
  int up[2], down[2];
  if (pipe(up) || pipe(down)) return 2;
  // fork copies only the calling thread, so it comes before this function first touches
  // IoContext(). The child leaves through _exit, which flushes nothing; PairsLoad therefore
  // flushes its own output.
  pid_t child = fork();
  if (child == 0) _exit(PairsLoad(up[1], down[0], n));

  // Opening and closing an acceptor brings the runtime's lasting descriptors into being before the
  // base count. Otherwise they would show up later as a leak.
  tcp::acceptor(IoContext(), tcp::v4()).close();  // the runtime's reactor lives on
  std::size_t base = OpenDescriptors();
  // Get returns once the child's next hop is listening, so the relay has a live backend from the
  // start. The one-byte header is the byte each client reads first.
  auto relay = StartTCP(static_cast<uint16_t>(Get(up[0])), "H");
  std::size_t idle = OpenDescriptors();
  long rss_idle = ResidentKiB();
  Put(down[1], relay->FrontendAddr().port);
  int echoed = static_cast<int>(Get(up[0]));
  std::size_t busy = OpenDescriptors();
  long rss_busy = ResidentKiB();
  // max(echoed, 1) avoids a division by zero when no client got through. The descriptor figure is
  // a whole-number division: 16000 more for 8000 pairs prints 2.
  std::printf(
      "relay process: %zu descriptors idle, %zu with the pairs open (%zu per pair); "
      "resident memory %ld KiB more (%.1f KiB per open pair)\n",
      idle, busy, (busy - idle) / std::max(echoed, 1), rss_busy - rss_idle,
      double(rss_busy - rss_idle) / std::max(echoed, 1));
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  std::printf("descriptor limit: soft %llu, hard %llu\n", (unsigned long long)lim.rlim_cur,
              (unsigned long long)lim.rlim_max);
  // The value does not matter, as the child drops it; its arrival lets the child close its
  // clients.
  Put(down[1], 1);
  int status = 0;
  waitpid(child, &status, 0);
  // Both waits below share this one start, so together they get 10 s.
  auto start = Clock::now();
  // The relay drops its ends some time after the clients leave, so the count is polled. It must
  // return to exactly idle before Close, or pairs that only Close cleans up would go unnoticed.
  while (OpenDescriptors() != idle && Seconds(start) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::size_t after = OpenDescriptors();
  relay->Close();
  while (OpenDescriptors() != base && Seconds(start) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::size_t closed = OpenDescriptors();
  // A pass needs all of it: a normal child exit with status 0, the idle count after the clients
  // left, and the base count after Close.
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && after == idle && closed == base;
  std::printf(
      "after the clients left: %zu descriptors (idle %zu); after Close: %zu (before %zu): %s\n",
      after, idle, closed, base, ok ? "no leak" : "LEAK OR FAILURE");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // A missing argument takes the default; text that is not a number becomes 0 through atol. So
  // "connections 500" runs 500 rounds, 50 at a time.
  auto arg = [&](int i, long def) { return argc > i ? std::atol(argv[i]) : def; };
  if (mode == "throughput") return Throughput(arg(2, 1024));
  if (mode == "connections") return Connections(arg(2, 10000), arg(3, 50));
  if (mode == "udp") return Datagrams(arg(2, 200000));
  if (mode == "pairs") return Pairs(arg(2, 8000));
  std::fprintf(stderr, "usage: relay_bench throughput|connections|udp|pairs [N]\n");
  return 2;
}
