#include "status/report.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/text.h"
#include "conf/name.h"
#include "conf/store.h"

namespace gavo::status {

namespace {

constexpr const char* kUsage =
    "usage: gavozum-status [--json | --prometheus | --check | --watch [SECONDS]] PATH [NAME]\n"
    "  PATH  a folder where services keep log.bin and their status-NAME.bin:\n"
    "        every service whose status file is in it, or only NAME;\n"
    "        or a service's configuration file: that service\n";

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string ULL(uint64_t v) { return std::to_string(v); }

// A rate with one decimal.
std::string Rate(double v) { return Sprintf("%.1f", v); }

std::string PadRight(const std::string& s, size_t width) {
  return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
}

std::string PadLeft(const std::string& s, size_t width) {
  return std::string(width > s.size() ? width - s.size() : 0, ' ') + s;
}

// Rows of cells as aligned columns: text columns left, numbers right.
std::string Table(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& numeric) {
  std::vector<size_t> width(rows.front().size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      line += numeric[i] ? PadLeft(row[i], width[i]) : PadRight(row[i], width[i]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// The length of the UTF-8 character at text[i], or 0 when the bytes there
// are not one (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8Length(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t c = at(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  if ((c == 0xE0 && at(i + 1) < 0xA0) || (c == 0xED && at(i + 1) > 0x9F) ||
      (c == 0xF0 && at(i + 1) < 0x90) || (c == 0xF4 && at(i + 1) > 0x8F)) {
    return 0;
  }
  return n;
}

// The text with every byte that is not part of a UTF-8 character replaced by
// U+FFFD: a collector refuses a whole file over one such byte.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8Length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// A label value of the exposition format: backslash, quote and line feed escaped.
std::string LabelValue(const std::string& text) {
  const std::string v = ValidUtf8(text);
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

nlohmann::ordered_json EndpointStateText(EndpointState state) {
  switch (state) {
    case EndpointState::kListening: return "listening";
    case EndpointState::kStopped: return "stopped";
    default: return nullptr;  // a file from before relay states were kept
  }
}

bool ParseSeconds(const std::string& text, double& seconds) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  return end && *end == '\0' && seconds >= 0.1 && seconds <= 86400;
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    size_t n = Utf8Length(text, i);
    // C1 controls: U+0080..U+009F, encoded C2 80..C2 9F.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0;
    if (n == 0 || c < 0x20 || c == 0x7F || c1) {
      const size_t k = n == 0 ? 1 : n;
      for (size_t j = 0; j < k; ++j) out += Sprintf("\\x%02X", static_cast<uint8_t>(text[i + j]));
      i += k;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string StateText(const Snapshot& s, int64_t nowMs) {
  if (s.state == State::kStopped) return "stopped";
  const int64_t age = nowMs - s.heartbeatMs;
  if (s.processGone || age > kStaleAfterMs || age < -kStaleAfterMs) return "not responding";
  switch (s.state) {
    case State::kStarting: return "starting";
    case State::kRunning: return "running";
    default: return "stopping";
  }
}

std::string IsoTime(int64_t ms) {
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t rest = ms - days * 86400000;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return Sprintf("%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y), m, d,
                 static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                 static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
}

std::string FormatUptime(int64_t ms) {
  long long s = ms > 0 ? ms / 1000 : 0;
  long long d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60;
  s %= 60;
  if (d > 0) return Sprintf("%lldd%lldh%lldm%llds", d, h, m, s);
  if (h > 0) return Sprintf("%lldh%lldm%llds", h, m, s);
  if (m > 0) return Sprintf("%lldm%llds", m, s);
  return Sprintf("%llds", s);
}

std::string FormatText(const Snapshot& s, int64_t nowMs, const Snapshot* previous) {
  const std::string state = StateText(s, nowMs);
  std::string out;
  out += "Name:     " + Printable(s.name) + "\n";
  if (!s.version.empty()) out += "Version:  " + Printable(s.version) + "\n";
  out += "State:    " + state + "\n";
  if (s.state == State::kStopped) {
    out += "Exit:     code " + std::to_string(s.exitCode) + "\n";
    if (!s.lastError.empty()) out += "Error:    " + Printable(s.lastError) + "\n";
  }
  out += "PID:      " + ULL(s.pid) + "\n";
  out += "Started:  " + IsoTime(s.startedMs) + "\n";
  if (s.state == State::kStopped) {
    out += "Uptime:   - (ran for " + FormatUptime(s.heartbeatMs - s.startedMs) + ")\n";
  } else {
    out += "Uptime:   " + FormatUptime(nowMs - s.startedMs) + "\n";
  }
  // A heartbeat ahead of this clock says so rather than "0s ago".
  const bool ahead = s.heartbeatMs - nowMs >= 1000;
  out += "Updated:  " + IsoTime(s.heartbeatMs) + " (" +
         (ahead ? FormatUptime(s.heartbeatMs - nowMs) + " ahead of this clock"
                : FormatUptime(nowMs - s.heartbeatMs) + " ago") +
         ")\n\n";
  if (s.endpoints.empty()) return out + "No endpoints started.\n";

  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head = {"ENDPOINT",        "TYPE",        "LISTEN",     "NEXT HOP",
                                   "STATE",           "OPEN",        "ACCEPTED",   "DIAL FAILED",
                                   "HANDSHAKE FAILED", "TO NEXT HOP", "TO CLIENTS", "DROPPED",
                                   "NO CLOSE-NOTIFY", "LAST DIAL FAILURE"};
  std::vector<bool> numeric = {true, false, false, false, false, true, true,
                               true, true,  true,  true,  true,  true, false};
  // Rates need an earlier snapshot of the same run, some time before.
  const bool rates = previous && previous->startedMs == s.startedMs && previous->pid == s.pid &&
                     s.heartbeatMs > previous->heartbeatMs;
  if (previous) {
    for (const char* h : {"CONN/S", "NEXT HOP B/S", "CLIENTS B/S", "DIAL FAIL/MIN"}) {
      head.push_back(h);
      numeric.push_back(true);
    }
  }
  rows.push_back(head);
  const double seconds = rates ? (s.heartbeatMs - previous->heartbeatMs) / 1000.0 : 0;
  for (size_t i = 0; i < s.endpoints.size(); ++i) {
    const EndpointRecord& e = s.endpoints[i];
    std::vector<std::string> row = {std::to_string(e.endpointNum),
                                    Printable(e.type),
                                    Printable(e.listen),
                                    Printable(e.nextHop),
                                    e.state == EndpointState::kListening ? "listening"
                                    : e.state == EndpointState::kStopped ? "stopped"
                                                                         : "-",
                                    ULL(e.open),
                                    ULL(e.accepted),
                                    ULL(e.dialFailures),
                                    ULL(e.tlsHandshakeFailures),
                                    ULL(e.bytesToNextHop),
                                    ULL(e.bytesToClients),
                                    ULL(e.dropped),
                                    ULL(e.tlsEndsWithoutCloseNotify),
                                    e.lastDialFailureMs ? IsoTime(e.lastDialFailureMs) : "-"};
    if (previous) {
      const EndpointRecord* p = rates && i < previous->endpoints.size() ? &previous->endpoints[i]
                                                                        : nullptr;
      auto per = [&](uint64_t now, uint64_t before, double scale) {
        return p && now >= before ? Rate((now - before) * scale / seconds) : std::string("-");
      };
      row.push_back(per(e.accepted, p ? p->accepted : 0, 1));
      row.push_back(per(e.bytesToNextHop, p ? p->bytesToNextHop : 0, 1));
      row.push_back(per(e.bytesToClients, p ? p->bytesToClients : 0, 1));
      row.push_back(per(e.dialFailures, p ? p->dialFailures : 0, 60));
    }
    rows.push_back(std::move(row));
  }
  out += Table(rows, numeric);
  // Texts too long for a column, each on a line of its own under the table.
  for (const EndpointRecord& e : s.endpoints) {
    const std::string lead = "Endpoint " + std::to_string(e.endpointNum) + ": ";
    if (e.state == EndpointState::kStopped) {
      out += lead + "stopped accepting: " +
             (e.stopReason.empty() ? std::string("-") : Printable(e.stopReason)) + "\n";
    }
    if (e.lastDialFailureMs) {
      out += lead + "last dial failure " + IsoTime(e.lastDialFailureMs) + ": " +
             (e.lastDialFailureError.empty() ? std::string("-")
                                             : Printable(e.lastDialFailureError)) +
             "\n";
    }
    if (e.tlsCertificateNotAfterMs) {
      const int64_t left = e.tlsCertificateNotAfterMs - nowMs;
      out += lead + "next hop's certificate expires " + IsoTime(e.tlsCertificateNotAfterMs) +
             (left >= 0 ? " (in " + FormatUptime(left) + ")" : " (expired " + FormatUptime(-left) +
                                                                  " ago)") +
             "\n";
    }
  }
  return out;
}

namespace {

nlohmann::ordered_json JsonObject(const Snapshot& s, int64_t nowMs) {
  auto time = [](int64_t ms) { return ms ? nlohmann::ordered_json(IsoTime(ms)) : nullptr; };
  // Whole seconds since 1970, for tools that compute with times (jq's now).
  auto unixTime = [](int64_t ms) { return ms ? nlohmann::ordered_json(ms / 1000) : nullptr; };
  auto text = [](const std::string& t) { return t.empty() ? nullptr : nlohmann::ordered_json(t); };
  const bool stopped = s.state == State::kStopped;
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["state"] = StateText(s, nowMs);
  j["version"] = text(s.version);
  j["pid"] = s.pid;
  j["started"] = time(s.startedMs);
  j["startedUnix"] = unixTime(s.startedMs);
  j["updated"] = time(s.heartbeatMs);
  j["updatedUnix"] = unixTime(s.heartbeatMs);
  j["exitCode"] = stopped ? nlohmann::ordered_json(s.exitCode) : nullptr;
  j["lastError"] = stopped && !s.lastError.empty() ? nlohmann::ordered_json(s.lastError) : nullptr;
  j["endpoints"] = nlohmann::ordered_json::array();
  for (const EndpointRecord& e : s.endpoints) {
    nlohmann::ordered_json r;
    r["endpointNum"] = e.endpointNum;
    r["type"] = e.type;
    r["listen"] = e.listen;
    r["nextHop"] = e.nextHop;
    r["state"] = EndpointStateText(e.state);
    r["stopReason"] = text(e.stopReason);
    r["open"] = e.open;
    r["accepted"] = e.accepted;
    r["dialFailures"] = e.dialFailures;
    r["tlsHandshakeFailures"] = e.tlsHandshakeFailures;
    r["bytesToNextHop"] = e.bytesToNextHop;
    r["bytesToClients"] = e.bytesToClients;
    r["dropped"] = e.dropped;
    r["tlsEndsWithoutCloseNotify"] = e.tlsEndsWithoutCloseNotify;
    r["lastDialFailure"] = time(e.lastDialFailureMs);
    r["lastDialFailureUnix"] = unixTime(e.lastDialFailureMs);
    r["lastDialFailureError"] = text(e.lastDialFailureError);
    r["tlsCertificateExpiry"] = time(e.tlsCertificateNotAfterMs);
    r["tlsCertificateExpiryUnix"] = unixTime(e.tlsCertificateNotAfterMs);
    j["endpoints"].push_back(std::move(r));
  }
  return j;
}

}  // namespace

std::string FormatJson(const std::vector<Snapshot>& services, int64_t nowMs) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const Snapshot& s : services) all.push_back(JsonObject(s, nowMs));
  // Names and addresses are stored as the configuration had them; a byte
  // that is not UTF-8 is replaced rather than failing the whole report.
  return all.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string FormatPrometheus(const std::vector<Snapshot>& services, int64_t nowMs) {
  auto nameLabel = [](const Snapshot& s) { return "name=\"" + LabelValue(s.name) + "\""; };
  auto seconds = [](int64_t ms) { return Sprintf("%.3f", ms / 1000.0); };
  std::string out;
  auto family = [&](const char* metric, const char* type, const char* help) {
    out += Sprintf("# HELP %s %s\n# TYPE %s %s\n", metric, help, metric, type);
  };
  family("gavozum_up", "gauge",
         "1 while the service runs and renews its status, else 0 (stopped or not responding).");
  for (const Snapshot& s : services)
    out +=
        "gavozum_up{" + nameLabel(s) + "} " + (StateText(s, nowMs) == "running" ? "1" : "0") + "\n";
  family("gavozum_build_info", "gauge", "1, with the service program's version as the label version.");
  for (const Snapshot& s : services) {
    if (s.version.empty()) continue;  // a file from before versions were kept
    out += "gavozum_build_info{" + nameLabel(s) + ",version=\"" + LabelValue(s.version) + "\"} 1\n";
  }
  family("gavozum_start_time_seconds", "gauge", "When the service started, Unix time.");
  for (const Snapshot& s : services)
    out += "gavozum_start_time_seconds{" + nameLabel(s) + "} " + seconds(s.startedMs) + "\n";
  family("gavozum_heartbeat_time_seconds", "gauge", "When the service last renewed its status, Unix time.");
  for (const Snapshot& s : services)
    out += "gavozum_heartbeat_time_seconds{" + nameLabel(s) + "} " + seconds(s.heartbeatMs) + "\n";
  family("gavozum_exit_code", "gauge",
         "The code a stopped service ended with, 0 for none; absent while it runs.");
  for (const Snapshot& s : services) {
    if (s.state != State::kStopped) continue;
    out += "gavozum_exit_code{" + nameLabel(s) + "} " + std::to_string(s.exitCode) + "\n";
  }
  family("gavozum_last_error_info", "gauge",
         "1 for a service that stopped with an error, whose text is the label error.");
  for (const Snapshot& s : services) {
    if (s.state != State::kStopped || s.lastError.empty()) continue;
    out += "gavozum_last_error_info{" + nameLabel(s) + ",error=\"" + LabelValue(s.lastError) +
           "\"} 1\n";
  }

  struct Metric {
    const char* metric;
    const char* type;
    const char* help;
    std::function<std::string(const EndpointRecord&)> value;
  };
  const Metric metrics[] = {
      {"gavozum_open_connections", "gauge", "Connections (UDP: flows) open now.",
       [](const EndpointRecord& e) { return ULL(e.open); }},
      {"gavozum_accepted_connections_total", "counter",
       "Connections accepted (UDP: flows opened) since the start.",
       [](const EndpointRecord& e) { return ULL(e.accepted); }},
      {"gavozum_endpoint_listening", "gauge",
       "1 while the relay accepts, 0 once it stopped accepting (the log says why).",
       [](const EndpointRecord& e) {
         return e.state == EndpointState::kUnknown ? std::string()
                : e.state == EndpointState::kListening ? std::string("1")
                                                        : std::string("0");
       }},
      {"gavozum_dial_failures_total", "counter", "Failed connections to the next hop.",
       [](const EndpointRecord& e) { return ULL(e.dialFailures); }},
      {"gavozum_tls_handshake_failures_total", "counter",
       "The failed connections to the next hop that failed in the TLS handshake or a "
       "certificate check, after the TCP connection.",
       [](const EndpointRecord& e) { return ULL(e.tlsHandshakeFailures); }},
      {"gavozum_bytes_to_next_hop_total", "counter",
       "Payload bytes sent to the next hop, route headers not counted.",
       [](const EndpointRecord& e) { return ULL(e.bytesToNextHop); }},
      {"gavozum_bytes_to_clients_total", "counter", "Payload bytes sent back to the clients.",
       [](const EndpointRecord& e) { return ULL(e.bytesToClients); }},
      {"gavozum_dropped_datagrams_total", "counter",
       "Datagrams dropped: too long, or beyond the flow bound.",
       [](const EndpointRecord& e) { return ULL(e.dropped); }},
      {"gavozum_tls_ends_without_close_notify_total", "counter",
       "TLS next hops whose TCP connection ended between records without close-notify, "
       "passed on as the end of their answer.",
       [](const EndpointRecord& e) { return ULL(e.tlsEndsWithoutCloseNotify); }},
      {"gavozum_last_dial_failure_time_seconds", "gauge",
       "When a dial to the next hop last failed, Unix time; absent when none did.",
       [&](const EndpointRecord& e) {
         return e.lastDialFailureMs ? seconds(e.lastDialFailureMs) : std::string();
       }},
      {"gavozum_tls_certificate_expiry_seconds", "gauge",
       "When the next hop's certificate, as last seen, expires, Unix time; absent when none "
       "was seen.",
       [&](const EndpointRecord& e) {
         return e.tlsCertificateNotAfterMs ? seconds(e.tlsCertificateNotAfterMs) : std::string();
       }},
  };
  for (const Metric& m : metrics) {
    family(m.metric, m.type, m.help);
    for (const Snapshot& s : services) {
      const std::string name = nameLabel(s);
      for (const EndpointRecord& e : s.endpoints) {
        std::string value = m.value(e);
        if (value.empty()) continue;
        out += Sprintf("%s{%s,endpoint=\"%lld\",type=\"%s\",listen=\"%s\"} %s\n", m.metric,
                       name.c_str(), static_cast<long long>(e.endpointNum),
                       LabelValue(e.type).c_str(), LabelValue(e.listen).c_str(), value.c_str());
      }
    }
  }
  return out;
}

namespace {

// One status file the command line names, and what reading it gave.
struct Shown {
  std::string path;
  bool read = false;
  Snapshot snapshot;
  std::string error;  // when not read
};

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(
      std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
}

// The status files PATH [NAME] names, or an error text.
Result<std::vector<std::string>> StatusFiles(const std::string& path, const std::string* name) {
  if (name) {
    if (!conf::ZumNameIsValid(*name)) {
      return Fail(Error::Msg("\"" + Printable(*name) + "\" is not a configuration name"));
    }
    if (!IsFolder(path)) return Fail(Error::Msg(path + ": not a folder (NAME goes with a folder)"));
    return std::vector<std::string>{StatusPath(path, *name)};
  }
  if (IsFolder(path)) {
    Result<std::vector<std::string>> names = StatusNamesIn(path);
    if (!names) return Fail(names.error());
    std::vector<std::string> files;
    for (const std::string& n : *names)
      if (conf::ZumNameIsValid(n)) files.push_back(StatusPath(path, n));
    if (files.empty()) {
      return Fail(Error::Msg(path + ": no status file (status-NAME.bin) in this folder"));
    }
    return files;
  }
  // A configuration file: its service's file beside it. The file itself
  // need not exist any more.
  Result<std::string> config_name = conf::NameFromPath(path);
  if (!config_name) {
    return Fail(Error::Msg(path + ": neither a folder nor a configuration file (.json or .conf)"));
  }
  return std::vector<std::string>{StatusPath(filepath::Dir(path), *config_name)};
}

void ReadAll(std::vector<Shown>& shown) {
  for (Shown& s : shown) {
    Result<Snapshot> r = ReadStatusFile(s.path);
    s.read = static_cast<bool>(r);
    if (r) {
      s.snapshot = std::move(*r);
      continue;
    }
    s.error = r.error().Message();
    // Windows: the service's data folder is open to administrators only.
    if (r.error().Cause().WindowsCode() == 5u) {
      s.error +=
          "\nThe service's folder is open to administrators only: run gavozum-status from "
          "an administrator's prompt (Run as administrator).";
    }
  }
}

// The --check verdict on one service: its code and its part of the line.
std::pair<int, std::string> Verdict(const Shown& s, int64_t nowMs) {
  if (!s.read) return {3, Printable(s.error.substr(0, s.error.find('\n')))};
  const Snapshot& snap = s.snapshot;
  const std::string state = StateText(snap, nowMs);
  std::string text = Printable(snap.name) + " " + state;
  if (state == "running") return {0, text};
  if (state == "not responding") return {2, text};
  if (state != "stopped") return {1, text};
  if (snap.exitCode == 0 && snap.lastError.empty()) return {1, text};
  text += " with exit code " + std::to_string(snap.exitCode);
  if (!snap.lastError.empty()) text += ": " + Printable(snap.lastError);
  return {2, text};
}

}  // namespace

int RunStatus(const std::vector<std::string>& args, const Output& out, const Output& err,
              const std::function<void(double seconds)>& wait,
              const std::function<int64_t()>& now) {
  enum class Form { kText, kJson, kPrometheus, kWatch, kCheck } form = Form::kText;
  double every = 1;
  std::vector<std::string> operands;
  bool have_form = false;
  const bool check = std::find(args.begin(), args.end(), "--check") != args.end();
  // A monitoring check reads every failure as UNKNOWN, usage errors too.
  const int usage_code = check ? 3 : 1;
  auto usage = [&](const std::string& why) {
    if (check) out("UNKNOWN - " + Printable(why) + "\n");
    err("gavozum-status: " + why + "\n" + kUsage);
    return usage_code;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    Form f;
    if (a == "--json") {
      f = Form::kJson;
    } else if (a == "--prometheus") {
      f = Form::kPrometheus;
    } else if (a == "--check") {
      f = Form::kCheck;
    } else if (a == "--watch") {
      f = Form::kWatch;
      // SECONDS is optional: a number, with PATH still to come or given.
      if (i + 1 < args.size() && !args[i + 1].empty() &&
          args[i + 1].find_first_not_of("0123456789.") == std::string::npos &&
          (i + 2 < args.size() || !operands.empty())) {
        if (!ParseSeconds(args[i + 1], every)) {
          return usage("--watch takes a number of seconds from 0.1 on, not \"" + args[i + 1] +
                       "\"");
        }
        ++i;
      }
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return usage("unknown option " + a);
    } else if (operands.size() < 2) {
      operands.push_back(a);
      continue;
    } else {
      return usage("one folder or configuration file and at most one name");
    }
    if (have_form) return usage("one of --json, --prometheus, --check, --watch");
    form = f;
    have_form = true;
  }
  if (operands.empty() || operands[0].empty()) {
    if (check) out("UNKNOWN - no folder or configuration file given\n");
    err(std::string(kUsage));
    return usage_code;
  }

  Result<std::vector<std::string>> files =
      StatusFiles(operands[0], operands.size() > 1 ? &operands[1] : nullptr);
  if (!files) {
    if (check) {
      out("UNKNOWN - " + Printable(files.error().Message()) + "\n");
      return 3;
    }
    err("gavozum-status: " + files.error().Message() + "\n");
    return 1;
  }
  std::vector<Shown> shown;
  for (const std::string& f : *files) {
    shown.emplace_back();
    shown.back().path = f;
  }

  auto snapshots = [&] {
    std::vector<Snapshot> all;
    for (const Shown& s : shown)
      if (s.read) all.push_back(s.snapshot);
    return all;
  };
  // Errors on err; true when every file was read.
  auto report_errors = [&] {
    bool all = true;
    for (const Shown& s : shown) {
      if (s.read) continue;
      err("gavozum-status: " + s.error + "\n");
      all = false;
    }
    return all;
  };
  auto text = [&](const std::map<std::string, Snapshot>* previous, int64_t at) {
    std::string frame;
    for (const Shown& s : shown) {
      if (!s.read) continue;
      if (!frame.empty()) frame += "\n";
      const Snapshot* p = nullptr;
      if (previous) {
        auto it = previous->find(s.path);
        if (it != previous->end()) p = &it->second;
      }
      frame +=
          previous ? FormatText(s.snapshot, at, p ? p : &s.snapshot) : FormatText(s.snapshot, at);
    }
    return frame;
  };

  ReadAll(shown);
  const int64_t at = now();
  switch (form) {
    case Form::kCheck: {
      int code = 0;
      std::string line;
      for (const Shown& s : shown) {
        auto [c, part] = Verdict(s, at);
        code = std::max(code, c);
        line += (line.empty() ? "" : ", ") + part;
      }
      static const char* const kWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
      out(std::string(kWords[code]) + " - " + line + "\n");
      return code;
    }
    case Form::kText: {
      const std::string frame = text(nullptr, at);
      if (!frame.empty()) out(frame);
      return report_errors() ? 0 : 1;
    }
    case Form::kJson:
    case Form::kPrometheus: {
      // What could be read is shown; the exit code tells of the rest.
      const bool all = report_errors();
      const std::vector<Snapshot> read = snapshots();
      if (!read.empty()) {
        out(form == Form::kJson ? FormatJson(read, at) : FormatPrometheus(read, at));
      }
      return all ? 0 : 1;
    }
    case Form::kWatch: break;
  }
  if (!report_errors()) return 1;
  // Rates compare with the last snapshot of each service that it renewed.
  std::map<std::string, Snapshot> previous, last;
  for (const Shown& s : shown) previous[s.path] = last[s.path] = s.snapshot;
  for (;;) {
    // Home and clear the screen, then the frame.
    out("\x1b[H\x1b[2J" + text(&previous, now()) + "\nEvery " + Rate(every) +
        " s; rates since the frame before. Ctrl+C ends.\n");
    wait(every);
    ReadAll(shown);
    if (!report_errors()) return 1;
    for (const Shown& s : shown) {
      Snapshot& before = last[s.path];
      if (s.snapshot.heartbeatMs != before.heartbeatMs) previous[s.path] = before;
      before = s.snapshot;
    }
  }
}

}  // namespace gavo::status
