// Configuration names: 1 to 32 characters from ASCII letters, digits and
// "_=+.-", never a reserved device name. A name identifies the installed
// service and prefixes the service's log lines.
#pragma once

#include <string_view>

namespace gavo::conf {

// True when name may name a configuration. Thread-safe.
bool ZumNameIsValid(std::string_view name);

}  // namespace gavo::conf
