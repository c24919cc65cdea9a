// The Windows calls that open "log.bin" (and the status file) for writing,
// tell what it is and lock it down, as a table that a test can replace. Wine
// cannot make a reparse point and stores no access lists, so a test shows the
// writer a reparse point through a GetFileInformationByHandle of its own and
// reads what the writer asks for through its own CreateFileW and
// SetSecurityInfo.
#pragma once

#include <windows.h>
// after windows.h
#include <aclapi.h>

namespace gavo {

struct LogFileCalls {
  decltype(&::CreateFileW) CreateFileW = ::CreateFileW;
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle = ::GetFileInformationByHandle;
  decltype(&::SetSecurityInfo) SetSecurityInfo = ::SetSecurityInfo;
};

// For tests only: replaces the calls; LogFileCalls{} restores the real ones.
// REQUIRES: no ring log is being opened at the same time.
void SetLogFileCallsForTesting(const LogFileCalls& calls);

}  // namespace gavo
