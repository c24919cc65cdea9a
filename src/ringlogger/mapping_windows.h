// The Windows calls that open "log.bin" for writing and tell what it is, as a
// table that a test can replace. Wine cannot make a reparse point, so a test
// shows the writer one through a GetFileInformationByHandle of its own.
#pragma once

#include <windows.h>

namespace gavo::ringlogger {

struct LogFileCalls {
  decltype(&::CreateFileW) CreateFileW = ::CreateFileW;
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle = ::GetFileInformationByHandle;
};

// For tests only: replaces the calls; LogFileCalls{} restores the real ones.
// REQUIRES: no ring log is being opened at the same time.
void SetLogFileCallsForTesting(const LogFileCalls& calls);

}  // namespace gavo::ringlogger
