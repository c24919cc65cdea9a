#include <windows.h>

#include <cstddef>
#include <vector>

#include "elevate/privileges.h"

namespace gavo::elevate {

namespace {

// TOKEN_READ | TOKEN_WRITE: query the privileges and write them back.
constexpr DWORD kTokenAccess = 0x200E8;

Error LastError() { return Error::Windows(GetLastError()); }

class TokenHandle {
 public:
  explicit TokenHandle(HANDLE h) : h_(h) {}
  ~TokenHandle() { CloseHandle(h_); }
  TokenHandle(const TokenHandle&) = delete;
  TokenHandle& operator=(const TokenHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

Error DropAllPrivileges(bool keepDriverLoading) {
  LUID driverLoading{};
  if (keepDriverLoading &&
      !LookupPrivilegeValueW(nullptr, L"SeLoadDriverPrivilege", &driverLoading)) {
    return LastError();
  }

  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), kTokenAccess, &raw)) return LastError();
  TokenHandle token(raw);

  // The size query is expected to fail (the buffer is too small); only the
  // size it reports matters.
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenPrivileges, nullptr, 0, &size);
  if (size < sizeof(DWORD)) {
    return Error::Msg("GetTokenInformation failed to provide a buffer size");
  }
  // The block is edited in place and handed back whole; a vector of
  // LUID_AND_ATTRIBUTES-aligned storage keeps the casts below well aligned.
  std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* block = reinterpret_cast<TOKEN_PRIVILEGES*>(storage.data());
  DWORD returned = 0;
  if (!GetTokenInformation(token.get(), TokenPrivileges, block, size, &returned)) {
    return LastError();
  }
  if (returned != size) return Error::Msg("GetTokenInformation returned incomplete data");

  // Never walk past the block, whatever count it announces.
  size_t room = (size - offsetof(TOKEN_PRIVILEGES, Privileges)) / sizeof(LUID_AND_ATTRIBUTES);
  size_t count = block->PrivilegeCount < room ? block->PrivilegeCount : room;
  for (size_t i = 0; i < count; ++i) {
    LUID_AND_ATTRIBUTES& entry = block->Privileges[i];
    if (keepDriverLoading && entry.Luid.LowPart == driverLoading.LowPart &&
        entry.Luid.HighPart == driverLoading.HighPart) {
      continue;
    }
    entry.Attributes = SE_PRIVILEGE_REMOVED;
  }

  // ERROR_NOT_ALL_ASSIGNED after a TRUE result is not an error here: every
  // entry named is one the token holds.
  if (!AdjustTokenPrivileges(token.get(), FALSE, block, 0, nullptr, nullptr)) return LastError();
  return {};
}

}  // namespace gavo::elevate
