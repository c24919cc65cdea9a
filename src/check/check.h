// The configuration check: loads a configuration file the way the service
// does and says, endpoint by endpoint, whether the service would start it and
// why not, without writing a log or touching any service. Portable; the
// gavozum-check entry points only pass their arguments in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "conf/config.h"

namespace gavo::check {

enum class Outcome {
  kStarts,     // a relay would be started
  kSkipped,    // the type names no relay: skipped without a word
  kDuplicate,  // dropped by duplicate removal
  kFails,      // start-up would end the service with its fatal line
};

// What binding the listen address right now gave.
enum class ListenState {
  kNotProbed,  // the endpoint gets no listener
  kFree,
  kInUse,  // taken by another program now; the service could not start meanwhile
  kClash,  // taken by an earlier endpoint of the same file: the service never starts
  kError,  // any other bind failure (address not local, no permission, ...)
};

struct EndpointCheck {
  size_t position = 0;  // 1-based, in file order before duplicate removal
  conf::Endpoint endpoint;
  Outcome outcome = Outcome::kStarts;
  // Why the endpoint does not start; empty when it does.
  std::string reason;
  // For kFails: the error start-up would put into its fatal line.
  Error error;
  // The route header, when it could be built.
  std::string header;
  // Listen address and next hop as start-up logs them (host:port).
  std::string listen, next_hop;
  ListenState listen_state = ListenState::kNotProbed;
  // The bind error's text, or the earlier endpoint for kClash.
  std::string listen_detail;
};

struct Report {
  std::string path;
  // Set when the file cannot be loaded; nothing below is filled then. Its
  // text is what the service would report.
  Error load_error;
  std::string name;
  int64_t client_id = 0;
  std::vector<EndpointCheck> endpoints;

  // True when the service would start: the file loads and no endpoint fails.
  bool WouldStart() const;
  // The first endpoint that would end start-up, or nullptr.
  const EndpointCheck* FirstFailure() const;
};

// Loads path with LoadFromPath and DeduplicateNetworkEntries, then checks each
// endpoint in the order start-up handles them: route header, type, TLS roots
// (for "tcps"), listen address. Listen addresses are bound one after another,
// as start-up would hold them, and all are released before returning.
Report CheckConfig(const std::string& path);

// The report as text for an administrator, one fact per line.
std::string FormatReport(const Report& report);

// The whole program: args holds every command-line element as UTF-8, the
// program path first, then CONFIG_PATH. The report goes to out, a usage or
// load error to err. Returns 0 when the service would start, 1 otherwise.
int RunCheck(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace gavo::check
