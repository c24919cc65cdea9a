// Lines per second through Ringlogger::Write, from one and from two threads
// sharing one ring. The file lies in the system's temporary folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ringlogger/ringlogger.h"

namespace {

namespace fs = std::filesystem;

std::shared_ptr<gavo::ringlogger::Ringlogger> logger;
fs::path dir;

void BM_Write(benchmark::State& state) {
  if (state.thread_index() == 0) {
    dir = fs::temp_directory_path() / ("gavo-ring-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto r = gavo::ringlogger::NewRinglogger((dir / "log.bin").string(), "ZUM");
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    logger = *r;
  }
  // A typical relay log line, with the trailing line feed the logger adds.
  const std::string line =
      "[office] Endpoint: 10.20.30.40:3389 Listen Address: 127.0.0.1:13389 to 192.0.2.7:443\n";
  for (auto _ : state) {
    auto n = logger->Write(line);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    logger.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

BENCHMARK(BM_Write)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
