// The Windows calls through which the data directory is created, checked and
// locked down, as a table that a test can replace. Wine stores no ACLs and
// checks neither the rights a handle was opened with nor which owner a caller
// may set, so a test feeds the documented rules of Windows through fakes.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

namespace gavo::conf {

// The data directory's security descriptor, as SDDL: owner and group Local
// System, a protected DACL that gives Local System and Administrators full
// access and nobody else any. The files the service keeps there get it too.
inline constexpr wchar_t kDataSddl[] = L"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// kDataSddl made into a descriptor, freed when this goes, with the
// attributes that create a file or folder with it. get() is null when the
// conversion failed; GetLastError() then says why.
class DataDescriptor {
 public:
  DataDescriptor() {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataSddl, SDDL_REVISION_1, &sd_,
                                                              nullptr)) {
      sd_ = nullptr;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = sd_;
    attributes_.bInheritHandle = FALSE;
  }
  ~DataDescriptor() {
    if (sd_) LocalFree(sd_);
  }
  DataDescriptor(const DataDescriptor&) = delete;
  DataDescriptor& operator=(const DataDescriptor&) = delete;

  PSECURITY_DESCRIPTOR get() const { return sd_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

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
