// The data directory on Windows: "Gavo-Client\Data" under the native
// program-files directory, open only to Local System and Administrators.
// Every check is made through the handle of the opened folder, which was
// opened without following reparse points.
#include <windows.h>
// after windows.h
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <string>
#include <utility>
#include <vector>

#include "base/data_descriptor_windows.h"
#include "base/error.h"
#include "base/text.h"
#include "conf/path.h"
#include "conf/path_windows.h"

namespace gavo::conf {

namespace {

constexpr REGSAM kKeyRead64 = 0x20119;  // KEY_READ | KEY_WOW64_64KEY
// The rights the calls on the handle need: FILE_READ_ATTRIBUTES for
// GetFileInformationByHandle, WRITE_OWNER for owner and group and WRITE_DAC for
// the DACL in SetKernelObjectSecurity, READ_CONTROL to read them back.
constexpr DWORD kDirOpenAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES;
constexpr DWORD kDirOpenFlags = 0x2200010;  // BACKUP_SEMANTICS | OPEN_REPARSE_POINT | DIRECTORY
constexpr SECURITY_INFORMATION kSecurityInfo = 0x80000007;  // owner, group, protected DACL

std::string rootDirectoryOverride;
std::string defaultParentForTesting;
DataDirCalls calls;

Error lastError() { return Error::Windows(GetLastError()); }

// Joins with a backslash and removes repeated separators, "." elements and
// resolvable ".." elements, without looking at the disk.
std::wstring joinClean(const std::wstring& a, const std::wstring& b) {
  std::wstring p = a + L"\\" + b;
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  std::wstring volume;
  size_t pos = 0;
  if (p.size() >= 2 && p[1] == L':') {
    volume = p.substr(0, 2);
    pos = 2;
  } else if (p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\') {  // \\server\share
    size_t server_end = p.find(L'\\', 2);
    size_t share_end =
        server_end == std::wstring::npos ? server_end : p.find(L'\\', server_end + 1);
    volume = p.substr(0, share_end);
    pos = volume.size();
  }
  bool rooted = pos < p.size() && p[pos] == L'\\';
  std::vector<std::wstring> parts;
  while (pos <= p.size()) {
    size_t end = p.find(L'\\', pos);
    if (end == std::wstring::npos) end = p.size();
    std::wstring part = p.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (!parts.empty() && parts.back() != L"..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::wstring out = volume;
  if (rooted) out += L'\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += L'\\';
    out += parts[k];
  }
  return out.empty() ? L"." : out;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

Result<bool> isWow64() {
  using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto fn = kernel ? reinterpret_cast<IsWow64Process2Fn>(
                         reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process2")))
                   : nullptr;
  DWORD err = ERROR_PROC_NOT_FOUND;
  if (fn) {
    USHORT process_machine = 0, native_machine = 0;
    if (fn(GetCurrentProcess(), &process_machine, &native_machine)) {
      return process_machine != IMAGE_FILE_MACHINE_UNKNOWN;
    }
    err = GetLastError();
  }
  if (err != ERROR_PROC_NOT_FOUND) return Fail(Error::Windows(err));
  // Older systems: the original call answers the same question.
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64)) return Fail(lastError());
  return wow64 != FALSE;
}

// Under WOW64 the known folder names the 32-bit program-files directory; the
// 64-bit registry view names the native one.
Result<std::wstring> programFilesFromRegistry() {
  HKEY key = nullptr;
  LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0,
                             kKeyRead64, &key);
  if (st != ERROR_SUCCESS) return Fail(Error::Windows(static_cast<uint32_t>(st)));
  struct KeyCloser {
    HKEY k;
    ~KeyCloser() { RegCloseKey(k); }
  } closer{key};
  DWORD type = 0, size = 0;
  st = RegQueryValueExW(key, L"ProgramFilesDir", nullptr, &type, nullptr, &size);
  std::vector<wchar_t> buf;
  while (st == ERROR_SUCCESS || st == ERROR_MORE_DATA) {
    buf.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
    st = RegQueryValueExW(key, L"ProgramFilesDir", nullptr, &type,
                          reinterpret_cast<BYTE*>(buf.data()), &size);
    if (st == ERROR_SUCCESS) break;
  }
  if (st != ERROR_SUCCESS) return Fail(Error::Windows(static_cast<uint32_t>(st)));
  if (type != REG_SZ) return Fail(Error::Msg("unexpected key value type"));
  buf.resize(size / sizeof(wchar_t) + 1, L'\0');
  return std::wstring(buf.data());  // up to the first zero unit
}

Result<std::wstring> programFilesFromKnownFolder() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path);
  if (FAILED(hr)) {
    CoTaskMemFree(path);
    uint32_t code =
        HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<uint32_t>(hr);
    return Fail(Error::Windows(code));
  }
  std::wstring result(path);
  CoTaskMemFree(path);
  return result;
}

