/*
 * Checks how RootDirectory picks the data folder, when it creates it and when it remembers the
 * answer. A preset path wins over the default location, which is built from a parent that the
 * tests redirect into a temporary folder. Success with create set stores the path, while a plain
 * query or a failure stores nothing. Several tests change the parent afterwards to tell these
 * cases apart.
 */
#include "conf/path.h"

#include <fstream>

#include "path_test_util.h"

namespace gavo::conf {
namespace {

TEST_F(DataDirTest, OverrideIsReturnedUnchanged) {
  // The ".." would vanish if the path were cleaned, and "not" would appear on disk if it were
  // created.
  std::string odd = (parent_ / "not" / ".." / "there").string();
  PresetRootDirectory(odd);
  for (bool create : {false, true}) {
    Result<std::string> dir = RootDirectory(create);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, odd);
  }
  EXPECT_FALSE(fs::exists(parent_ / "not"));
}

TEST_F(DataDirTest, WithoutCreateNothingIsTouched) {
  UseTempParent();
  Result<std::string> dir = RootDirectory(false);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, data().string());
  EXPECT_FALSE(fs::exists(base()));
  // Nothing was stored: a new parent gives a new answer.
  SetDefaultParentForTesting((parent_ / "other").string());
  EXPECT_EQ(*RootDirectory(false), (parent_ / "other" / kBaseName / kDataName).string());
}

TEST_F(DataDirTest, ParentIsCleanedLexically) {
  // The parent becomes parent_/./x/../ and must reduce to parent_. Folder x does not exist, so the
  // cleaning has to work on the text alone.
  SetDefaultParentForTesting((parent_ / "." / "x" / ".." / "").string());
  EXPECT_EQ(*RootDirectory(false), data().string());
}

TEST_F(DataDirTest, CreateMakesBothFoldersAndRemembersThePath) {
  UseTempParent();
  Result<std::string> dir = RootDirectory(true);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, data().string());
  EXPECT_TRUE(fs::is_directory(data()));
  // The override holds the path now: no disk access, even with the folder gone.
  fs::remove_all(base());
  // A call that ignored the stored path would now answer with a folder under "elsewhere".
  SetDefaultParentForTesting((parent_ / "elsewhere").string());
  for (bool create : {true, false}) EXPECT_EQ(*RootDirectory(create), data().string());
  EXPECT_FALSE(fs::exists(base()));
}

TEST_F(DataDirTest, ExistingFolderIsAccepted) {
  UseTempParent();
  fs::create_directories(data());
  Result<std::string> dir = RootDirectory(true);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, data().string());
}

TEST_F(DataDirTest, PlainFileIsRefused) {
  UseTempParent();
  fs::create_directories(base());
  // The temporary stream closes here, leaving a plain file where the data folder belongs.
  std::ofstream(data()) << "x";
  Result<std::string> dir = RootDirectory(true);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "Data directory is actually a file");
  // A failure stores nothing.
  EXPECT_EQ(*RootDirectory(false), data().string());
  SetDefaultParentForTesting((parent_ / "other").string());
  // Had the failed call stored its path, the new parent would be ignored and the old path
  // returned.
  EXPECT_NE(*RootDirectory(false), data().string());
}

TEST_F(DataDirTest, CreateFailureIsReported) {
  // The parent of the default location is a file: the base folder cannot be made.
  std::ofstream(parent_ / "file") << "x";
  SetDefaultParentForTesting((parent_ / "file").string());
  Result<std::string> dir = RootDirectory(true);
  ASSERT_FALSE(dir.has_value());
  // The wording is left open; the failure just has to carry some text.
  EXPECT_FALSE(dir.error().Message().empty());
}

}  // namespace
}  // namespace gavo::conf
