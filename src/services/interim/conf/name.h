// Stand-in for the configuration package's name rules, used only while that
// package is not part of this build (see src/services/CMakeLists.txt).
#pragma once

#include <string_view>

namespace gavo::conf {

bool ZumNameIsValid(std::string_view name);

}  // namespace gavo::conf
