#include <windows.h>

#include "status/status_file.h"

namespace gavo::status {

uint64_t CurrentProcessId() { return GetCurrentProcessId(); }

}  // namespace gavo::status
