#include "zum/libzum.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "base/logger.h"
#include "base/text.h"
#include "net/runtime.h"
#include "zum/proxy/proxy.h"
#include "zum/proxy/tcp_proxy.h"
#include "zum/proxy/tcps_proxy.h"
#include "zum/proxy/udp_proxy.h"

namespace gavo::zum {

namespace {

// Every started relay, by index. Written only by start-up, which runs on one
// thread; entries are never removed: relays end with the process.
std::map<int32_t, std::shared_ptr<proxy::Proxy>>& proxyRegistry() {
  // Allocated once and never deleted, so no relay is destroyed by static destructors while its
  // tasks may still run.
  static auto* registry = new std::map<int32_t, std::shared_ptr<proxy::Proxy>>();
  return *registry;
}

std::mutex startedMu;
std::vector<StartedEndpoint>& startedList() {
  static auto* list = new std::vector<StartedEndpoint>();
  return *list;
}

std::function<void(const std::string&)>& startFailureHandler() {
  static auto* handler = new std::function<void(const std::string&)>();
  return *handler;
}

// The highest index that may be given out is 2^31 - 2.
constexpr int32_t kIndexLimit = std::numeric_limits<int32_t>::max();

}  // namespace

Error start(int64_t client_id, conf::Endpoint endpoint) {
  Result<std::string> header = endpoint.GetHeader(client_id);
  if (!header) return header.error();
  auto shared_header = std::make_shared<const std::string>(std::move(*header));

  const std::string& type = endpoint.Type;
  if (type != "tcp" && type != "udp" && type != "tcps") return {};
  // The relays' threads come with the first relay. A process that cannot
  // make even one (no descriptor left for an event loop) ends here, as for
  // a relay that cannot listen.
  if (Error err = proxy::OpenRelayThreads()) return err;

  // Ports are taken modulo 2^16, as a 16-bit port field would hold them.
  proxy::NetAddr listen =
      proxy::NetAddr::Parse(endpoint.LocalIP, static_cast<uint16_t>(endpoint.LocalPort));
  proxy::NetAddr next_hop =
      endpoint.Path.empty()
          ? proxy::NetAddr::Parse(endpoint.EndpointIP, static_cast<uint16_t>(endpoint.EndpointPort))
          : proxy::NetAddr::Parse(endpoint.Path.front().InIp, endpoint.Path.front().InPort);

  Result<std::shared_ptr<proxy::Proxy>> relay;
  if (type == "tcp") {
    relay = proxy::NewTCPProxy(listen, next_hop, shared_header);
  } else if (type == "udp") {
    relay = proxy::NewUDPProxy(listen, next_hop, shared_header);
  } else {
    relay = proxy::NewTCPSProxy(listen, next_hop, shared_header,
                                {endpoint.TlsServerName, endpoint.TlsRootCaFile});
  }
  if (!relay) return relay.error();

  log::Printf("Endpoint: %s:%lld Listen Address: %s to %s", endpoint.EndpointIP.c_str(),
              static_cast<long long>(endpoint.EndpointPort), listen.String().c_str(),
              next_hop.String().c_str());

  std::shared_ptr<proxy::Proxy> p = *relay;
  asio::co_spawn(proxy::IoContext(), p->Run(), asio::detached);

  auto& registry = proxyRegistry();
  int32_t index = 0;
  while (index < kIndexLimit && registry.contains(index)) ++index;
  if (index == kIndexLimit) {
    p->Close();
    return Error::Msg("index error!");
  }
  {
    std::lock_guard lock(startedMu);
    startedList().push_back({endpoint.EndpointNum, type, p->FrontendAddr().String(),
                             next_hop.String(), p});
  }
  registry.emplace(index, std::move(p));
  return {};
}

void CreateProxies(const conf::Config& config) {
  for (const conf::Endpoint& endpoint : config.Endpoints) {
    if (Error err = start(config.ClientID, endpoint)) {
      log::Printf("Error: proxy start failed! %s\n", err.Message().c_str());
      if (startFailureHandler())
        startFailureHandler()("Error: proxy start failed! " + err.Message());
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
}

void OnStartFailure(std::function<void(const std::string& line)> handler) {
  startFailureHandler() = std::move(handler);
}

std::vector<int32_t> RegistryIndexes() {
  std::vector<int32_t> indexes;
  for (const auto& [index, relay] : proxyRegistry()) indexes.push_back(index);
  return indexes;
}

std::vector<StartedEndpoint> StartedEndpoints() {
  // The copy is made under the lock; its shared pointers keep the relays alive for the caller
  // afterwards.
  std::lock_guard lock(startedMu);
  return startedList();
}

std::shared_ptr<proxy::Proxy> RegisteredProxy(int32_t index) {
  auto& registry = proxyRegistry();
  auto it = registry.find(index);
  return it == registry.end() ? nullptr : it->second;
}

}  // namespace gavo::zum
