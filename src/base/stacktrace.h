// The current thread's stack as text, one frame per line, for the log lines
// written when an unexpected failure ends the service.
#pragma once

#include <string>

namespace gavo {

std::string CurrentStackTrace();

}  // namespace gavo
