#include <unistd.h>

#include "status/status_file.h"

namespace gavo::status {

uint64_t CurrentProcessId() { return static_cast<uint64_t>(::getpid()); }

}  // namespace gavo::status
