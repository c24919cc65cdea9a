// The output file of the dump form: created when missing, emptied when it
// exists, opened for reading and writing and shared with other readers and
// writers. A relative path is taken from the current directory.
#pragma once

#include <cstdio>
#include <string>

#include "base/error.h"

namespace gavo::cmd {

// The open file, in binary mode (a line feed is written as one byte); the
// caller closes it with std::fclose. A failure reads "open <path>: <system
// error text>", with the system error kept as its cause.
Result<std::FILE*> CreateOutputFile(const std::string& path);

}  // namespace gavo::cmd
