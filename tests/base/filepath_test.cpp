/*
 * Holds the path functions to tables of literal inputs and results. Directory lookups run row by
 * row under each rule set, and the cleaning functions follow as single expectations. Both rule
 * sets are called by name, so the Windows results are required on Linux too.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>

namespace gavo::filepath {
namespace {

TEST(FilepathTest, DirWithWindowsRules) {
  struct {
    const char* path;
    const char* dir;
  } cases[] = {
      {"C:\\cfg\\office.json", "C:\\cfg"},
      {"C:/cfg//sub/../office.json", "C:\\cfg"},
      {"C:\\office.json", "C:\\"},
      {"C:office.json", "C:."},
      {"\\\\server\\share\\office.json", "\\\\server\\share\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//server/share/office.json", "\\\\server\\share\\"},
      {"\\\\server\\share\\\\cfg\\office.json", "\\\\server\\share\\cfg"},
      {"office.json", "."},
      {"", "."},
      {"..\\x\\office.conf", "..\\x"},
      {"\\", "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirWindows(c.path), c.dir);
  }
}

TEST(FilepathTest, DirAndCleanWithPosixRules) {
  struct {
    const char* path;
    const char* dir;
  } cases[] = {
      {"/etc/gavo/office.json", "/etc/gavo"},
      {"office.json", "."},
      {"/office.json", "/"},
      {"a//b/./c/../office.json", "a/b"},
      {"../../x/y", "../../x"},
      {"C:\\cfg\\office.json", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirPosix(c.path), c.dir);
  }
  EXPECT_EQ(CleanPosix("/../a/"), "/a");
  EXPECT_EQ(CleanWindows("C:\\a\\..\\..\\b"), "C:\\b");
  EXPECT_EQ(CleanWindows("C:"), "C:.");
  EXPECT_EQ(CleanWindows("a\\..\\C:\\x"), ".\\C:\\x");
  EXPECT_EQ(CleanWindows(".\\C:"), ".\\C:");
  EXPECT_EQ(CleanWindows("ab:c"), "ab:c");
  EXPECT_EQ(CleanWindows("//server/share"), "\\\\server\\share");
  EXPECT_EQ(CleanWindows(CleanWindows("\\\\server\\share")), "\\\\server\\share");
}

}  // namespace
}  // namespace gavo::filepath
