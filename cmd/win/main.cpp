// Entry point of the Windows build.
#include <cstdio>
#include <string>

#include "base/text.h"
#include "conf/store.h"

namespace {

// host:port, with an IPv6 host in square brackets.
std::string HostPort(const std::string& ip, long long port) {
  bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gavozum CONFIG\n");
    return 1;
  }
  auto config = gavo::conf::LoadFromPath(gavo::WideToUtf8(argv[1]));
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().Message().c_str());
    return 1;
  }
  config->DeduplicateNetworkEntries();
  std::printf("name: %s\nclient id: %lld\n", config->Name.c_str(),
              static_cast<long long>(config->ClientID));
  for (const auto& e : config->Endpoints) {
    std::string next = e.Path.empty() ? HostPort(e.EndpointIP, e.EndpointPort)
                                      : HostPort(e.Path[0].InIp, e.Path[0].InPort);
    std::printf("%s -> %s\n", e.String().c_str(), next.c_str());
  }
  return 0;
}
