// The system's event log, for what an administrator looks for there: a
// service that started, one that stopped normally, one that failed to start.
// Per-connection lines (dial failures and the like) stay in the ring log: the
// event log is no place for floods. On Windows the events go to the
// Application log under the source "GavoZum", whose texts are the message
// table in gavozum.exe (cmd/win/messages.mc); on Linux nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gavo::manager::eventlog {

// The source the installer registers and the service writes under.
inline constexpr char kSource[] = "GavoZum";

// Event ids, equal to the message ids of cmd/win/messages.mc; their two top
// bits are the severity (01 information, 11 error), which gives the type.
enum class Event : uint32_t {
  kStarted = 0x40000001,      // %1 configuration name, %2 number of endpoints
  kStopped = 0x40000002,      // %1 configuration name
  kStartFailed = 0xC0000003,  // %1 configuration name, %2 error, %3 exit code
};

// Writes one event with its inserts (%1, %2, ... of its text). Failures are
// ignored: the event log is a copy of what the ring log holds.
void Report(Event event, const std::vector<std::string>& inserts);

}  // namespace gavo::manager::eventlog
