// Windows-only cases. Wine stores no ACLs and creates no symbolic links or
// junctions, so the security descriptor and the reparse-point and junction
// cases cannot be shown here; these tests check what the calls return.
#include <windows.h>

#include <algorithm>
#include <cwctype>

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

}  // namespace
}  // namespace gavo::conf
