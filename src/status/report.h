// gavozum-status: what it prints of a status file, and the program itself.
// Portable; the entry points in cmd/status/ only pass their arguments in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "status/status_file.h"

namespace gavo::status {

// A heartbeat older than this, while the state is not "stopped", means the
// service no longer updates its status. One as far ahead of the reader's
// clock is as stale: a renewing service cannot have written it.
inline constexpr int64_t kStaleAfterMs = 5000;

// "starting", "running", "stopping", "stopped" or "not responding" (also when
// the reader saw that the service's process has gone).
std::string StateText(const Snapshot& s, int64_t nowMs);
// Text for a terminal or a one-line summary: control characters (C0, DEL,
// C1) escaped as \xNN, bytes that are not UTF-8 as well.
std::string Printable(const std::string& text);
// ISO 8601 UTC with milliseconds: "2026-12-15T02:15:00.123Z".
std::string IsoTime(int64_t ms);
// Whole seconds as 45s, 2m5s, 1h0m5s, 3d4h0m5s.
std::string FormatUptime(int64_t ms);

// The table for people. With previous (an earlier snapshot of the same run),
// also rates per endpoint over the time between the two heartbeats.
std::string FormatText(const Snapshot& s, int64_t nowMs, const Snapshot* previous = nullptr);
// One JSON array of one object per service, and a line feed.
std::string FormatJson(const std::vector<Snapshot>& services, int64_t nowMs);
// The Prometheus text exposition format, every service under each family.
// Always UTF-8 with line feeds.
std::string FormatPrometheus(const std::vector<Snapshot>& services, int64_t nowMs);

using Output = std::function<void(std::string_view)>;

// The whole program: args holds every command-line element as UTF-8, the
// program path first. Reports go to out, usage and errors to err. Returns 0
// after a report, 1 after a usage error or when a status cannot be read.
// --check prints one summary line and returns 0 (all running), 1 (one
// starting, stopping or stopped without an error), 2 (one stopped with an
// error or not responding) or 3 (a status file cannot be read, or a usage
// error): the highest that applies. --watch runs until the process is
// ended; wait pauses between frames. now is the reader's clock.
int RunStatus(const std::vector<std::string>& args, const Output& out, const Output& err,
              const std::function<void(double seconds)>& wait,
              const std::function<int64_t()>& now = NowMs);

}  // namespace gavo::status
