// Service error codes: the fixed vocabulary with which the service host tells
// the service control manager why a run ended, and the two rules that turn a
// failed step into the exit codes it receives and into one line for the log.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace gavo::services {

// A service error code. Any 32-bit value is valid; every value above
// kWindowsInternal reads "An unknown error has occurred".
enum class Error : uint32_t {
  kNone = 0,
  kOpenLogFile = 1,
  kLoadConfiguration = 2,
  kCreateTunnelInterface = 3,
  kListenNamedPipe = 4,
  kResolveDnsEndpoints = 5,
  kEnableFirewallRules = 6,
  kSetDeviceConfiguration = 7,
  kBindSocketsToDefaultRoute = 8,
  kSetInterfaceSettings = 9,
  kDetermineExecutablePath = 10,
  kOpenNulFile = 11,
  kTrackTunnels = 12,
  kEnumerateSessions = 13,
  kDropPrivileges = 14,
  kRunScriptCommand = 15,
  kWindowsInternal = 16,
};

// The fixed message of a code.
std::string Message(Error code);

// The code as an error value whose text is its message.
gavo::Error AsError(Error code);

// What the service control manager receives when a run ends: with
// serviceSpecific clear, `code` is the Win32 exit code; with it set, the Win32
// exit code is ERROR_SERVICE_SPECIFIC_ERROR and `code` the service-specific one.
struct ExitCode {
  bool serviceSpecific = false;
  uint32_t code = 0;
  friend bool operator==(const ExitCode&, const ExitCode&) = default;
};

// A step error that is a bare Windows error number is passed on as the Win32
// exit code, whatever the service error code; otherwise a set service error
// code becomes the service-specific code; otherwise the run ended cleanly.
ExitCode DetermineErrorCode(const gavo::Error& stepError, Error code);

// The error to log for a run: the step error alone when the code is kNone
// (empty when there is none), the code's message when there is no step error,
// else "<message>: <step error>" keeping the step error as the cause.
gavo::Error CombineErrors(const gavo::Error& stepError, Error code);

}  // namespace gavo::services
