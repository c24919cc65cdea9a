// The writer's open of "log.bin" on Windows, where Wine cannot show a reparse
// point: CreateSymbolicLinkW reports success and creates nothing, and
// junctions fail. A GetFileInformationByHandle of the test's own reports the
// opened file as one, as Windows does for a link opened by its own name.
#include "ringlogger/mapping_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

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

}  // namespace
}  // namespace gavo::ringlogger
