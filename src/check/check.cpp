#include "check/check.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "base/file_rights.h"
#include "base/filepath.h"
#include "base/text.h"
#include "check/logfile.h"
#include "conf/store.h"
#include "elevate/privileges.h"
#include "net/addr.h"
#include "net/pair_loop.h"
#include "net/runtime.h"
#include "services/errors.h"
#include "status/status_file.h"
#include "tls/tls_stream.h"

namespace gavo::check {

namespace {

// For %llu: the MinGW build checks formats by the Microsoft rules, which
// know no %zu.
unsigned long long ULL(size_t n) { return n; }

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += Sprintf("%02X", c);
  }
  return out;
}

bool IsRelayType(const std::string& type) {
  return type == "tcp" || type == "udp" || type == "tcps";
}

// Two listen addresses of one protocol that cannot both be bound: the same
// port and network, and the same address or one of them every address.
bool Overlap(const asio::ip::address& a, const asio::ip::address& b) {
  return a.is_v4() == b.is_v4() && (a == b || a.is_unspecified() || b.is_unspecified());
}

// Listeners held while the check runs, so that a later endpoint of the same
// file meets an earlier one's socket exactly as it would during start-up.
class HeldListeners {
 public:
  // Binds the endpoint's listen address as its relay would and keeps it.
  void Probe(EndpointCheck& check, const proxy::NetAddr& listen) {
    const bool udp = check.endpoint.Type == "udp";
    const asio::any_io_executor ex = proxy::IoContext().get_executor();
    Error err;
    if (udp) {
      auto sock = proxy::ListenUDP(listen, ex);
      if (sock)
        held_.emplace_back(std::move(*sock));
      else
        err = sock.error();
    } else {
      auto acceptor = proxy::ListenTCP(listen, ex);
      if (acceptor)
        held_.emplace_back(std::move(*acceptor));
      else
        err = acceptor.error();
    }
    const asio::ip::address address = proxy::ListenAddress(listen.ip);
    if (!err) {
      check.listen_state = ListenState::kFree;
      // Port 0 takes a fresh port: it never meets another listener.
      if (listen.port != 0) owners_.push_back({udp, address, listen.port, check.position, true});
      return;
    }
    check.listen_detail = err.Message();
    if (err.Message() != proxy::ErrorFromCode(asio::error::address_in_use).Message()) {
      // Not a port someone holds: the address is not local, the account may
      // not use the port, descriptors ran out. Start-up meets the same.
      check.listen_state = ListenState::kError;
      Fail(check, "its listen address cannot be opened: " + err.Message(), err);
      return;
    }
    check.listen_state = ListenState::kInUse;
    // An earlier listener of this file that covers the address holds it;
    // start-up would meet the same socket and stop there. Otherwise another
    // program holds it now, which may change before the service starts.
    for (const Owner& owner : owners_) {
      if (owner.udp != udp || owner.port != listen.port ||
          !(owner.bound ? Overlap(owner.address, address) : owner.address == address)) {
        continue;
      }
      check.listen_state = ListenState::kClash;
      check.listen_detail = Sprintf("endpoint %llu listens there first", ULL(owner.position));
      Fail(check,
           "its listen address is taken by endpoint " + std::to_string(owner.position) +
               " of this file",
           err);
      return;
    }
    // Should the other program let go, this endpoint takes the address, and
    // a later one of this file on the very same address meets a certain
    // clash. Only the very same: Windows lets one process bind an address
    // beside its own wildcard, so a service that runs now holds both.
    if (listen.port != 0) owners_.push_back({udp, address, listen.port, check.position, false});
  }

 private:
  static void Fail(EndpointCheck& check, std::string reason, const Error& err) {
    check.outcome = Outcome::kFails;
    check.reason = std::move(reason);
    check.error = err;
  }

  struct Owner {
    bool udp;
    asio::ip::address address;
    uint16_t port;
    size_t position;  // the first endpoint bound there
    bool bound;       // false: another program held it when this one tried
  };

  // The descriptors of the service's open log and status files.
  ServiceFilesStandIn service_files_;
  std::vector<std::variant<asio::ip::tcp::acceptor, asio::ip::udp::socket>> held_;
  std::vector<Owner> owners_;
};

