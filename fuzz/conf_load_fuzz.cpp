// The configuration loader with arbitrary bytes as the file, then the steps
// the service host takes with what loads: duplicate removal and local keys.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "conf/name.h"
#include "conf/store.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gavo;
  static const std::string path = fuzz::ScratchDir() + "/fuzz.json";
  fuzz::WriteFile(path, data, size);
  Result<conf::Config> cfg = conf::LoadFromPath(path);
  if (!cfg) {
    // A failure always explains itself.
    if (cfg.error().ok() || cfg.error().Message().empty()) std::abort();
    return 0;
  }
  size_t before = cfg->Endpoints.size();
  cfg->DeduplicateNetworkEntries();
  // Survivors have distinct local keys and are never more than before.
  std::set<std::string> keys;
  for (const conf::Endpoint& e : cfg->Endpoints) {
    if (!keys.insert(e.String()).second) std::abort();
  }
  if (cfg->Endpoints.size() > before) std::abort();
  return 0;
}
