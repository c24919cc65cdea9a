// Windows-only cases. Wine stores no ACLs and creates no symbolic links or
// junctions, so the security descriptor and the reparse-point and junction
// cases cannot be shown here; these tests check what the calls return.
#include "conf/path_windows.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "conf/path.h"
#include "path_test_util.h"

namespace gavo::conf {
namespace {

TEST_F(DataDirTest, DefaultLocationUnderProgramFiles) {
  Result<std::string> dir = RootDirectory(false);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  // Wine's program-files directory; a 64-bit process does not run under WOW64.
  EXPECT_EQ(*dir, "C:\\Program Files\\Gavo-Client\\Data");
}

// The real default location, with the whole chain of calls: WOW64 check,
// known folder, descriptor from SDDL, create-and-open, final path and
// SetKernelObjectSecurity. It lands in this build's own Wine prefix.
TEST_F(DataDirTest, DefaultLocationIsCreated) {
  Result<std::string> dir = RootDirectory(true);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, "C:\\Program Files\\Gavo-Client\\Data");
  EXPECT_TRUE(fs::is_directory(fs::path(Utf8ToWide(*dir))));
}

TEST_F(DataDirTest, FinalPathDifferingInCaseIsAccepted) {
  std::wstring upper = parent_.wstring();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
  ASSERT_NE(upper, parent_.wstring());
  SetDefaultParentForTesting(WideToUtf8(upper));
  Result<std::string> dir = RootDirectory(true);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, WideToUtf8(upper + L"\\Gavo-Client\\Data"));
  EXPECT_TRUE(fs::is_directory(data()));
}

// What Windows does and Wine does not, for the calls that make the data
// directory: a handle allows only the rights it was opened with (reading the
// attributes needs FILE_READ_ATTRIBUTES; owner and group need WRITE_OWNER, the
// DACL WRITE_DAC), and the caller, an elevated administrator rather than
// Local System, may name Local System as the owner of a new or existing object
// only while the restore privilege is enabled in its token (ERROR_INVALID_OWNER
// otherwise). Everything else is passed to the real calls.
struct FakeWindows {
  LUID restore{};
  bool token_holds_restore = true;
  bool restore_enabled = false;
  std::map<HANDLE, DWORD> granted;  // rights each open handle was asked for
  std::vector<std::string> calls;   // each call, "+restore" while the privilege is on
};
FakeWindows* fake = nullptr;

void Note(const char* call) {
  fake->calls.push_back(std::string(call) + (fake->restore_enabled ? "+restore" : ""));
}

bool OwnerIsLocalSystem(PSECURITY_DESCRIPTOR sd) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!sd || !GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner) return false;
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(system);
  return CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size) && EqualSid(owner, system);
}

bool MayAssignOwner(PSECURITY_DESCRIPTOR sd) {
  return !OwnerIsLocalSystem(sd) || fake->restore_enabled;
}

BOOL WINAPI FakeCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
  Note("CreateDirectory");
  if (sa && !MayAssignOwner(sa->lpSecurityDescriptor)) {
    SetLastError(ERROR_INVALID_OWNER);
    return FALSE;
  }
  return CreateDirectoryW(path, sa);
}

HANDLE WINAPI FakeCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, HANDLE tmpl) {
  Note("CreateFile");
  HANDLE h = CreateFileW(path, access, share, sa, disposition, flags, tmpl);
  if (h != INVALID_HANDLE_VALUE) fake->granted[h] = access;
  return h;
}

