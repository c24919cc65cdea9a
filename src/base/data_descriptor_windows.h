// The security descriptor of the service's data directory and of the files
// it keeps there, for whatever creates or locks down one of them.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

namespace gavo {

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

}  // namespace gavo
