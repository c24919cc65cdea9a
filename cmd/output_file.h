// The output file of the dump form: created when missing, opened for reading
// and writing and shared with other readers and writers. An existing file is
// not emptied here: the dump first makes sure that it is not the ring log
// itself. A relative path is taken from the current directory.
#pragma once

#include <cstdio>
#include <string>

#include "base/error.h"

namespace gavo::cmd {

// The open file, in binary mode (a line feed is written as one byte), with
// its content as it was; the caller closes it with CloseOutputFile. A failure
// reads "open <path>: <system error text>", with the system error kept as its
// cause.
Result<std::FILE*> OpenOutputFile(const std::string& path);

// Writes out what the stream still buffers and closes it; the file is closed
// in any case. A failure of either reads "write <path>: <system error text>"
// or "close <path>: <system error text>".
Error CloseOutputFile(std::FILE* file, const std::string& path);

}  // namespace gavo::cmd
