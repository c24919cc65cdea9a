// Configuration records of one service: the client id and the endpoints, each
// with its local listener, final target and relay path. Also the two things an
// endpoint derives from its fields: its local key and its route header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace gavo::conf {

// One hop of an endpoint's relay path. All three fields travel in the route
// header, so InIp and OutIp must be IPv4 addresses there.
struct Node {
  std::string InIp;
  uint16_t InPort = 0;
  std::string OutIp;
};

// Held with the endpoint as read from the file; nothing acts on it.
struct HttpPorxy {
  std::string Username, Password;
  std::vector<std::string> InternetDomains, PrivateDomains;
};

struct Endpoint {
  int64_t EndpointNum = 0;
  std::string Type;  // "tcp", "udp" or "tcps"
  std::string LocalIP;
  int64_t LocalPort = 0;
  std::string EndpointIP;
  int64_t EndpointPort = 0;
  std::vector<Node> Path;  // first hop first; may be empty
  conf::HttpPorxy HttpPorxy;
  // Name to verify and send as SNI for "tcps"; empty means the next hop's IP.
  std::string TlsServerName;
  // PEM roots that replace the system store for "tcps"; LoadFromPath makes a
  // relative path absolute against the configuration file's folder. Empty
  // means the system store.
  std::string TlsRootCaFile;

  // The local key "type://localIp:localPort", LocalIP as written.
  std::string String() const;

  // The route header sent in front of this endpoint's outbound traffic:
  // 14 + 10 * N bytes for N path nodes, empty when the path is empty. Fails,
  // naming the endpoint, the field and its value, when the path holds more
  // than 18 nodes or, with a non-empty path, when EndpointIP or a node's InIp
  // or OutIp is not an IPv4 (or IPv4-mapped IPv6) address.
  Result<std::string> GetHeader(int64_t client_id) const;
};

struct Config {
  std::string Name;
  int64_t ClientID = 0;
  std::vector<Endpoint> Endpoints;

  // Keeps the first endpoint of each local key (String()) and drops later
  // ones, keeping the survivors' order.
  void DeduplicateNetworkEntries();
};

}  // namespace gavo::conf