void CheckEndpoint(int64_t client_id, EndpointCheck& check, HeldListeners& held) {
  const conf::Endpoint& ep = check.endpoint;
  // Start-up builds the header first, whatever the type.
  Result<std::string> header = ep.GetHeader(client_id);
  if (!header) {
    check.outcome = Outcome::kFails;
    check.reason = "the route header cannot be built: " + header.error().Message();
    check.error = header.error();
    return;
  }
  check.header = *header;
  if (!IsRelayType(ep.Type)) {
    check.outcome = Outcome::kSkipped;
    check.reason = "type \"" + ep.Type + "\" names no relay (tcp, udp, tcps); skipped";
    return;
  }

  // The relays' own runtime, made here as the service makes it at its first
  // relay: it raises the soft descriptor limit, sizes its pool by it and
  // holds the descriptors of its contexts, so that a descriptor limit runs
  // out at the same endpoint for both. Its threads are held: nothing runs on
  // it.
  proxy::HoldRelayThreads();
  if (Error err = proxy::OpenRelayThreads()) {
    check.outcome = Outcome::kFails;
    check.reason = "the relays' threads cannot be made: " + err.Message();
    check.error = err;
    return;
  }

  // Ports are taken modulo 2^16, as start-up takes them.
  proxy::NetAddr listen = proxy::NetAddr::Parse(ep.LocalIP, static_cast<uint16_t>(ep.LocalPort));
  proxy::NetAddr next_hop =
      ep.Path.empty() ? proxy::NetAddr::Parse(ep.EndpointIP, static_cast<uint16_t>(ep.EndpointPort))
                      : proxy::NetAddr::Parse(ep.Path.front().InIp, ep.Path.front().InPort);
  check.listen = listen.String();
  check.next_hop = next_hop.String();

  if (ep.Type == "tcps") {
    // The relay loads its roots before it listens; a file it cannot use
    // stops it there, and it never binds its address.
    auto tls = proxy::NewTlsClientConfig({ep.TlsServerName, ep.TlsRootCaFile});
    if (!tls) {
      check.outcome = Outcome::kFails;
      check.reason = "the TLS roots cannot be loaded: " + tls.error().Message();
      check.error = tls.error();
      return;
    }
  }
  held.Probe(check, listen);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The certificate's dates against this machine's clock. The handshake's own
// checks refuse an expired certificate already; a clock that moved on since
// is caught here.
void JudgeCertificate(EndpointCheck& check, int64_t now_ms) {
  const proxy::TlsPeerCertificate& cert = check.certificate;
  constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;
  check.days_left = (cert.not_after_ms - now_ms) / kDayMs;
  if (now_ms < cert.not_before_ms) {
    check.hop_state = HopState::kFails;
    check.hop_error = "the certificate is not valid yet";
  } else if (now_ms > cert.not_after_ms) {
    check.hop_state = HopState::kFails;
    check.hop_error = "the certificate has expired";
  } else if (check.days_left < kExpiryWarningDays) {
    check.hop_warning =
        Sprintf("the certificate expires in %lld day(s)", static_cast<long long>(check.days_left));
  }
}

// One dial, given up when the check's time-out passes first. The relay's
// own dial (DialLikePair; TlsStream::Connect for tcps), then an immediate
// close: tcps with close-notify, which carries no payload.
asio::awaitable<void> DialHop(EndpointCheck& check, asio::ip::tcp::endpoint hop,
                              std::shared_ptr<const proxy::TlsClientConfig> tls,
                              std::chrono::milliseconds timeout) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, timeout);
  // The time-out's handler may already be queued when the dial ends: what it
  // touches is its own.
  auto timed_out = std::make_shared<bool>(false);
  bool gave_up = false;  // the time-out ended the dial
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  if (!tls) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
    limit.async_wait([timed_out, socket](std::error_code ec) {
      if (ec) return;
      *timed_out = true;
      std::error_code ignored;
      socket->close(ignored);
    });
    std::error_code ec = co_await proxy::DialLikePair(*socket, hop);
    gave_up = *timed_out;
    check.hop_time = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    limit.cancel();
    if (ec) error = proxy::ErrorFromCode(ec).Message();
    std::error_code ignored;
    socket->close(ignored);
  } else {
    std::shared_ptr<proxy::TlsStream> stream = proxy::NewTlsStream(ex, tls);
    limit.async_wait([timed_out, stream](std::error_code ec) {
      if (ec) return;
      *timed_out = true;
      stream->Close();
    });
    Error err = co_await stream->Connect(hop);
    gave_up = *timed_out;
    check.hop_time = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    if (err) {
      error = err.Message();
    } else if (!gave_up) {
      check.hop_tls = true;
      check.certificate = stream->PeerCertificate();
      co_await stream->Shutdown();
    }
    limit.cancel();
    stream->Close();
  }
  if (gave_up) {
    error = Sprintf(
        "no answer within %lld ms (the check gave up; the relay would wait for the "
        "system's time-out)",
        static_cast<long long>(timeout.count()));
  }
  if (!error.empty()) {
    check.hop_state = HopState::kFails;
    check.hop_error = std::move(error);
    co_return;
  }
  check.hop_state = HopState::kReachable;
  if (check.hop_tls) JudgeCertificate(check, NowMs());
}

}  // namespace

