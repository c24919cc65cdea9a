// Deriving a configuration's name from its file path and loading the file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "conf/config.h"

namespace gavo::conf {

// The configuration name of a file path: the base name (Windows path rules on
// every build) without its ".json" or ".conf" ending. Fails with
// "Path must end in either .json or .conf" or "Zum name is not valid".
Result<std::string> NameFromPath(std::string_view path);

// Reads and decodes the configuration file at path. Name starts as the
// derived name; a "Name" key in the file replaces it. Errors: the name's
// error, the file's "open PATH: ..." error, or the JSON decoding error.
Result<Config> LoadFromPath(const std::string& path);

}  // namespace gavo::conf
