// Heap bytes that a quiet TCP pair holds in the relay, and one stream's speed
// through it, for both builds (the Windows one under Wine).
//
//   idle_pairs [N] [blocks] N pairs (500) opened through an in-process relay
//                           to an in-process echo next hop, one byte echoed on
//                           each (so both directions have run), then held
//                           quiet; prints the allocated bytes per pair, and
//                           with "blocks" the sizes of the blocks that the
//                           pairs added (as many as the pairs, or more), and
//                           which code allocated them (the return addresses
//                           of operator new, beside main's, for addr2line)
//   idle_pairs bulk [MiB]   one stream of MiB (256) from the next hop through
//                           the relay to the client; prints MiB/s
//
// The figure is what the allocator has handed out (heap_usage.h), not resident
// pages: Windows commits what its heap hands out. The same N connections made
// straight to the echo server are measured first and taken off, so that the
// figure is the relay's own (its two sockets, the pair's state, and whatever
// each quiet direction keeps). Exits 1 when the relay's pairs do not all end
// after their clients have gone, or when a quiet pair ended or no longer
// relays. The last line is JSON, for bench/run.py.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/heap_usage.h"
#include "net/pair.h"
#include "net/runtime.h"
#include "zum/proxy/tcp_proxy.h"

// Which code allocated the blocks that are alive: operator new records each
// block's size and caller while tracing is on. The table is static, so the
// tracing itself takes nothing from the heaps it measures.
namespace trace {

struct Entry {
  void* p;
  std::size_t size;
  void* caller;
};
constexpr std::size_t kSlots = 1 << 18;
Entry table[kSlots];
std::mutex mu;
std::atomic<bool> on{false};

std::size_t Slot(void* p) { return (reinterpret_cast<std::uintptr_t>(p) >> 4) % kSlots; }

void Add(void* p, std::size_t size, void* caller) {
  std::lock_guard lock(mu);
  for (std::size_t i = Slot(p), k = 0; k < kSlots; i = (i + 1) % kSlots, ++k) {
    if (table[i].p == nullptr) {
      table[i] = {p, size, caller};
      return;
    }
  }
}

void Remove(void* p) {
  std::lock_guard lock(mu);
  for (std::size_t i = Slot(p), k = 0; k < kSlots && table[i].p != nullptr;
       i = (i + 1) % kSlots, ++k) {
    if (table[i].p == p) {
      // Backward-shift deletion keeps every other entry reachable.
      std::size_t hole = i;
      for (std::size_t j = (i + 1) % kSlots; table[j].p != nullptr; j = (j + 1) % kSlots) {
        const std::size_t home = Slot(table[j].p);
        if ((j > hole && (home <= hole || home > j)) || (j < hole && home <= hole && home > j)) {
          table[hole] = table[j];
          hole = j;
        }
      }
      table[hole].p = nullptr;
      return;
    }
  }
}

void* New(std::size_t size, void* caller) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  if (on.load(std::memory_order_relaxed)) Add(p, size, caller);
  return p;
}

void Delete(void* p) {
  if (!p) return;
  if (on.load(std::memory_order_relaxed)) Remove(p);
  std::free(p);
}

}  // namespace trace