void CheckNextHops(Report& report, const CheckOptions& options) {
  report.hops_dialled = true;
  asio::io_context io;
  for (EndpointCheck& check : report.endpoints) {
    const conf::Endpoint& ep = check.endpoint;
    if (check.outcome == Outcome::kSkipped || check.outcome == Outcome::kDuplicate ||
        check.next_hop.empty()) {
      continue;
    }
    if (ep.Type == "udp") {
      check.hop_state = HopState::kNotCheckable;
      continue;
    }
    std::shared_ptr<const proxy::TlsClientConfig> tls;
    if (ep.Type == "tcps") {
      auto config = proxy::NewTlsClientConfig({ep.TlsServerName, ep.TlsRootCaFile});
      if (!config) continue;  // reported as the endpoint's failure already
      tls = std::move(*config);
    }
    // As the relay takes its next hop: an address that is not an IP is this
    // machine, and the port is taken modulo 2^16.
    const proxy::NetAddr hop =
        ep.Path.empty()
            ? proxy::NetAddr::Parse(ep.EndpointIP, static_cast<uint16_t>(ep.EndpointPort))
            : proxy::NetAddr::Parse(ep.Path.front().InIp, ep.Path.front().InPort);
    asio::co_spawn(io,
                   DialHop(check, {proxy::DialAddress(hop.ip), hop.port}, std::move(tls),
                           options.connect_timeout),
                   asio::detached);
  }
  io.run();
}

size_t Report::HopFailures() const {
  size_t n = 0;
  for (const EndpointCheck& e : endpoints) n += e.hop_state == HopState::kFails;
  return n;
}

bool Report::WouldStart() const { return !early_error && FirstFailure() == nullptr && !late_error; }

const EndpointCheck* Report::FirstFailure() const {
  for (const EndpointCheck& e : endpoints) {
    if (e.outcome == Outcome::kFails) return &e;
  }
  return nullptr;
}

Report CheckConfig(const std::string& path, const CheckOptions& options) {
  Report report;
  report.path = path;
  // The service refuses a path whose name is not valid before it opens
  // anything, with the name's error alone; a log file it cannot open and a
  // file that cannot be read or decoded it reports under their error codes.
  if (Result<std::string> name = conf::NameFromPath(path); !name) {
    report.early_error = name.error();
    return report;
  }
  // The service opens its log beside the file before it reads the file.
  report.log_path = LogFilePath(filepath::Dir(path));
  report.status_path =
      report.log_path.substr(0, report.log_path.size() - std::string_view("log.bin").size()) +
      status::StatusFileName(*conf::NameFromPath(path));
  if (Error err = ProbeLogFile(report.log_path)) {
    report.early_error = services::CombineErrors(err, services::Error::kOpenLogFile);
    return report;
  }
  Result<conf::Config> loaded = conf::LoadFromPath(path);
  if (!loaded) {
    report.early_error =
        services::CombineErrors(loaded.error(), services::Error::kLoadConfiguration);
    return report;
  }
  conf::Config config = std::move(*loaded);
  // Which account runs the service is not known here: only the system's
  // own accounts are trusted, as for a service run by Local System (root).
  if (auto writers = AccountsThatMayChange(path, false)) report.may_change = std::move(*writers);
  const std::vector<conf::Endpoint> before = config.Endpoints;
  config.DeduplicateNetworkEntries();
  report.name = config.Name;
  report.client_id = config.ClientID;

  // Survivors keep their order, so walking both lists side by side tells each
  // dropped endpoint apart; the first endpoint with its key is the one kept.
  std::map<std::string, size_t> first_with_key;
  size_t kept = 0;
  HeldListeners held;
  for (size_t i = 0; i < before.size(); ++i) {
    EndpointCheck check;
    check.position = i + 1;
    check.endpoint = before[i];
    const std::string key = before[i].String();
    if (kept < config.Endpoints.size() && config.Endpoints[kept].String() == key &&
        !first_with_key.contains(key)) {
      first_with_key.emplace(key, i + 1);
      ++kept;
      CheckEndpoint(config.ClientID, check, held);
    } else {
      check.outcome = Outcome::kDuplicate;
      auto first = first_with_key.find(key);
      check.reason =
          "duplicate of endpoint " +
          (first == first_with_key.end() ? std::string("?") : std::to_string(first->second)) +
          " (" + key + "); dropped";
    }
    report.endpoints.push_back(std::move(check));
  }
  // Only once every relay runs does the service give up its privileges.
  if (options.drop_privileges && report.FirstFailure() == nullptr) {
    if (Error err = elevate::DropAllPrivileges(true)) {
      report.late_error = services::CombineErrors(err, services::Error::kDropPrivileges);
    }
  }
  return report;
}