Result<std::wstring> programFiles() {
  if (!defaultParentForTesting.empty()) return Utf8ToWide(defaultParentForTesting);
  Result<bool> wow64 = isWow64();
  if (!wow64) return Fail(wow64.error());
  return *wow64 ? programFilesFromRegistry() : programFilesFromKnownFolder();
}

Result<std::wstring> finalPath(HANDLE h) {
  std::vector<wchar_t> buf(264);
  DWORD n = calls.GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  while (n >= buf.size()) {
    buf.assign(n, L'\0');
    n = calls.GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  }
  if (n == 0) return Fail(lastError());
  buf.resize(n);
  buf.push_back(L'\0');
  return std::wstring(buf.data());
}

// Naming Local System as the owner, whether of a new folder or of one that
// exists, is refused with ERROR_INVALID_OWNER unless the caller is Local System
// or has the restore privilege enabled (an elevated administrator holds it,
// disabled). Makes `call` with that privilege enabled in the process token and
// then puts the token back as it was; when the token lacks the privilege the
// call is made anyway and its own error tells why. Gives the call's result and
// its error number, taken before the token is touched again. Runs during
// start-up, before the relays' threads exist.
template <class Call>
std::pair<BOOL, DWORD> withOwnerPrivilege(Call call) {
  HANDLE token = nullptr;
  TOKEN_PRIVILEGES previous{};
  bool adjusted = false;
  LUID restore{};
  if (LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &restore) &&
      calls.OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    TOKEN_PRIVILEGES enable{};
    enable.PrivilegeCount = 1;
    enable.Privileges[0] = {restore, SE_PRIVILEGE_ENABLED};
    DWORD length = 0;
    // Only the privileges that changed come back in previous: nothing when it
    // was enabled already or the token does not hold it.
    adjusted = calls.AdjustTokenPrivileges(token, FALSE, &enable, sizeof(previous), &previous,
                                           &length) != FALSE;
  }
  BOOL ok = call();
  DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  if (adjusted && previous.PrivilegeCount > 0) {
    calls.AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr);
  }
  if (token) CloseHandle(token);
  return {ok, err};
}

Result<std::wstring> createDataDirectory(const std::wstring& base) {
  if (!calls.CreateDirectoryW(base.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(lastError());
  }
  DataDescriptor descriptor;
  if (!descriptor.get()) return Fail(lastError());
  PSECURITY_DESCRIPTOR sd = descriptor.get();

  std::wstring data = joinClean(base, L"Data");
  HANDLE raw;
  for (;;) {
    auto [created, create_error] = withOwnerPrivilege(
        [&] { return calls.CreateDirectoryW(data.c_str(), descriptor.attributes()); });
    if (!created && create_error != ERROR_ALREADY_EXISTS) return Fail(Error::Windows(create_error));
    raw = calls.CreateFileW(data.c_str(), kDirOpenAccess,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, kDirOpenFlags, nullptr);
    if (raw != INVALID_HANDLE_VALUE) break;
    // Removed between the two calls: make it again.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return Fail(lastError());
  }
  Handle dir(raw);

  BY_HANDLE_FILE_INFORMATION info{};
  if (!calls.GetFileInformationByHandle(dir.get(), &info)) return Fail(lastError());
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(Error::Msg("Data directory is actually a file"));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Fail(Error::Msg("Data directory is reparse point"));
  }

  // Where the handle really leads: a junction further up shows here.
  Result<std::wstring> final = finalPath(dir.get());
  if (!final) return Fail(final.error());
  std::wstring expected = L"\\\\?\\" + data;
  if (CompareStringOrdinal(final->c_str(), -1, expected.c_str(), -1, TRUE) != CSTR_EQUAL) {
    return Fail(Error::Msg("Data directory jumped to unexpected location"));
  }

  // Also resets a folder that existed before with other owner or entries.
  auto [secured, secure_error] = withOwnerPrivilege(
      [&] { return calls.SetKernelObjectSecurity(dir.get(), kSecurityInfo, sd); });
  if (!secured) return Fail(Error::Windows(secure_error));
  return data;
}

}  // namespace

Result<std::string> RootDirectory(bool create) {
  if (!rootDirectoryOverride.empty()) return rootDirectoryOverride;
  Result<std::wstring> program_files = programFiles();
  if (!program_files) return Fail(program_files.error());
  std::wstring base = joinClean(*program_files, L"Gavo-Client");
  if (!create) return WideToUtf8(joinClean(base, L"Data"));
  Result<std::wstring> data = createDataDirectory(base);
  if (!data) return Fail(data.error());
  rootDirectoryOverride = WideToUtf8(*data);
  return rootDirectoryOverride;
}

void PresetRootDirectory(std::string root) { rootDirectoryOverride = std::move(root); }

void SetDefaultParentForTesting(std::string parent) { defaultParentForTesting = std::move(parent); }

void SetDataDirCallsForTesting(const DataDirCalls& replacement) { calls = replacement; }

}  // namespace gavo::conf
