#include "zum/proxy/runtime.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <exception>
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
  explicit Runtime(int threads) : ctx(threads), work(ctx.get_executor()) {}
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work;  // keeps run() from returning
};

Runtime* Start() {
  RaiseDescriptorLimit();
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  // Never destroyed: pool threads may still run while the process exits.
  auto* rt = new Runtime(static_cast<int>(threads));
  for (unsigned i = 0; i < threads; ++i) std::thread(Serve, &rt->ctx).detach();
  return rt;
}

}  // namespace

asio::io_context& IoContext() {
  static Runtime* rt = Start();
  return rt->ctx;
}

}  // namespace gavo::proxy