namespace {

// A time as "YYYY-MM-DD HH:MM UTC" (days to civil date: the proleptic
// Gregorian calendar, counted in eras of 400 years).
std::string FormatUtc(int64_t ms) {
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const int64_t rest = secs - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return Sprintf("%04lld-%02lld-%02lld %02lld:%02lld UTC", static_cast<long long>(y),
                 static_cast<long long>(m), static_cast<long long>(d),
                 static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60));
}

std::string Millis(std::chrono::microseconds t) {
  return Sprintf("%.1f ms", static_cast<double>(t.count()) / 1000.0);
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

template <typename Line>
void FormatHop(const EndpointCheck& e, Line& line) {
  switch (e.hop_state) {
    case HopState::kNotDialled:
      return;
    case HopState::kNotCheckable:
      line(
          "  next hop now: not checkable (UDP: only a datagram of the next hop's own protocol "
          "would get an answer)");
      return;
    case HopState::kReachable:
    case HopState::kFails:
      break;
  }
  if (!e.hop_tls) {
    line(e.hop_state == HopState::kReachable
             ? "  next hop now: reachable, connected in " + Millis(e.hop_time)
             : "  next hop now: FAILS: " + e.hop_error);
    return;
  }
  const proxy::TlsPeerCertificate& c = e.certificate;
  line(e.hop_state == HopState::kReachable
           ? "  next hop now: reachable, connected and TLS handshake done in " + Millis(e.hop_time)
           : "  next hop now: FAILS: " + e.hop_error);
  line("  tls session: " + c.tls_version + ", " + c.cipher);
  line("  certificate subject: " + c.subject);
  line("  certificate issuer: " + c.issuer);
  line("  certificate names: DNS " + Join(c.dns_names) + "; IP " + Join(c.ip_addresses));
  line("  certificate valid: " + FormatUtc(c.not_before_ms) + " to " + FormatUtc(c.not_after_ms) +
       Sprintf(" (%lld day(s) left)", static_cast<long long>(e.days_left)));
  if (!e.hop_warning.empty()) line("  warning: " + e.hop_warning);
}

}  // namespace

