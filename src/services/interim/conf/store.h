// Stand-in for the configuration package's name derivation, used only while
// that package is not part of this build (see src/services/CMakeLists.txt).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace gavo::conf {

Result<std::string> NameFromPath(std::string_view path);

}  // namespace gavo::conf
