// The platform half of the service host. On Windows it is the service
// control dispatcher; on Linux the service runs in the foreground and SIGTERM
// or SIGINT becomes a stop request.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "manager/service.h"

namespace gavo::manager {

// Runs service.Execute on a thread of its own, carries control requests and
// status reports, and reports the final state with its exit codes. Returns
// after the service stopped, or the error that kept the dispatcher from
// starting. On Linux a service that ended with non-zero exit codes also gives
// an error, so that the process exits with 1.
Error StartDispatcher(const std::string& service_name, ZumService& service);

// The SCM database lock, when it is locked (Windows only).
std::optional<ScmLock> QueryScmLock();

}  // namespace gavo::manager
