/*
 * Maps service error codes to fixed texts and settles how a finished run is reported. The exit
 * code carries just one of step error and service code, while the log error keeps both when both
 * are set.
 */
#include "services/errors.h"

#include <array>

namespace gavo::services {

namespace {

// Indexed by the numeric value of Error, so the order must follow the enumerators; a size larger
// than the list would leave null pointers for Message to convert.
constexpr std::array<const char*, 17> kMessages = {
    "No error",
    "Unable to open log file",
    "Unable to load configuration from path",
    "Unable to create tunnel interface",
    "Unable to listen on named pipe",
    "Unable to resolve one or more DNS hostname endpoints",
    "Unable to enable firewall rules",
    "Unable to set device configuration",
    "Unable to bind sockets to default route",
    "Unable to set interface addresses, routes, dns, and/or interface settings",
    "Unable to determine path of running executable",
    "Unable to open NUL file",
    "Unable to track existing tunnels",
    "Unable to enumerate current sessions",
    "Unable to drop privileges",
    "An error occurred while running a configuration script command",
    "An internal Windows error has occurred",
};

constexpr const char* kUnknown = "An unknown error has occurred";

}  // namespace

std::string Message(Error code) {
  auto index = static_cast<uint32_t>(code);
  return index < kMessages.size() ? kMessages[index] : kUnknown;
}

gavo::Error AsError(Error code) { return gavo::Error::Msg(Message(code)); }

// A bare Windows error 5 with kOpenLogFile gives {false, 5}; wrapped in text it gives {true, 1}.
ExitCode DetermineErrorCode(const gavo::Error& stepError, Error code) {
  // Only an error that is itself a Windows number counts; one that merely
  // wraps a number has its own text and is reported by code instead.
  if (auto windows = stepError.WindowsCode()) return {false, *windows};
  if (code != Error::kNone) return {true, static_cast<uint32_t>(code)};
  return {false, 0};
}

gavo::Error CombineErrors(const gavo::Error& stepError, Error code) {
  // Tested first so that "No error" is never put before a real step error.
  if (code == Error::kNone) return stepError;
  if (!stepError) return AsError(code);
  return gavo::Error::Wrap(Message(code), stepError);
}

}  // namespace gavo::services
