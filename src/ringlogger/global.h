// The process-wide ring log: the service opens it once and from then on every
// line of the process-wide logger lands in it. It is never closed.
#pragma once

#include <string>

#include "base/error.h"

namespace gavo::ringlogger {

// Opens "log.bin" in the data directory (conf::RootDirectory(true): the
// override, or the created and secured default folder) with the given tag,
// makes it the output of the process-wide logger and sets the logger's flags
// to 0, since every slot carries its own time. Errors are passed up
// unchanged; the logger's output is then unchanged too. Once it has
// succeeded, later calls do nothing and return no error.
// Thread-safe.
Error InitGlobalLogger(std::string tag);

}  // namespace gavo::ringlogger
