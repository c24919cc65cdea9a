#include "net/runtime.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "net/addr.h"
#include "net/pair_loop.h"
#include "net/platform.h"

namespace gavo::proxy {

namespace {

void Serve(asio::io_context* ctx, PairLoop* pairs) {
  if constexpr (kOwnPairLoop) {
    // The pair loop's wait is the thread's only wait; it runs ctx too.
    RunPairLoop(pairs);
    return;
  }
  for (;;) {
    try {
      ctx->run();
      return;
    } catch (const std::exception& e) {
      // A handler that throws must not take the whole pool down with it.
      log::Printf("Relay task failed: %s", e.what());
    }
  }
}

// One context per thread: the concurrency hint of 1 tells asio that one
// thread runs it, so handlers posted from that thread skip the shared queue.
struct Context {
  Context() : ctx(1), work(ctx.get_executor()) {
    // Creates the context's event loop (its descriptors) now rather than
    // with the first socket a pair opens on it, so that the process's
    // descriptors are all there from the first use of the runtime on.
    asio::ip::tcp::socket warm(ctx);
    pairs = NewPairLoop(ctx);
  }
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work;  // keeps run() from returning
  PairLoop* pairs = nullptr;  // lives as long as the process, as the context
};

struct Runtime {
  explicit Runtime(int threads) {
    for (int i = 0; i < threads; ++i) {
      try {
        contexts.push_back(std::make_unique<Context>());
      } catch (const std::exception& e) {
        // No descriptor (or memory) for one more event loop: the pool runs
        // with the contexts it has. asio closes what a failed one had opened.
        if (contexts.empty()) {
          auto* se = dynamic_cast<const std::system_error*>(&e);
          error = se ? ErrorFromCode(se->code()) : Error::Msg(e.what());
        }
        break;
      }
    }
  }
  std::vector<std::unique_ptr<Context>> contexts;
  Error error;  // why there is no context at all
  std::atomic<unsigned> next{0};
  bool started = false;  // guarded by Mutex()
};

std::mutex& Mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

bool g_held = false;  // guarded by Mutex()

// REQUIRES: Mutex() held.
void StartLocked(Runtime* rt) {
  if (rt->started) return;
  rt->started = true;
  for (auto& c : rt->contexts) std::thread(Serve, &c->ctx, c->pairs).detach();
}

Runtime* Get() {
  static Runtime* rt = [] {
    RaiseDescriptorLimit();
    TuneAllocator();
    // Never destroyed: pool threads may still run while the process exits.
    auto* made =
        new Runtime(RelayThreadsFor(UsableCPUs(), DescriptorsLeft(), DescriptorsPerRelayThread()));
    std::lock_guard lock(Mutex());
    if (!g_held) StartLocked(made);
    return made;
  }();
  return rt;
}

// The runtime, which has a context: where it has none, ends the process as
// start-up ends it for a relay that cannot start.
Runtime* Running() {
  Runtime* rt = Get();
  if (rt->contexts.empty()) {
    log::Printf("Error: proxy start failed! %s\n", rt->error.Message().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return rt;
}

}  // namespace

Error OpenRelayThreads() { return Get()->error; }

int RelayThreadsFor(int cpus, std::size_t left, int per_thread) {
  std::size_t threads = static_cast<std::size_t>(std::max(1, cpus));
  if (per_thread > 0) {
    threads = std::min(threads, std::max<std::size_t>(1, left / 4 / per_thread));
  }
  return static_cast<int>(threads);
}

std::size_t RelayThreadDescriptors() {
  return Get()->contexts.size() * static_cast<std::size_t>(DescriptorsPerRelayThread());
}

asio::io_context& IoContext() { return Running()->contexts.front()->ctx; }

asio::io_context& NextIoContext() {
  Runtime* rt = Running();
  const unsigned i = rt->next.fetch_add(1, std::memory_order_relaxed);
  return rt->contexts[i % rt->contexts.size()]->ctx;
}

PairLoop* NextPairLoop() {
  Runtime* rt = Running();
  const unsigned i = rt->next.fetch_add(1, std::memory_order_relaxed);
  return rt->contexts[i % rt->contexts.size()]->pairs;
}

namespace {

std::atomic<long> g_live{0};
std::atomic<long> g_peak{0};  // the most live since the last release

}  // namespace

LiveUnit::LiveUnit() {
  const long live = g_live.fetch_add(1, std::memory_order_relaxed) + 1;
  long peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

LiveUnit::~LiveUnit() {
  const long live = g_live.fetch_sub(1, std::memory_order_relaxed) - 1;
  long peak = g_peak.load(std::memory_order_relaxed);
  // One thread wins the exchange and releases; the others see the new peak.
  if (peak >= kReleaseAfter && live <= peak / 2 &&
      g_peak.compare_exchange_strong(peak, live, std::memory_order_relaxed)) {
    ReleaseFreeMemory();
  }
}

void HoldRelayThreads() {
  std::lock_guard lock(Mutex());
  g_held = true;
}

void StartRelayThreads() {
  Runtime* rt = Get();
  std::lock_guard lock(Mutex());
  StartLocked(rt);
}

}  // namespace gavo::proxy
