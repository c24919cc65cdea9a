#include "base/mapping_windows.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include "base/data_descriptor_windows.h"
#include "base/mapping.h"
#include "base/text.h"

namespace gavo {

namespace {

LogFileCalls calls;

HANDLE toHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t fromHandle(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

Error fileError(const char* what, const std::string& path) {
  return Error::Wrap(std::string(what) + " " + path, Error::Windows(GetLastError()));
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

void SetLogFileCallsForTesting(const LogFileCalls& replacement) { calls = replacement; }

// The service writes here as LocalSystem, in a folder that others may be able
// to write to. A link named "log.bin" would have it resize and clear whatever
// the link leads to, so the name itself is opened, never what it points at,
// and a reparse point or a file with a second name is refused before a byte
// changes. The file itself is then open to Local System and Administrators
// only, as the data directory is: created with that descriptor, or given it
// when it was there before (with whatever owner and entries), so that no
// other account can hold it open with share mode 0 or take its lock while
// the service is down.
Result<File> File::OpenReadWrite(const std::string& path) {
  DataDescriptor descriptor;
  if (!descriptor.get()) return Fail(fileError("open", path));
  PSECURITY_DESCRIPTOR sd = descriptor.get();
  // READ_CONTROL, WRITE_DAC and WRITE_OWNER for SetSecurityInfo below.
  HANDLE h =
      calls.CreateFileW(Utf8ToWide(path).c_str(),
                        GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, descriptor.attributes(), OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(fileError("open", path));
  File file;
  file.handle_ = fromHandle(h);
  file.path_ = path;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!calls.GetFileInformationByHandle(h, &info)) return Fail(fileError("open", path));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Fail(Error::Wrap("open " + path, Error::Msg("file is a reparse point")));
  }
  if (info.nNumberOfLinks > 1) {
    return Fail(Error::Wrap("open " + path, Error::Msg("file has more than one link")));
  }
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !GetSecurityDescriptorGroup(sd, &group, &defaulted) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return Fail(fileError("open", path));
  }
  // SetSecurityInfo, not SetKernelObjectSecurity, which is not for files.
  DWORD err =
      calls.SetSecurityInfo(h, SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            owner, group, dacl, nullptr);
  if (err != ERROR_SUCCESS) return Fail(Error::Wrap("open " + path, Error::Windows(err)));
  return file;
}

Result<File> File::OpenReadOnly(const std::string& path) {
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(fileError("open", path));
  File file;
  file.handle_ = fromHandle(h);
  file.path_ = path;
  return file;
}

Result<uint64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(toHandle(handle_), &size)) return Fail(Error::Windows(GetLastError()));
  return static_cast<uint64_t>(size.QuadPart);
}

Error File::SetLength(uint64_t length) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(toHandle(handle_), FileEndOfFileInfo, &info, sizeof(info))) {
    return fileError("truncate", path_);
  }
  return {};
}

// Extending a file allocates its clusters (files are not sparse unless made
// so), so there is nothing to reserve.
Error File::Reserve(uint64_t /*length*/) { return {}; }

// A byte far beyond any end the file will have: mapped views and reads never
// meet the lock, which Windows would otherwise enforce on ReadFile.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

Error File::lockOnce(bool& held) {
  held = false;
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(toHandle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
    locked_ = true;
    return {};
  }
  DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
    held = true;
    return Error::Wrap("lock " + path_, Error::Msg("file is in use by another process"));
  }
  return Error::Wrap("lock " + path_, Error::Windows(err));
}

// Windows frees the locks of a closed handle or an ended process only when it
// gets to it, so the claim is given back explicitly.
void File::Unlock() {
  if (locked_ && handle_ != kInvalid) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    (void)UnlockFileEx(toHandle(handle_), 0, 1, 0, &at);
  }
  locked_ = false;
}

void File::Close() {
  Unlock();
  if (handle_ != kInvalid) CloseHandle(toHandle(handle_));
  handle_ = kInvalid;
}

Result<Mapping> Mapping::Create(const File& file, bool writable) {
  Result<uint64_t> size = file.Size();
  if (!size) return Fail(size.error());
  HANDLE h = CreateFileMappingW(toHandle(file.native()), nullptr,
                                writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  if (h == nullptr) return Fail(Error::Windows(GetLastError()));
  Mapping m;
  m.handle_ = fromHandle(h);
  m.size_ = *size;
  return m;
}

void Mapping::Close() {
  if (handle_ != kInvalid) CloseHandle(toHandle(handle_));
  handle_ = kInvalid;
  size_ = 0;
}

Result<View> View::Map(const Mapping& mapping, uint32_t access, size_t length) {
  if (!mapping.valid() || length == 0 || length > mapping.size()) {
    return Fail(Error::Msg("mapping is shorter than the view"));
  }
  void* p = MapViewOfFile(toHandle(mapping.handle_), access, 0, 0, length);
  if (p == nullptr) return Fail(Error::Windows(GetLastError()));
  View v;
  v.data_ = static_cast<uint8_t*>(p);
  v.size_ = length;
  return v;
}

void View::Flush(size_t offset, size_t length) const {
  if (data_ && length > 0) (void)FlushViewOfFile(data_ + offset, length);
}

void View::Unmap() {
  if (data_) UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

// A file with a view cannot be cut (ERROR_USER_MAPPED_FILE), so a view never
// finds its file shorter.
bool View::Lost() const { return false; }

Error View::MapAgain(const Mapping& /*mapping*/) {
  return Error::Msg("a view is never lost on Windows");
}

}  // namespace gavo
