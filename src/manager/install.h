// Installing and removing the Windows service of one configuration file.
// On Linux both operations fail: service installation exists only on Windows.
#pragma once

#include <string>

#include "base/error.h"

namespace gavo::manager {

// Registers the service "GavoZum$<name>" for the configuration file at
// configPath (an absolute path), replacing a stopped service of that name,
// and starts it. A service of that name in any other state is left alone and
// the error "Zum already installed and running" returned. Windows failures
// are returned as bare Windows error numbers.
Error InstallZum(const std::string& configPath);

// Asks the service of configuration name `name` to stop (not waiting for it)
// and marks it for deletion. A missing service gives the bare Windows error
// ERROR_SERVICE_DOES_NOT_EXIST (1060).
Error UninstallZum(const std::string& name);

}  // namespace gavo::manager
