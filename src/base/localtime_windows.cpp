#include <windows.h>

#include "base/localtime.h"

namespace gavo {

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;
}  // namespace

CivilTime ToLocalTime(int64_t unix_nanos) {
  int64_t nanos = unix_nanos % 100;
  if (nanos < 0) nanos += 100;
  int64_t ticks = (unix_nanos - nanos) / 100 + kEpochDifference;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc)) return {1601, 1, 1, 0, 0, 0, 0};
  // The active time zone (nullptr); the Ex form with dynamic zone data is a
  // stub in Wine that raises an exception.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  // SYSTEMTIME keeps milliseconds only; the finer part comes from the ticks.
  int64_t sub_second = (ticks % 10'000'000) * 100 + nanos;
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
          sub_second};
}

int64_t UnixNanosNow() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - kEpochDifference) * 100;
}

}  // namespace gavo
