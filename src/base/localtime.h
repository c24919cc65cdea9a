// Local-time conversion of a nanosecond Unix time stamp. On Windows this uses
// the Win32 time-zone functions: the C runtime misreads zone settings it did
// not write itself.
#pragma once

#include <cstdint>

namespace gavo {

struct CivilTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;  // 0..999999999
};

CivilTime ToLocalTime(int64_t unix_nanos);

// The current time in nanoseconds since the Unix epoch.
int64_t UnixNanosNow();

}  // namespace gavo
