/*
 * Lists up to 64 frames of the calling thread.
 */
#include <execinfo.h>

#include <cstdlib>

#include "base/stacktrace.h"

namespace gavo {

std::string CurrentStackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  // One allocation holds the array and its strings; free accepts null.
  std::free(symbols);
  return out;
}

}  // namespace gavo
