// Reading a whole file into memory, with errors in the form every package
// reports them: "open PATH: <system text>" or "read PATH: <system text>";
// and telling whether two open files are one and the same.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/error.h"

namespace gavo {

// The most ReadWholeFile reads unless told otherwise: far more than any
// configuration or root certificate file holds, and little enough that an
// endless or huge file cannot exhaust memory.
inline constexpr uint64_t kMaxReadFileBytes = 16 * 1024 * 1024;

// Reads the regular file at utf8_path, at most max_bytes of it. What is not a
// regular file (a folder, a FIFO, a device) is refused without being read,
// and a FIFO without a writer does not hold up the open; a file longer than
// max_bytes is refused ("read PATH: the file is longer than N bytes").
// On Windows the cause of a system failure is the bare Windows error number
// of the failed call; elsewhere the errno text.
Result<std::string> ReadWholeFile(const std::string& utf8_path,
                                  uint64_t max_bytes = kMaxReadFileBytes);

// What tells one file from another on this machine: device and inode number
// on Linux, volume serial number and file index on Windows. Two open files
// have equal ids exactly when they are the same file, however its path was
// spelt and through whichever link it was opened.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// The id of the file behind an open descriptor (Linux) or HANDLE (Windows),
// or of a C stream. Empty for what has no place on a disk (on Windows a
// device, console or pipe), which is never the same file as one on disk.
Result<std::optional<FileId>> FileIdOfHandle(intptr_t native);
Result<std::optional<FileId>> FileIdOfStream(std::FILE* stream);

// Cuts the file behind a C stream to zero length and puts the stream at its
// start, after writing out what the stream buffers. Anything that is not a
// regular file (a device such as /dev/null or NUL, a pipe) is left as it is.
// Errors: "truncate <name>: <system text>".
Error EmptyStream(std::FILE* stream, const std::string& name);

}  // namespace gavo