std::string FormatReport(const Report& report) {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  line("configuration: " + report.name + " (" + report.path + ")");
  line("log file: " + report.log_path + " (can be opened now)");
  line("status file: " + report.status_path);
  if (!report.may_change.empty()) {
    line("warning: " + MayBeChangedByLine(report.path, report.may_change) +
         " (they steer the service; see the README on locking a configuration folder)");
  }
  line("client id: " + std::to_string(report.client_id) + " (route headers carry " +
       std::to_string(static_cast<uint32_t>(report.client_id)) + ")");
  if (report.endpoints.empty()) line("endpoints: none; the service would start and relay nothing");
  size_t relays = 0;
  for (const EndpointCheck& e : report.endpoints) {
    const conf::Endpoint& ep = e.endpoint;
    line(Sprintf("endpoint %llu: type \"%s\", endpointNum %lld", ULL(e.position), ep.Type.c_str(),
                 static_cast<long long>(ep.EndpointNum)));
    if (e.outcome != Outcome::kDuplicate) {
      if (!e.listen.empty()) {
        line("  listen: " + e.listen +
             (e.listen.front() == ':' ? " (every local IPv6 address)" : ""));
        line("  next hop: " + e.next_hop +
             (ep.Path.empty() ? " (the final endpoint; no relay node)" : " (first relay node)"));
      }
      line(Sprintf("  final endpoint: %s:%lld through %llu relay node(s)", ep.EndpointIP.c_str(),
                   static_cast<long long>(ep.EndpointPort), ULL(ep.Path.size())));
      for (size_t i = 0; i < ep.Path.size(); ++i) {
        const conf::Node& n = ep.Path[i];
        line(Sprintf("    node %llu: in %s:%u out %s", ULL(i + 1), n.InIp.c_str(), n.InPort,
                     n.OutIp.c_str()));
      }
      if (e.outcome != Outcome::kFails || !e.header.empty()) {
        line(e.header.empty()
                 ? "  route header: empty (no relay node: nothing goes in front)"
                 : Sprintf("  route header (%llu bytes): ", ULL(e.header.size())) + Hex(e.header));
      }
      if (ep.Type == "tcps") {
        line("  tls name checked: " + (ep.TlsServerName.empty()
                                           ? "the next hop's IP address (no SNI sent)"
                                           : ep.TlsServerName + " (also sent as SNI)"));
        line("  tls roots: " +
             (ep.TlsRootCaFile.empty() ? std::string("the system trust store") : ep.TlsRootCaFile));
      }
      switch (e.listen_state) {
        case ListenState::kNotProbed:
          break;
        case ListenState::kFree:
          line("  listen address: can be opened now");
          break;
        case ListenState::kInUse:
          line("  listen address: in use now (" + e.listen_detail +
               "); the service cannot start while it stays taken");
          break;
        case ListenState::kClash:
          line("  listen address: " + e.listen_detail);
          break;
        case ListenState::kError:
          line("  listen address: cannot be opened now: " + e.listen_detail);
          break;
      }
    }
    FormatHop(e, line);
    switch (e.outcome) {
      case Outcome::kStarts:
        ++relays;
        line("  would start: yes");
        break;
      case Outcome::kSkipped:
      case Outcome::kDuplicate:
        line("  would start: no, " + e.reason);
        break;
      case Outcome::kFails:
        line("  would start: no, " + e.reason);
        break;
    }
  }
  if (const EndpointCheck* failure = report.FirstFailure()) {
    line(
        Sprintf("result: the service would not start: at endpoint %llu it would log \"%s\" and "
                "exit with status 1",
                ULL(failure->position),
                ("Error: proxy start failed! " + failure->error.Message()).c_str()));
  } else if (report.late_error) {
    line(
        Sprintf("result: the service would not start: after its %llu relay(s) it would log "
                "\"%s\" and stop",
                ULL(relays), report.late_error.Message().c_str()));
  } else {
    line(Sprintf("result: the service would start %llu relay(s)", ULL(relays)));
  }
  if (report.hops_dialled) {
    size_t dialled = 0;
    for (const EndpointCheck& e : report.endpoints) {
      dialled += e.hop_state == HopState::kReachable || e.hop_state == HopState::kFails;
    }
    const size_t failed = report.HopFailures();
    line(failed == 0 ? Sprintf("next hops: all %llu dialled answer", ULL(dialled))
                     : Sprintf("next hops: %llu of %llu dialled FAIL", ULL(failed), ULL(dialled)));
  }
  return out;
}

int RunCheck(const std::vector<std::string>& args, std::string& out, std::string& err,
             const CheckOptions& options) {
  const bool connect = args.size() == 3 && args[1] == "--connect";
  if (args.size() != 2 && !connect) {
    err += "Usage: " + (args.empty() ? std::string("gavozum-check") : args[0]) +
           " [--connect] CONFIG_PATH\n"
           "Loads the configuration as the service would and reports whether it would start.\n"
           "--connect: also dial each TCP and tcps next hop now (tcps: with the TLS handshake\n"
           "and certificate checks), sending nothing, and report what answers.\n";
    return 1;
  }
  Report report = CheckConfig(args.back(), options);
  if (report.early_error) {
    err += report.early_error.Message() + "\n";
    return 1;
  }
  if (connect) CheckNextHops(report, options);
  out += FormatReport(report);
  return report.WouldStart() && report.HopFailures() == 0 ? 0 : 1;
}

}  // namespace gavo::check