BOOL WINAPI FakeGetFileInformation(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  Note("GetFileInformationByHandle");
  if (!(fake->granted[h] & FILE_READ_ATTRIBUTES)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return GetFileInformationByHandle(h, info);
}

DWORD WINAPI FakeGetFinalPath(HANDLE h, LPWSTR buf, DWORD size, DWORD flags) {
  Note("GetFinalPathNameByHandle");
  return GetFinalPathNameByHandleW(h, buf, size, flags);
}

BOOL WINAPI FakeSetKernelObjectSecurity(HANDLE h, SECURITY_INFORMATION what,
                                        PSECURITY_DESCRIPTOR sd) {
  Note("SetKernelObjectSecurity");
  DWORD granted = fake->granted[h];
  if (((what & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) &&
       !(granted & WRITE_OWNER)) ||
      ((what & DACL_SECURITY_INFORMATION) && !(granted & WRITE_DAC))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if ((what & OWNER_SECURITY_INFORMATION) && !MayAssignOwner(sd)) {
    SetLastError(ERROR_INVALID_OWNER);
    return FALSE;
  }
  return SetKernelObjectSecurity(h, what, sd);
}

// The token: only the restore privilege is known. Like Windows, a privilege
// the token lacks is left alone with ERROR_NOT_ALL_ASSIGNED, and the previous
// state lists only the privileges that changed.
BOOL WINAPI FakeAdjustTokenPrivileges(HANDLE, BOOL disable_all, PTOKEN_PRIVILEGES state,
                                      DWORD length, PTOKEN_PRIVILEGES previous,
                                      PDWORD return_length) {
  if (disable_all || !state) {
    ADD_FAILURE() << "only single privileges are expected to change";
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TOKEN_PRIVILEGES before{};
  if (previous && length < sizeof(before)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  bool all_assigned = true;
  for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& p = state->Privileges[i];
    if (p.Luid.LowPart != fake->restore.LowPart || p.Luid.HighPart != fake->restore.HighPart) {
      ADD_FAILURE() << "a privilege other than the restore privilege was adjusted";
      all_assigned = false;
      continue;
    }
    if (!fake->token_holds_restore) {
      all_assigned = false;
      continue;
    }
    bool enable = (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    if (enable == fake->restore_enabled) continue;
    before.Privileges[before.PrivilegeCount++] = {
        p.Luid, static_cast<DWORD>(fake->restore_enabled ? SE_PRIVILEGE_ENABLED : 0)};
    fake->restore_enabled = enable;
  }
  if (previous) *previous = before;
  if (return_length) *return_length = sizeof(before);
  SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

class DataDirCallsTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &state_.restore));
    fake = &state_;
    DataDirCalls calls;
    calls.CreateDirectoryW = FakeCreateDirectory;
    calls.CreateFileW = FakeCreateFile;
    calls.GetFileInformationByHandle = FakeGetFileInformation;
    calls.GetFinalPathNameByHandleW = FakeGetFinalPath;
    calls.SetKernelObjectSecurity = FakeSetKernelObjectSecurity;
    calls.AdjustTokenPrivileges = FakeAdjustTokenPrivileges;
    SetDataDirCallsForTesting(calls);
    UseTempParent();
  }
  void TearDown() override {
    SetDataDirCallsForTesting(DataDirCalls{});
    fake = nullptr;
    DataDirTest::TearDown();
  }
  FakeWindows state_;
};

// Creating the default location as an elevated administrator: the folder is
// opened with the rights its later calls need, the restore privilege is on for
// exactly the two calls that name Local System as owner, and the token is left
// as it was found. A token without the privilege gives the owner error.
TEST_F(DataDirCallsTest, RightsAndOwnerPrivilegeAsWindowsDemands) {
  struct Case {
    const char* name;
    bool holds, enabled;
    DWORD error;  // 0: success
  } cases[] = {
      {"privilege held, disabled", true, false, 0},
      {"privilege held, already enabled", true, true, 0},
      {"privilege not held", false, false, ERROR_INVALID_OWNER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PresetRootDirectory("");
    std::error_code ec;
    fs::remove_all(base(), ec);
    LUID restore = state_.restore;
    state_ = FakeWindows{};
    state_.restore = restore;
    state_.token_holds_restore = c.holds;
    state_.restore_enabled = c.enabled;
    Result<std::string> dir = RootDirectory(true);
    if (c.error == 0) {
      ASSERT_TRUE(dir.has_value()) << dir.error().Message();
      EXPECT_EQ(*dir, data().string());
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().WindowsCode(), c.error) << dir.error().Message();
      EXPECT_EQ(*RootDirectory(false), data().string());  // nothing stored
      continue;
    }
    EXPECT_EQ(state_.restore_enabled, c.enabled) << "the token's previous state is restored";
    // Owner-setting calls ran with the privilege, the others as the token was.
    const std::string plain = c.enabled ? "+restore" : "";
    std::vector<std::string> expected = {"CreateDirectory" + plain,
                                         "CreateDirectory+restore",
                                         "CreateFile" + plain,
                                         "GetFileInformationByHandle" + plain,
                                         "GetFinalPathNameByHandle" + plain,
                                         "SetKernelObjectSecurity+restore"};
    EXPECT_EQ(state_.calls, expected);
  }
}

}  // namespace
}  // namespace gavo::conf