void* operator new(std::size_t size) { return trace::New(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return trace::New(size, __builtin_return_address(0)); }
void operator delete(void* p) noexcept { trace::Delete(p); }
void operator delete[](void* p) noexcept { trace::Delete(p); }
void operator delete(void* p, std::size_t) noexcept { trace::Delete(p); }
void operator delete[](void* p, std::size_t) noexcept { trace::Delete(p); }

int main(int argc, char** argv);

namespace {

using namespace gavo::proxy;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "idle_pairs: %s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// Polls cond until it holds or limit passes.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The allocated bytes once they stop moving: the relay's threads finish what
// the last echo started (each direction settles into its wait) shortly after
// the client has its byte.
std::size_t SettledBytes() {
  std::size_t last = gavo::bench::AllocatedBytes();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = gavo::bench::AllocatedBytes();
    if (now == last) return now;
    last = now;
  }
  return last;
}

std::shared_ptr<Proxy> StartRelay(uint16_t hop_port) {
  auto relay =
      NewTCPProxy({kLoopback, 0}, {kLoopback, hop_port}, std::make_shared<const std::string>());
  if (!relay) Fail(relay.error().Message().c_str());
  asio::co_spawn(IoContext(), (*relay)->Run(), asio::detached);
  return *relay;
}

// The client and the echo server's side of held connections; blocking calls
// on a context that never runs, from this thread only.
struct Held {
  std::vector<tcp::socket> clients, served;
};

void Open(asio::io_context& ctx, tcp::acceptor& echo, uint16_t port, int n, Held& held) {
  const tcp::endpoint to(kLoopback, port);
  char byte = 'x';
  for (int i = 0; i < n; ++i) {
    tcp::socket client(ctx);
    std::error_code ec;
    client.connect(to, ec);
    if (ec) Fail("connect failed");
    asio::write(client, asio::buffer(&byte, 1), ec);
    tcp::socket served = echo.accept(ec);
    if (ec) Fail("accept failed");
    asio::read(served, asio::buffer(&byte, 1), ec);
    if (!ec) asio::write(served, asio::buffer(&byte, 1), ec);
    if (!ec) asio::read(client, asio::buffer(&byte, 1), ec);
    if (ec) Fail("echo failed");
    held.clients.push_back(std::move(client));
    held.served.push_back(std::move(served));
  }
}

void Close(Held& held) {
  for (auto* v : {&held.clients, &held.served}) {
    for (auto& s : *v) {
      std::error_code ignored;
      s.close(ignored);
    }
    v->clear();
  }
}

// The block sizes that the held pairs added, n or more of a size.
void PrintBlocks(const std::map<std::size_t, long>& before,
                 const std::map<std::size_t, long>& after, int n) {
  for (const auto& [size, count] : after) {
    const auto old = before.find(size);
    const long added = count - (old == before.end() ? 0 : old->second);
    if (added >= n) std::printf("  %zu bytes: %.2f per pair\n", size, double(added) / n);
  }
}

// The blocks that operator new handed out while tracing and that are still
// alive, by caller and size, n or more of a kind.
void PrintCallers(int n) {
  std::map<std::pair<void*, std::size_t>, long> kinds;
  {
    std::lock_guard lock(trace::mu);
    trace::on = false;
    for (const auto& e : trace::table) {
      if (e.p) ++kinds[{e.caller, e.size}];
    }
  }
  std::printf("  operator new callers (main at %p):\n", reinterpret_cast<void*>(&main));
  for (const auto& [kind, count] : kinds) {
    if (count >= n) {
      std::printf("  %p %zu bytes: %.2f per pair\n", kind.first, kind.second, double(count) / n);
    }
  }
}

int IdlePairs(int n, bool blocks) {
  asio::io_context ctx;
  tcp::acceptor echo(ctx, tcp::endpoint(kLoopback, 0));
  const uint16_t echo_port = echo.local_endpoint().port();
  auto relay = StartRelay(echo_port);
  const uint16_t relay_port = relay->FrontendAddr().port;
  Held held;
  held.clients.reserve(n);
  held.served.reserve(n);

  // Warm-up: every relay thread has made its copy buffer and its caches.
  Open(ctx, echo, relay_port, 16, held);
  Close(held);
  if (!WaitFor([] { return LiveStreamPairs() == 0; }, std::chrono::seconds(10))) {
    Fail("warm-up pairs did not end");
  }

  std::size_t before = SettledBytes();
  Open(ctx, echo, echo_port, n, held);
  const std::size_t direct = SettledBytes() - before;
  Close(held);

  before = SettledBytes();
  const auto blocks_before =
      blocks ? gavo::bench::AllocatedBlocks() : std::map<std::size_t, long>{};
  trace::on = blocks;
  Open(ctx, echo, relay_port, n, held);
  if (!WaitFor([&] { return LiveStreamPairs() == static_cast<std::size_t>(n); },
               std::chrono::seconds(10))) {
    Fail("not every pair is live");
  }
  const std::size_t relayed = SettledBytes() - before;
  if (blocks) {
    PrintBlocks(blocks_before, gavo::bench::AllocatedBlocks(), n);
    PrintCallers(n);
  }
  // The quiet pairs are still whole: each relays one more byte both ways.
  if (LiveStreamPairs() != static_cast<std::size_t>(n)) Fail("pairs ended while quiet");
  for (int i = 0; i < n; ++i) {
    char byte = 'y';
    std::error_code ec;
    asio::write(held.clients[i], asio::buffer(&byte, 1), ec);
    if (!ec) asio::read(held.served[i], asio::buffer(&byte, 1), ec);
    if (!ec) asio::write(held.served[i], asio::buffer(&byte, 1), ec);
    if (!ec) asio::read(held.clients[i], asio::buffer(&byte, 1), ec);
    if (ec) Fail("a quiet pair no longer relays");
  }
  Close(held);
  if (!WaitFor([] { return LiveStreamPairs() == 0; }, std::chrono::seconds(20))) {
    Fail("pairs did not end after their clients closed");
  }
  relay->Close();

  const double per_pair = (static_cast<double>(relayed) - static_cast<double>(direct)) / n;
  std::printf(
      "%d quiet pairs (%s): %zu bytes through the relay, %zu straight to the echo "
      "server; the relay's own: %.0f bytes per pair\n",
      n, gavo::bench::AllocatedBytesSource(), relayed, direct, per_pair);
  std::printf("{\"pairs\": %d, \"bytes_per_pair\": %.0f}\n", n, per_pair);
  std::fflush(stdout);
  return 0;
}

int Bulk(std::size_t mib) {
  asio::io_context ctx;
  tcp::acceptor hop(ctx, tcp::endpoint(kLoopback, 0));
  auto relay = StartRelay(hop.local_endpoint().port());
  tcp::socket client(ctx);
  client.connect(tcp::endpoint(kLoopback, relay->FrontendAddr().port));
  tcp::socket source = hop.accept();
  const std::size_t total = mib << 20;
  std::thread writer([&] {
    std::vector<char> chunk(256 * 1024, 'b');
    std::error_code ec;
    for (std::size_t sent = 0; sent < total && !ec; sent += chunk.size()) {
      asio::write(source, asio::buffer(chunk), ec);
    }
    source.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::vector<char> buf(256 * 1024);
  const auto start = Clock::now();
  std::size_t got = 0;
  std::error_code ec;
  while (!ec) got += client.read_some(asio::buffer(buf), ec);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  relay->Close();
  if (got != total) Fail("the stream came short");
  std::printf("one stream through the relay: %zu MiB in %.2f s, %.0f MiB/s\n", mib, s, mib / s);
  std::printf("{\"mib\": %zu, \"mib_s\": %.1f}\n", mib, mib / s);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Never hangs a benchmark: a step that waits for good ends the process.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(3));
    Fail("gave up after 3 minutes");
  }).detach();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "bulk") return Bulk(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256);
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  if (n <= 0) Fail("usage: idle_pairs [N] | idle_pairs bulk [MiB]");
  return IdlePairs(n, argc > 2 && std::string(argv[2]) == "blocks");
}
