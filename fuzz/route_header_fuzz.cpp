// Route headers of arbitrary loaded configurations: start-up builds one for
// every endpoint that survives duplicate removal, whatever its type.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conf/store.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gavo;
  static const std::string path = fuzz::ScratchDir() + "/route.json";
  fuzz::WriteFile(path, data, size);
  Result<conf::Config> cfg = conf::LoadFromPath(path);
  if (!cfg) return 0;
  cfg->DeduplicateNetworkEntries();
  for (const conf::Endpoint& e : cfg->Endpoints) {
    Result<std::string> header = e.GetHeader(cfg->ClientID);
    if (!header) {
      if (e.Path.empty() || header.error().Message().empty()) std::abort();
      continue;
    }
    size_t n = e.Path.size();
    if (n == 0) {
      if (!header->empty()) std::abort();
      continue;
    }
    // 14 + 10 * N bytes, at most 18 nodes, the length and count fields say so.
    if (n > 18 || header->size() != 14 + 10 * n) std::abort();
    auto byte = [&](size_t i) { return static_cast<uint8_t>((*header)[i]); };
    if (static_cast<size_t>(byte(0) | byte(1) << 8) != header->size() || byte(2) != n ||
        byte(3) != 0)
      std::abort();
    uint32_t id = byte(4) | byte(5) << 8 | byte(6) << 16 | static_cast<uint32_t>(byte(7)) << 24;
    if (id != static_cast<uint32_t>(cfg->ClientID)) std::abort();
    for (size_t i = 0; i < n; ++i) {
      uint16_t port = byte(18 + 10 * i) | byte(19 + 10 * i) << 8;
      if (port != e.Path[i].InPort) std::abort();
    }
  }
  return 0;
}
