// Relay start-up: one relay per endpoint of a loaded configuration, each
// serving on tasks of its own and filed in the process's relay registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "conf/config.h"
#include "zum/proxy/proxy.h"

namespace gavo::zum {

// Starts every endpoint in list order. When one cannot be started, logs
// "Error: proxy start failed! <error>", calls the OnStartFailure handler with
// that line's text and ends the process with status 1.
void CreateProxies(const conf::Config& config);
// Sets what CreateProxies runs just before it ends the process: the last
// words of the service host (its status file). Not for concurrent callers.
void OnStartFailure(std::function<void(const std::string& line)> handler);

// Starts the relay of one endpoint; no error when it runs or when its type
// names no relay.
Error start(int64_t client_id, conf::Endpoint endpoint);

// The registry indexes taken so far, in order. For tests.
std::vector<int32_t> RegistryIndexes();

// The relay filed under index, or null. For tests, which need the address a
// relay ended up with; start-up itself never reads the registry.
std::shared_ptr<proxy::Proxy> RegisteredProxy(int32_t index);

// A relay that start-up started, as the status file shows it.
struct StartedEndpoint {
  int64_t EndpointNum = 0;
  std::string Type;
  std::string Listen;   // the address the relay is bound to (host:port)
  std::string NextHop;  // host:port
  std::shared_ptr<proxy::Proxy> Relay;
};

// Every relay started so far, in start order (the configuration's order).
// Thread-safe: the status writer reads it while start-up adds to it.
std::vector<StartedEndpoint> StartedEndpoints();

}  // namespace gavo::zum
