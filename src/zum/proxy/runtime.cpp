#include "zum/proxy/runtime.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <exception>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "zum/proxy/platform.h"

namespace gavo::proxy {

namespace {

void Serve(asio::io_context* ctx) {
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

struct Runtime {
  explicit Runtime(int threads) : threads(threads), ctx(threads), work(ctx.get_executor()) {}
  const int threads;
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work;  // keeps run() from returning
  bool started = false;                                             // guarded by Mutex()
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
  for (int i = 0; i < rt->threads; ++i) std::thread(Serve, &rt->ctx).detach();
}

Runtime* Get() {
  static Runtime* rt = [] {
    RaiseDescriptorLimit();
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    // Never destroyed: pool threads may still run while the process exits.
    auto* made = new Runtime(static_cast<int>(threads));
    std::lock_guard lock(Mutex());
    if (!g_held) StartLocked(made);
    return made;
  }();
  return rt;
}

}  // namespace

asio::io_context& IoContext() { return Get()->ctx; }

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
