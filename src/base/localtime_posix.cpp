/*
 * Splits a nanosecond count into whole seconds, which localtime_r breaks into calendar fields, and
 * a non-negative remainder.
 */
#include <time.h>

#include <chrono>

#include "base/localtime.h"

namespace gavo {

CivilTime ToLocalTime(int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1'000'000'000;
  int64_t nanos = unix_nanos % 1'000'000'000;
  // For -1 the division leaves 0 and -1; this makes them second -1 and 999999999 nanoseconds.
  if (nanos < 0) {  // floor division for times before 1970
    nanos += 1'000'000'000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos};
}

int64_t UnixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace gavo
