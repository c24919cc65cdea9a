// The writer's open of "log.bin" on Windows, where Wine cannot show a reparse
// point: CreateSymbolicLinkW reports success and creates nothing, and
// junctions fail. A GetFileInformationByHandle of the test's own reports the
// opened file as one, as Windows does for a link opened by its own name.
#include "base/mapping_windows.h"

#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include "base/mapping.h"
#include "ringlogger/ringlogger.h"
#include "test_util.h"

namespace gavo::ringlogger {
namespace {

DWORD open_flags = 0;

HANDLE WINAPI RecordingCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                  DWORD disposition, DWORD flags, HANDLE tmpl) {
  open_flags = flags;
  return CreateFileW(path, access, share, sa, disposition, flags, tmpl);
}

BOOL WINAPI ReparsePointInfo(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  if (!GetFileInformationByHandle(h, info)) return FALSE;
  info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return TRUE;
}

TEST(RingloggerOpenWindows, ReparsePointIsOpenedItselfAndRefused) {
  testutil::TempDir dir;
  std::string path = dir.file("log.bin");
  const std::vector<uint8_t> original(100, 0x41);
  testutil::WriteBytes(path, original);

  LogFileCalls calls;
  calls.CreateFileW = RecordingCreateFile;
  calls.GetFileInformationByHandle = ReparsePointInfo;
  SetLogFileCallsForTesting(calls);
  Result<std::shared_ptr<Ringlogger>> r = NewRinglogger(path, "ZUM");
  SetLogFileCallsForTesting(LogFileCalls{});

  EXPECT_TRUE(open_flags & FILE_FLAG_OPEN_REPARSE_POINT) << "the link would be followed";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + path + ": file is a reparse point");
  EXPECT_TRUE(testutil::ReadBytes(path) == original);

  // The same file seen as what it is: an ordinary log file, opened as before.
  auto logger = NewRinglogger(path, "ZUM");
  ASSERT_TRUE(logger.has_value()) << logger.error().Message();
  EXPECT_EQ(testutil::ReadBytes(path).size(), kFileBytes);
}

// What the writer asks of the file's security. Wine stores no access lists,
// so the calls are recorded and their descriptors read back as SDDL.
struct Asked {
  DWORD access = 0;
  std::wstring created;  // the descriptor CreateFileW was given, or empty
  int sets = 0;
  SE_OBJECT_TYPE type = SE_UNKNOWN_OBJECT_TYPE;
  SECURITY_INFORMATION info = 0;
  std::wstring set;  // what SetSecurityInfo was given
};
Asked asked;
DWORD set_result = ERROR_SUCCESS;

std::wstring Sddl(PSECURITY_DESCRIPTOR sd) {
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text, nullptr)) {
    return L"(unreadable)";
  }
  std::wstring out(text);
  LocalFree(text);
  return out;
}

HANDLE WINAPI SecurityRecordingCreateFile(LPCWSTR path, DWORD access, DWORD share,
                                          LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                                          HANDLE tmpl) {
  asked.access = access;
  if (sa && sa->lpSecurityDescriptor) asked.created = Sddl(sa->lpSecurityDescriptor);
  return CreateFileW(path, access, share, sa, disposition, flags, tmpl);
}

DWORD WINAPI RecordingSetSecurityInfo(HANDLE, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                                      PSID owner, PSID group, PACL dacl, PACL) {
  ++asked.sets;
  asked.type = type;
  asked.info = info;
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&sd, owner, FALSE);
  SetSecurityDescriptorGroup(&sd, group, FALSE);
  SetSecurityDescriptorDacl(&sd, dacl != nullptr, dacl, FALSE);
  if (info & PROTECTED_DACL_SECURITY_INFORMATION) {
    SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  asked.set = Sddl(&sd);
  return set_result;
}

// Both files the service keeps beside its configuration (the ring log and
// the status file) open through File::OpenReadWrite: a new file is created
// with the data directory's descriptor, and one that was there before is
// given it, so that no other account can open it (with share mode 0, say)
// or take its lock while the service is down.
TEST(RingloggerOpenWindows, FileGetsTheDataDirectorysDescriptor) {
  struct Case {
    const char* what;
    bool exists;
    DWORD set_result;
  } cases[] = {
      {"a new file", false, ERROR_SUCCESS},
      {"a file that was there", true, ERROR_SUCCESS},
      {"a file whose descriptor cannot be set", true, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    const std::string path = dir.file("log.bin");
    const std::vector<uint8_t> original(100, 0x41);
    if (c.exists) testutil::WriteBytes(path, original);
    asked = {};
    set_result = c.set_result;
    LogFileCalls calls;
    calls.CreateFileW = SecurityRecordingCreateFile;
    calls.SetSecurityInfo = RecordingSetSecurityInfo;
    SetLogFileCallsForTesting(calls);
    Result<File> file = File::OpenReadWrite(path);
    SetLogFileCallsForTesting(LogFileCalls{});

    EXPECT_EQ(asked.created, L"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    const DWORD needed = GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
    EXPECT_EQ(asked.access & needed, needed);
    EXPECT_EQ(asked.sets, 1);
    EXPECT_EQ(asked.type, SE_FILE_OBJECT);
    EXPECT_EQ(asked.info, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
    EXPECT_EQ(asked.set, L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    if (c.set_result == ERROR_SUCCESS) {
      EXPECT_TRUE(file.has_value()) << file.error().Message();
    } else {
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().Message().rfind("open " + path + ": ", 0), 0u)
          << file.error().Message();
      EXPECT_TRUE(testutil::ReadBytes(path) == original);
    }
  }
}

}  // namespace
}  // namespace gavo::ringlogger
