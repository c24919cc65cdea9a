// The Windows calls through which the data directory is created, checked and
// locked down, as a table that a test can replace. Wine stores no ACLs and
// checks neither the rights a handle was opened with nor which owner a caller
// may set, so a test feeds the documented rules of Windows through fakes.
#pragma once

#include <windows.h>

namespace gavo::conf {

struct DataDirCalls {
  decltype(&::CreateDirectoryW) CreateDirectoryW = ::CreateDirectoryW;
  decltype(&::CreateFileW) CreateFileW = ::CreateFileW;
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle = ::GetFileInformationByHandle;
  decltype(&::GetFinalPathNameByHandleW) GetFinalPathNameByHandleW = ::GetFinalPathNameByHandleW;
  decltype(&::SetKernelObjectSecurity) SetKernelObjectSecurity = ::SetKernelObjectSecurity;
  decltype(&::OpenProcessToken) OpenProcessToken = ::OpenProcessToken;
  decltype(&::AdjustTokenPrivileges) AdjustTokenPrivileges = ::AdjustTokenPrivileges;
};

// For tests only: replaces the calls; DataDirCalls{} restores the real ones.
// REQUIRES: RootDirectory is not running at the same time.
void SetDataDirCallsForTesting(const DataDirCalls& calls);

}  // namespace gavo::conf
