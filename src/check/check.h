// The configuration check: loads a configuration file the way the service
// does and says, endpoint by endpoint, whether the service would start it and
// why not, without writing a log or touching any service. Portable; the
// gavozum-check entry points only pass their arguments in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "conf/config.h"
#include "tls/tls_peer.h"

namespace gavo::check {

enum class Outcome {
  kStarts,     // a relay would be started
  kSkipped,    // the type names no relay: skipped without a word
  kDuplicate,  // dropped by duplicate removal
  kFails,      // start-up would end the service with its fatal line
};

// What dialling the next hop right now gave (gavozum-check --connect).
enum class HopState {
  kNotDialled,    // no relay would dial it, or no dial was asked for
  kNotCheckable,  // UDP: only the next hop's own protocol would get an answer
  kReachable,     // connected (tcps: handshake and certificate checks passed)
  kFails,         // the dial, the handshake or the certificate failed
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

  // Filled by CheckNextHops.
  HopState hop_state = HopState::kNotDialled;
  // kFails: the dial's error as the relay's dial-failure line gives it, a
  // time-out of the check's own, or the certificate's dates.
  std::string hop_error;
  // Until connected (tcps: until the handshake was done).
  std::chrono::microseconds hop_time{0};
  // tcps, after a handshake: the leaf certificate and the session.
  bool hop_tls = false;
  proxy::TlsPeerCertificate certificate;
  int64_t days_left = 0;    // whole days until the certificate expires
  std::string hop_warning;  // an expiry closer than kExpiryWarningDays
};

// A next hop's certificate that expires sooner is warned about.
inline constexpr int kExpiryWarningDays = 30;

struct Report {
  std::string path;
  // Set when the service would stop before its endpoints: the path gives no
  // valid name, the log file cannot be opened, or the file cannot be loaded.
  // Nothing below but log_path is filled then. Its text is what the service
  // would report.
  Error early_error;
  // The ring log the service would open, beside the file, and the status
  // file it would write beside that.
  std::string log_path;
  std::string status_path;
  // Accounts besides the system and its administrators that may change the
  // file or its folder (the service names them when it starts); a warning,
  // it does not keep the service from starting.
  std::vector<std::string> may_change;
  std::string name;
  int64_t client_id = 0;
  std::vector<EndpointCheck> endpoints;
  // Whether CheckNextHops ran.
  bool hops_dialled = false;
  // Set when every relay would start but the step after them would fail:
  // giving up privileges (see CheckOptions). Its text is what the service
  // would log.
  Error late_error;

  // True when the service would start: no early error, no endpoint fails
  // and no late error.
  bool WouldStart() const;
  // The first endpoint that would end start-up, or nullptr.
  const EndpointCheck* FirstFailure() const;
  // The endpoints whose next hop failed when dialled.
  size_t HopFailures() const;
};

// Meets what the service meets, in its order: the configuration name, the log
// file beside the file (opened or created in a test, never written; with the
// rights of the account that runs the check), LoadFromPath and
// DeduplicateNetworkEntries, then each endpoint as start-up handles it: route
// header, type, TLS roots (for "tcps"), listen address; then, if options say
// so, the privilege drop. Listen addresses are bound one after another, as
// start-up would hold them, and all are released before returning.
struct CheckOptions {
  // After binding every listen address, give up this process's privileges
  // as the service does at that point, while the listeners are still held:
  // a drop that cannot be done there (no descriptor left for it, say) stops
  // the service. Only for a process that needs no rights afterwards:
  // gavozum-check does it, tests that share their process do not.
  bool drop_privileges = false;
  // RunCheck: --connect given, also dial the next hops (CheckNextHops).
  // How long a dial (tcps: with its handshake) may take before the check
  // gives up on it: the relay's own dial waits for the system's time-out,
  // which can be minutes.
  std::chrono::milliseconds connect_timeout{5000};
};

Report CheckConfig(const std::string& path, const CheckOptions& options = {});

// Dials, from this machine and all at once, the next hop of every TCP and
// tcps endpoint that gets as far as its listen address, as its relay dials
// (tcps: with the handshake and the certificate checks of the endpoint's
// settings), and closes each connection at once: no route header and no
// payload is sent. UDP next hops are marked not checkable. Fills the hop
// fields of report's endpoints; the listeners of CheckConfig are released by
// then.
void CheckNextHops(Report& report, const CheckOptions& options = {});

// The report as text for an administrator, one fact per line.
std::string FormatReport(const Report& report);

// The whole program: args holds every command-line element as UTF-8, the
// program path first, then CONFIG_PATH, or "--connect" and CONFIG_PATH to
// dial the next hops too. The report goes to out, a usage or early error to
// err. Returns 0 when the service would start (and, with --connect, every
// next hop dialled answered), 1 otherwise.
int RunCheck(const std::vector<std::string>& args, std::string& out, std::string& err,
             const CheckOptions& options = {});

}  // namespace gavo::check
