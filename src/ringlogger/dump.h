// The dump: the ring log of a directory as text, read from another process
// while a service may be writing it.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <string>

#include "base/error.h"
#include "ringlogger/ringlogger.h"

namespace gavo::ringlogger {

// Sets the data-directory override to dir (also when empty), asks for the
// data directory (creating the default one only when flag is false), maps its
// "log.bin" read-only and writes its lines to out as Ringlogger::WriteTo does.
// The command line passes flag true, so the dump creates nothing.
// A file shorter than 1064968 bytes, or one without the magic value, is
// refused with an error that names it; nothing is printed then.
// Other errors: "open <path>: ..." (a missing file gives the system's
// not-found text), the mapping's error, or the output's error.
Error DumpTo(const Sink& out, const std::string& dir, bool flag);
Error DumpTo(std::FILE* out, const std::string& dir, bool flag);
Error DumpTo(std::ostream& out, const std::string& dir, bool flag);

// The dump command's call: DumpTo(out, dir, true) into an output file that
// was opened without being emptied. The output is refused, untouched, when it
// is the ring log itself (compared as files: a link or another spelling of
// the path is the same file), since cutting it would wipe the log under a
// running service ("<path>: the output file is the ring log itself").
// Otherwise it is emptied (when the ring log cannot be opened, too) before
// the lines are written, and every write and the final flush are checked:
// "write <outName>: <system text>".
Error DumpLog(const std::string& dir, std::FILE* out, const std::string& outName = "output");

}  // namespace gavo::ringlogger
