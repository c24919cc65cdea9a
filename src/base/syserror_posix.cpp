#include <string>

#include "base/error.h"

namespace gavo {

// A Linux build never receives a Windows error number from the system; the
// numbers it may still carry (service exit codes) have no text here.
std::string WindowsErrorText(uint32_t code) { return "winapi error #" + std::to_string(code); }

}  // namespace gavo
