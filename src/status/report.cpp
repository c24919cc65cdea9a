#include "status/report.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace gavo::status {

namespace {

constexpr const char* kUsage =
    "usage: gavozum-status [--json | --prometheus | --watch [SECONDS]] DIR\n"
    "  DIR  the folder of the service's configuration file, where it keeps\n"
    "       log.bin and status.bin\n";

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

// A label value of the exposition format: backslash, quote and line feed escaped.
std::string LabelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

bool ParseSeconds(const std::string& text, double& seconds) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  return end && *end == '\0' && seconds >= 0.1 && seconds <= 86400;
}

}  // namespace

std::string StateText(const Snapshot& s, int64_t nowMs) {
  if (s.state == State::kStopped) return "stopped";
  if (nowMs - s.heartbeatMs > kStaleAfterMs) return "not responding";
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
  out += "Name:     " + s.name + "\n";
  out += "State:    " + state + "\n";
  out += "PID:      " + ULL(s.pid) + "\n";
  out += "Started:  " + IsoTime(s.startedMs) + "\n";
  if (s.state == State::kStopped) {
    out += "Uptime:   - (ran for " + FormatUptime(s.heartbeatMs - s.startedMs) + ")\n";
  } else {
    out += "Uptime:   " + FormatUptime(nowMs - s.startedMs) + "\n";
  }
  out += "Updated:  " + IsoTime(s.heartbeatMs) + " (" + FormatUptime(nowMs - s.heartbeatMs) +
         " ago)\n\n";
  if (s.endpoints.empty()) return out + "No endpoints started.\n";

  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head = {"ENDPOINT", "TYPE",     "LISTEN",      "NEXT HOP",
                                   "OPEN",     "ACCEPTED", "DIAL FAILED", "TO NEXT HOP",
                                   "TO CLIENTS", "DROPPED", "NO CLOSE-NOTIFY", "LAST DIAL FAILURE"};
  std::vector<bool> numeric = {true, false, false, false, true, true,
                               true, true,  true,  true,  true,  false};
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
    std::vector<std::string> row = {
        std::to_string(e.endpointNum), e.type, e.listen, e.nextHop, ULL(e.open), ULL(e.accepted),
        ULL(e.dialFailures), ULL(e.bytesToNextHop), ULL(e.bytesToClients), ULL(e.dropped),
        ULL(e.tlsEndsWithoutCloseNotify), e.lastDialFailureMs ? IsoTime(e.lastDialFailureMs) : "-"};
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
  return out + Table(rows, numeric);
}

std::string FormatJson(const Snapshot& s, int64_t nowMs) {
  auto time = [](int64_t ms) { return ms ? nlohmann::ordered_json(IsoTime(ms)) : nullptr; };
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["state"] = StateText(s, nowMs);
  j["pid"] = s.pid;
  j["started"] = time(s.startedMs);
  j["updated"] = time(s.heartbeatMs);
  j["endpoints"] = nlohmann::ordered_json::array();
  for (const EndpointRecord& e : s.endpoints) {
    nlohmann::ordered_json r;
    r["endpointNum"] = e.endpointNum;
    r["type"] = e.type;
    r["listen"] = e.listen;
    r["nextHop"] = e.nextHop;
    r["open"] = e.open;
    r["accepted"] = e.accepted;
    r["dialFailures"] = e.dialFailures;
    r["bytesToNextHop"] = e.bytesToNextHop;
    r["bytesToClients"] = e.bytesToClients;
    r["dropped"] = e.dropped;
    r["tlsEndsWithoutCloseNotify"] = e.tlsEndsWithoutCloseNotify;
    r["lastDialFailure"] = time(e.lastDialFailureMs);
    j["endpoints"].push_back(std::move(r));
  }
  // Names and addresses are stored as the configuration had them; a byte
  // that is not UTF-8 is replaced rather than failing the whole report.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string FormatPrometheus(const Snapshot& s, int64_t nowMs) {
  const std::string name = "name=\"" + LabelValue(s.name) + "\"";
  auto seconds = [](int64_t ms) { return Sprintf("%.3f", ms / 1000.0); };
  std::string out;
  auto family = [&](const char* metric, const char* type, const char* help) {
    out += Sprintf("# HELP %s %s\n# TYPE %s %s\n", metric, help, metric, type);
  };
  family("gavozum_up", "gauge",
         "1 while the service runs and renews its status, else 0 (stopped or not responding).");
  out += "gavozum_up{" + name + "} " + (StateText(s, nowMs) == "running" ? "1" : "0") + "\n";
  family("gavozum_start_time_seconds", "gauge", "When the service started, Unix time.");
  out += "gavozum_start_time_seconds{" + name + "} " + seconds(s.startedMs) + "\n";
  family("gavozum_heartbeat_time_seconds", "gauge", "When the service last renewed its status, Unix time.");
  out += "gavozum_heartbeat_time_seconds{" + name + "} " + seconds(s.heartbeatMs) + "\n";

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
      {"gavozum_dial_failures_total", "counter", "Failed connections to the next hop.",
       [](const EndpointRecord& e) { return ULL(e.dialFailures); }},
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
  };
  for (const Metric& m : metrics) {
    family(m.metric, m.type, m.help);
    for (const EndpointRecord& e : s.endpoints) {
      std::string value = m.value(e);
      if (value.empty()) continue;
      out += Sprintf("%s{%s,endpoint=\"%lld\",type=\"%s\",listen=\"%s\"} %s\n", m.metric,
                     name.c_str(), static_cast<long long>(e.endpointNum),
                     LabelValue(e.type).c_str(), LabelValue(e.listen).c_str(), value.c_str());
    }
  }
  return out;
}

