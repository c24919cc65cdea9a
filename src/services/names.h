// Service names: the Windows service that runs a configuration is named after
// the configuration, so that installer and service host agree on it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace gavo::services {

// Prefix of every service name; what follows is the configuration name.
inline constexpr std::string_view kServiceNamePrefix = "GavoZum$";

// "GavoZum$" followed by the configuration name, letter case unchanged, or
// the error "Zum name is not valid" when the configuration name is invalid.
Result<std::string> ServiceNameOfZum(std::string_view name);

}  // namespace gavo::services
