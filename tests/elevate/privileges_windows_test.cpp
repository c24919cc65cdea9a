// Privileges are removed in a child process (this test program started
// again with a filter), so the test process keeps its own. The child writes
// what it saw to a file that the parent checks.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "elevate/privileges.h"

namespace gavo::elevate {
namespace {

// These two variables carry the mode and the result path from RunChild to PrivilegesChild.Run. An
// unset mode makes Run skip itself.
constexpr wchar_t kModeVariable[] = L"GAVO_PRIVILEGES_CHILD";
constexpr wchar_t kResultVariable[] = L"GAVO_PRIVILEGES_RESULT";

// The first query only yields the size, the second fills the buffer. An empty list can also mean
// that the token could not be read.
std::vector<LUID_AND_ATTRIBUTES> Privileges() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  // DWORD elements give the block its alignment, and the extra one makes up for the rounding down:
  // 28 bytes give 8 elements, or 32 bytes.
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  std::vector<LUID_AND_ATTRIBUTES> out;
  if (GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) {
    auto* block = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
    out.assign(block->Privileges, block->Privileges + block->PrivilegeCount);
  }
  CloseHandle(token);
  return out;
}

LUID Lookup(const wchar_t* name) {
  LUID luid{};
  LookupPrivilegeValueW(nullptr, name, &luid);
  return luid;
}

// Attributes of the privilege in the list, or -1 when it is not there.
long AttributesOf(const std::vector<LUID_AND_ATTRIBUTES>& list, LUID luid) {
  // An attribute value of 0 means present but disabled, so absence needs the separate -1.
  for (const auto& entry : list) {
    if (entry.Luid.LowPart == luid.LowPart && entry.Luid.HighPart == luid.HighPart) {
      return static_cast<long>(entry.Attributes);
    }
  }
  return -1;
}

// The error AdjustTokenPrivileges leaves when asked to change the privilege.
DWORD Adjust(LUID luid, DWORD attributes) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
    return GetLastError();
  TOKEN_PRIVILEGES change{1, {{luid, attributes}}};
  SetLastError(0);
  // The call can succeed without changing a privilege the token lacks; only the last error then
  // says ERROR_NOT_ALL_ASSIGNED. It is read before CloseHandle can overwrite it.
  DWORD err = AdjustTokenPrivileges(token, FALSE, &change, 0, nullptr, nullptr) ? GetLastError()
                                                                                : GetLastError();
  CloseHandle(token);
  return err;
}

std::wstring Variable(const wchar_t* name) {
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(name, value, 1024);
  // A value that does not fit makes the call return the size needed, 1024 or more, so it counts as
  // unset.
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

// Runs only inside the child that the tests below start.
TEST(PrivilegesChild, Run) {
  std::wstring mode = Variable(kModeVariable);
  if (mode.empty()) GTEST_SKIP() << "runs only as the child of DropAllPrivilegesTest";
  const LUID driver = Lookup(L"SeLoadDriverPrivilege");
  // Removed before the first snapshot, so driverBefore comes out as -1.
  if (mode == L"nodriver") Adjust(driver, SE_PRIVILEGE_REMOVED);
  auto before = Privileges();
  // Both "keep" and "nodriver" ask to keep driver loading; only "all" passes false.
  Error err = DropAllPrivileges(mode != L"all");
  auto after = Privileges();
  // A removed privilege cannot be enabled again; a disabled one could.
  DWORD enable = Adjust(Lookup(L"SeShutdownPrivilege"), SE_PRIVILEGE_ENABLED);
  std::ofstream out(Variable(kResultVariable).c_str());
  // One key=value pair per line; RunChild matches these keys by their exact text.
  out << "error=" << err.Message() << "\nbefore=" << before.size() << "\nafter=" << after.size()
      << "\ndriverBefore=" << AttributesOf(before, driver)
      << "\ndriverAfter=" << AttributesOf(after, driver) << "\nenable=" << enable << "\n";
}

// The defaults are values the child does not report in a passing run, so a missing line fails the
// tests' comparisons. The driver fields start at -2 because -1 already means absent.
struct ChildResult {
  std::string error;
  long before = -1, after = -1, driverBefore = -2, driverAfter = -2;
  unsigned long enable = 0;
};

ChildResult RunChild(const wchar_t* mode) {
  wchar_t exe[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  std::wstring result = std::wstring(dir) + L"gavo_privileges_" +
                        std::to_wstring(GetCurrentProcessId()) + L"_" + mode + L".txt";
  // Set in this process because the child inherits its environment, and cleared right after the
  // start so that Run still skips itself here.
  SetEnvironmentVariableW(kModeVariable, mode);
  SetEnvironmentVariableW(kResultVariable, result.c_str());
  std::wstring line = L"\"" + std::wstring(exe) + L"\" --gtest_filter=PrivilegesChild.Run";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started =
      CreateProcessW(exe, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(kModeVariable, nullptr);
  SetEnvironmentVariableW(kResultVariable, nullptr);
  ChildResult r;
  EXPECT_TRUE(started) << GetLastError();
  if (!started) return r;
  // After a timeout the exit code reads as STILL_ACTIVE, so the check for 0 fails as well.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  std::ifstream in(result.c_str());
  for (std::string text; std::getline(in, text);) {
    // Splits at the first equals sign, so an error message may contain more of them.
    auto eq = text.find('=');
    std::string key = text.substr(0, eq), value = text.substr(eq + 1);
    if (key == "error") r.error = value;
    if (key == "before") r.before = std::stol(value);
    if (key == "after") r.after = std::stol(value);
    if (key == "driverBefore") r.driverBefore = std::stol(value);
    if (key == "driverAfter") r.driverAfter = std::stol(value);
    if (key == "enable") r.enable = std::stoul(value);
  }
  // Closed first, since an open stream can keep the file from being deleted.
  in.close();
  DeleteFileW(result.c_str());
  return r;
}

// Comparing driverAfter with driverBefore shows that the kept privilege was neither enabled nor
// disabled on the way.
TEST(DropAllPrivilegesTest, KeepsOnlyDriverLoadingWithItsAttributes) {
  ChildResult r = RunChild(L"keep");
  EXPECT_EQ(r.error, "");
  ASSERT_GE(r.driverBefore, 0) << "the test token holds SeLoadDriverPrivilege";
  EXPECT_GT(r.before, 1);
  EXPECT_EQ(r.after, 1);
  EXPECT_EQ(r.driverAfter, r.driverBefore);
  EXPECT_EQ(r.enable, static_cast<unsigned long>(ERROR_NOT_ALL_ASSIGNED));
}

TEST(DropAllPrivilegesTest, RemovesEveryPrivilegeWhenNotKeeping) {
  ChildResult r = RunChild(L"all");
  EXPECT_EQ(r.error, "");
  // More than one privilege beforehand proves that something besides driver loading was there to
  // remove.
  EXPECT_GT(r.before, 1);
  EXPECT_EQ(r.after, 0);
  EXPECT_EQ(r.driverAfter, -1);
  EXPECT_EQ(r.enable, static_cast<unsigned long>(ERROR_NOT_ALL_ASSIGNED));
}

// Asking to keep a privilege the token no longer has must neither fail nor leave another one
// behind.
TEST(DropAllPrivilegesTest, TokenWithoutDriverLoadingEndsEmpty) {
  ChildResult r = RunChild(L"nodriver");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.driverBefore, -1);
  EXPECT_EQ(r.after, 0);
}

}  // namespace
}  // namespace gavo::elevate
