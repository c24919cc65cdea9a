// Reading a whole file into memory, with errors in the form every package
// reports them: "open PATH: <system text>" or "read PATH: <system text>".
#pragma once

#include <string>

#include "base/error.h"

namespace gavo {

// Reads the file at utf8_path. On Windows the cause of a failure is the bare
// Windows error number of the failed call; elsewhere the errno text.
Result<std::string> ReadWholeFile(const std::string& utf8_path);

}  // namespace gavo