int RunStatus(const std::vector<std::string>& args, const Output& out, const Output& err,
              const std::function<void(double seconds)>& wait) {
  enum class Form { kText, kJson, kPrometheus, kWatch } form = Form::kText;
  double every = 1;
  std::string dir;
  bool have_dir = false, have_form = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    Form f;
    if (a == "--json") {
      f = Form::kJson;
    } else if (a == "--prometheus") {
      f = Form::kPrometheus;
    } else if (a == "--watch") {
      f = Form::kWatch;
      // SECONDS is optional: a number with DIR still to come.
      if (i + 2 < args.size() || (have_dir && i + 1 < args.size())) {
        if (!ParseSeconds(args[i + 1], every)) {
          err("gavozum-status: --watch takes a number of seconds from 0.1 on, not \"" +
              args[i + 1] + "\"\n" + kUsage);
          return 1;
        }
        ++i;
      }
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      err("gavozum-status: unknown option " + a + "\n" + kUsage);
      return 1;
    } else if (!have_dir) {
      dir = a;
      have_dir = true;
      continue;
    } else {
      err(std::string("gavozum-status: one folder only\n") + kUsage);
      return 1;
    }
    if (have_form) {
      err(std::string("gavozum-status: one of --json, --prometheus, --watch\n") + kUsage);
      return 1;
    }
    form = f;
    have_form = true;
  }
  if (!have_dir || dir.empty()) {
    err(std::string(kUsage));
    return 1;
  }

  auto read = [&](Snapshot& s) {
    Result<Snapshot> r = ReadStatus(dir);
    if (r) {
      s = std::move(*r);
      return true;
    }
    std::string text = "gavozum-status: " + r.error().Message() + "\n";
    // Windows: the service's data folder is open to administrators only.
    if (r.error().Cause().WindowsCode() == 5u) {
      text += "The service's folder is open to administrators only: run gavozum-status from an "
              "administrator's prompt (Run as administrator).\n";
    }
    err(text);
    return false;
  };

  Snapshot s;
  if (!read(s)) return 1;
  switch (form) {
    case Form::kText: out(FormatText(s, NowMs())); return 0;
    case Form::kJson: out(FormatJson(s, NowMs())); return 0;
    case Form::kPrometheus: out(FormatPrometheus(s, NowMs())); return 0;
    case Form::kWatch: break;
  }
  Snapshot previous = s;
  bool first = true;
  for (;;) {
    // Home and clear the screen, then the frame.
    out("\x1b[H\x1b[2J" + FormatText(s, NowMs(), &previous) + "\nEvery " + Rate(every) +
        " s; rates since the frame before. Ctrl+C ends.\n");
    wait(every);
    Snapshot next;
    if (!read(next)) return 1;
    // Rates compare with the last snapshot that the service had renewed.
    if (first || next.heartbeatMs != s.heartbeatMs) previous = s;
    first = false;
    s = std::move(next);
  }
}

}  // namespace gavo::status
